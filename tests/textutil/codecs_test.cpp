/*
 * Tests the text codecs: the byte sets and hex escaping for quoted-printable and encoded-word
 * text, base64 encoding and lenient decoding, MD5 and HMAC-MD5. Expected values come from
 * published vectors, from rules checked byte by byte over all 256 values, or from OpenSSL's own
 * base64 encoder. Small helpers build every byte value, a repeatable pseudo-random fill, bytes
 * from hex and repeated strings.
 */
#include "textutil/codecs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "textutil/text.h"

namespace lembrix::textutil {
namespace {

// Index b holds byte value b, so the string has 0 to 255 once each, NUL included.
std::string allBytes() {
    std::string bytes(256, '\0');
    for (int b = 0; b < 256; ++b) {
        bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
    }
    return bytes;
}

// Deterministic filler that reaches every byte value.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes on every run and for every call of the same size; the top
    // byte of the 32-bit state is taken each step.
    std::uint32_t state = 0x12345678U;
    for (char& c : bytes) {
        state = state * 1664525U + 1013904223U;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string bytesFromHex(std::string_view hex) {
    std::string bytes;
    // Reads two digits at a time; an odd last digit is ignored and a non-hex pair makes std::stoi
    // throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

std::string repeated(std::string_view piece, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += piece;
    }
    return result;
}

std::string hexOf(const Digest& digest) {
    // Lower-case hex, the form the digest vectors below are written in.
    return bytesToHexLower(digestBytes(digest));
}

TEST(ByteSets, MembersAreExactlyTheDescribedBytes) {
    const std::string qWordExtra = "\"(),/:;<=>?@[\\]_";
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // Controls here are 0 to 31 and 127 to 255, so nonAsciiBytes has 161 members.
        const bool control = b < 32 || b >= 127;
        // qWordExtra lists sixteen printable characters, none of them a control, which is why the
        // count check below adds exactly 16.
        const bool qWordChar = b != 0 && qWordExtra.find(static_cast<char>(b)) != std::string::npos;
        EXPECT_EQ(nonAsciiBytes()[b], control);
        EXPECT_EQ(qpSpecials()[b], control || b == '=');
        EXPECT_EQ(qWordSpecials()[b], control || qWordChar);
    }
    EXPECT_EQ(qWordSpecials().count(), nonAsciiBytes().count() + 16);
}

TEST(HexEscape, EscapesExactlyTheSpecialsWithUpperCaseDigits) {
    // Every byte value through both escapes: a special becomes "=XY", the rest is copied.
    for (const ByteSet* specials : {&qpSpecials(), &qWordSpecials()}) {
        // With '%' as the escape character, byte 233 gives kDigits[14] and kDigits[9], so %E9.
        const std::string escaped = hexEscape(allBytes(), '%', *specials);
        std::string expected;
        for (int b = 0; b < 256; ++b) {
            if ((*specials)[b]) {
                static constexpr char kDigits[] = "0123456789ABCDEF";
                expected += {'%', kDigits[b >> 4], kDigits[b & 15]};
            } else {
                expected += static_cast<char>(b);
            }
        }
        EXPECT_EQ(escaped, expected);
    }
}

TEST(HexEscape, QuotedPrintableAndQWordExamples) {
    struct Case {
        std::string value, quotedPrintable, qWord;
    };
    // Each row gives the input, its quoted-printable form and its encoded-word form; the two
    // differ only where a printable encoded-word special such as _, ?, " or < appears.
    const std::vector<Case> cases = {
        {"a=b\r\n", "a=3Db=0D=0A", "a=3Db=0D=0A"},
        {"\xE9", "=E9", "=E9"},
        {"\x7F", "=7F", "=7F"},
        {"\t", "=09", "=09"},
        {" .-", " .-", " .-"},  // a blank is never escaped
        {"a_b?c", "a_b?c", "a=5Fb=3Fc"},
        {"\"x\" <y@z>", "\"x\" <y@z>", "=22x=22 =3Cy=40z=3E"},
        {"Jos\xC3\xA9", "Jos=C3=A9", "Jos=C3=A9"},
        {std::string(1, '\0'), "=00", "=00"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        EXPECT_EQ(quotedPrintableEscape(c.value), c.quotedPrintable);
        EXPECT_EQ(qWordEscape(c.value), c.qWord);
    }
}

TEST(Base64, PublishedVectors) {
    // RFC 4648, section 10.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), plain);
    }
}

TEST(Base64, EncodeMatchesCryptoLibraryForEveryTailLength) {
    // An independent encoder as the reference, over every byte value and all three tails.
    const std::string data = allBytes() + patternBytes(700);
    // Steps of 1 up to 64, then 37; since 37 is one more than a multiple of 3, the long sizes keep
    // cycling through all three tails, e.g. 64, 101, 138 leave 1, 2, 0 over.
    for (std::size_t size = 0; size <= data.size(); size += (size < 64 ? 1 : 37)) {
        const std::string plain = data.substr(0, size);
        // EVP_EncodeBlock writes 4 symbols per started 3-byte group plus a terminating NUL, e.g.
        // size 4 needs 8 + 1 bytes; its return value excludes the NUL and trims the buffer.
        std::string reference(4 * ((size + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                           reinterpret_cast<const unsigned char*>(plain.data()),
                                           static_cast<int>(size));
        reference.resize(static_cast<std::size_t>(length));
        const std::string encoded = base64Encode(plain);
        ASSERT_EQ(encoded, reference) << "size " << size;
        ASSERT_EQ(base64Decode(encoded), plain) << "size " << size;
    }
}

TEST(Base64, EncodedLineHasNoBreaks) {
    // 54 bytes are 18 whole groups, so 72 symbols with no padding; any line break would make the
    // text longer.
    const std::string encoded = base64Encode(patternBytes(54));
    EXPECT_EQ(encoded.size(), 72U);
    EXPECT_EQ(encoded.find_first_of("\r\n="), std::string::npos);
}

TEST(Base64, LenientDecoderSkipsWhatIsNotASymbol) {
    struct Case {
        std::string encoded, plain;
    };
    // YQ==YQ== gives three bytes because pads are skipped, so Y, Q, Y, Q form one group: 011000
    // 010000 011000 010000 regroups to 0x61, 0x06, 0x10.
    const std::vector<Case> cases = {
        {"YWJj", "abc"},
        {"YW Jj\r\n", "abc"},
        {"Y*WJj", "abc"},
        {"\x80YW\xFFJj\xC3\xA9", "abc"},            // bytes above 127 are skipped
        {std::string("Y\0W\x01J\x1Fj", 7), "abc"},  // and control bytes
        {"=Y=W=J=j=", "abc"},                       // pads anywhere
        {"YQ", "a"},
        {"YQ==", "a"},
        {"YWI", "ab"},  // three leftover symbols give two bytes
        {"YWI=", "ab"},
        {"Y", ""},  // a single leftover symbol gives nothing
        {"YWJjY", "abc"},
        {"YWJj=YWJj", "abcabc"},  // decoding goes on after a pad
        {"YQ==YQ==", "a\x06\x10"},
        {"", ""},
        {"\r\n =", ""},
        {"-_.~", ""},  // the URL-safe alphabet is not this one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.encoded));
        EXPECT_EQ(base64Decode(c.encoded), c.plain);
    }
}

TEST(Base64, DecodeSurvivesBreaksAtEveryPosition) {
    // One line break inserted at each offset moves the decoder in and out of whole groups.
    const std::string plain = patternBytes(100);
    const std::string encoded = base64Encode(plain);
    // 100 bytes encode to 136 symbols, so there are 137 insert positions, from before the first
    // symbol to after the last pad.
    for (std::size_t at = 0; at <= encoded.size(); ++at) {
        std::string broken = encoded;
        broken.insert(at, "\r\n");
        ASSERT_EQ(base64Decode(broken), plain) << "break at " << at;
    }
    // MIME lines of 76 symbols.
    const std::string body = patternBytes(5000);
    const std::string oneLine = base64Encode(body);
    std::string lines;
    for (std::size_t i = 0; i < oneLine.size(); i += 76) {
        lines += oneLine.substr(i, 76) + "\r\n";
    }
    EXPECT_EQ(base64Decode(lines), body);
}

TEST(Md5, Rfc1321TestSuite) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {repeated("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [message, digest] : vectors) {
        // hexOf turns the raw 16-byte digest into 32 lower-case hex digits for comparison.
        EXPECT_EQ(hexOf(md5Digest(message)), digest) << message;
    }
}

TEST(HmacMd5, Rfc2202TestCases) {
    struct Case {
        std::string key, text, digest;
    };
    const std::vector<Case> cases = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {bytesFromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // hmacMd5 takes the text first and the key second.
        EXPECT_EQ(hexOf(hmacMd5(c.text, c.key)), c.digest);
    }
}

TEST(HmacMd5, KeyLongerThanOneBlockIsHashedFirst) {
    const std::string text = "<1896.697170952@postoffice.example.net>";
    // 64 bytes fill one MD5 block, so that key is used as it is; one more byte makes the key be
    // hashed to 16 bytes first, and the two checks pin that boundary.
    const std::string key64 = patternBytes(64);
    const std::string key65 = patternBytes(65);
    EXPECT_EQ(hmacMd5(text, key65), hmacMd5(text, digestBytes(md5Digest(key65))));
    EXPECT_NE(hmacMd5(text, key64), hmacMd5(text, digestBytes(md5Digest(key64))));
}

TEST(Digest, BytesAreRaw) {
    const std::string bytes = digestBytes(md5Digest("abc"));
    ASSERT_EQ(bytes.size(), 16U);
    // 0x90 and 0x72 are the first and last bytes of the abc digest in the Md5 vectors, read from
    // its hex form.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x90);
    EXPECT_EQ(static_cast<unsigned char>(bytes[15]), 0x72);
}

}  // namespace
}  // namespace lembrix::textutil
