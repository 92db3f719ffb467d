/*
 * Tests the charset module: recodeText between two charset codes, textToCharset from UTF-8 text to
 * bytes and charsetToText back, plus the name, ordinal, byte order mark and system charset
 * lookups. Windows-1252 to UTF-8 is checked byte by byte against the C library's iconv; the rest
 * goes through parameterized case tables whose names become test names. The cases show two paths:
 * built-in tables, which replace what they cannot map, and the C library, which in recodeText
 * drops what it rejects. A charset the C library does not know is treated as ISO-8859-1.
 */
#include "mime/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace lembrix::mime {
namespace {

using namespace std::string_literals;
using enum CharsetCode;

// The C library's own CP1252 -> UTF-8 conversion of one byte; nullopt when it rejects it.
std::optional<std::string> iconvWindows1252Byte(unsigned char byte) {
    // iconv_open signals failure with (iconv_t)-1, and EXPECT_NE only records such a failure.
    const iconv_t raw = iconv_open("UTF-8", "CP1252");
    EXPECT_NE(raw, reinterpret_cast<iconv_t>(-1));
    // The handle closes the converter on every return path.
    const std::unique_ptr<void, int (*)(iconv_t)> handle(raw, iconv_close);
    char in = static_cast<char>(byte);
    char* inPtr = &in;
    std::size_t inLeft = 1;
    char out[8];
    char* outPtr = out;
    std::size_t outLeft = sizeof out;
    // iconv returns (size_t)-1 on failure. Only EILSEQ, an input byte with no character, is
    // accepted here, and it yields nullopt.
    if (iconv(raw, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
        EXPECT_EQ(errno, EILSEQ);
        return std::nullopt;
    }
    // Eight output bytes hold any single UTF-8 character; the length written is the buffer size
    // minus the space left.
    return std::string(out, sizeof out - outLeft);
}

// The five bytes this test treats as undefined in Windows-1252; the loop below checks that iconv
// rejects exactly these.
bool isUndefinedWindows1252(unsigned char byte) {
    return byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D;
}

TEST(RecodeText, Windows1252ToUtf8MatchesTheCLibraryForEveryByte) {
    std::string allBytes;
    std::string expectedAll;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        const std::string input(1, static_cast<char>(byte));
        const std::optional<std::string> reference = iconvWindows1252Byte(byte);
        // Where iconv rejects a byte, recodeText is expected to give the UTF-8 form of U+FFFD
        // instead.
        const std::string expected = isUndefinedWindows1252(byte) ? "\xEF\xBF\xBD"s : *reference;
        EXPECT_EQ(reference.has_value(), !isUndefinedWindows1252(byte)) << "byte " << b;
        EXPECT_EQ(recodeText(input, CP1252, UTF_8), expected) << "byte " << b;
        allBytes += input;
        expectedAll += expected;
    }
    // The same bytes in one string, and shifted by a few ASCII bytes, so that they cross the
    // converter's eight-byte steps at every offset.
    for (std::size_t shift = 0; shift < 8; ++shift) {
        const std::string prefix(shift, 'x');
        EXPECT_EQ(recodeText(prefix + allBytes + allBytes, CP1252, UTF_8),
                  prefix + expectedAll + expectedAll)
            << "shift " << shift;
    }
}

TEST(RecodeText, Windows1252RoundTripsThroughUtf8) {
    // Every defined byte survives the trip to UTF-8 and back. The five undefined bytes are skipped
    // because their U+FFFD has no byte to return to.
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        if (isUndefinedWindows1252(byte)) {
            continue;
        }
        const std::string input(1, static_cast<char>(byte));
        EXPECT_EQ(recodeText(recodeText(input, CP1252, UTF_8), UTF_8, CP1252), input)
            << "byte " << b;
    }
}

// name becomes the test name through the lambda at the end of the instantiation, so it must be a
// valid identifier.
struct RecodeCase {
    const char* name;
    std::string input;
    CharsetCode from;
    CharsetCode to;
    std::string expected;
};

class RecodeTextCases : public testing::TestWithParam<RecodeCase> {};

TEST_P(RecodeTextCases, Converts) {
    const RecodeCase& c = GetParam();
    EXPECT_EQ(recodeText(c.input, c.from, c.to), c.expected);
}

// Through the built-in tables, a character the target lacks, each malformed UTF-8 byte and a
// four-byte character each become one '_'. Equal source and target charsets return the input
// untouched, even when it is invalid. Through the C library a rejected byte is dropped, so
// "a\x81z" to ISO-8859-15 gives "az".
INSTANTIATE_TEST_SUITE_P(
    Charsets, RecodeTextCases,
    testing::Values(
        RecodeCase{"AccentedLetter", "Ol\xE1", CP1252, UTF_8, "Ol\xC3\xA1"},
        RecodeCase{"EuroSign", "\x80", CP1252, UTF_8, "\xE2\x82\xAC"},
        RecodeCase{"UndefinedByte", "a\x81z", CP1252, UTF_8, "a\xEF\xBF\xBDz"},
        RecodeCase{"Ascii", "Aviso de vencimento\r\n", CP1252, UTF_8, "Aviso de vencimento\r\n"},
        RecodeCase{"Empty", "", CP1252, UTF_8, ""},
        RecodeCase{"NulByte", "a\0b"s, CP1252, UTF_8, "a\0b"s},
        RecodeCase{"EqualKeepsUndefinedBytes", "\x81\x8D\x8F", CP1252, CP1252, "\x81\x8D\x8F"},
        RecodeCase{"EqualKeepsMalformedUtf8", "\xFF\xC0\xAF", UTF_8, UTF_8, "\xFF\xC0\xAF"},
        RecodeCase{"EuroAbsentFromLatin1", "1\x80 2\xE9", CP1252, ISO_8859_1, "1_ 2\xE9"},
        RecodeCase{"Latin1ControlAbsentFrom1252", "\x80\xE9", ISO_8859_1, CP1252, "_\xE9"},
        RecodeCase{"Latin1ToUtf8", "\x80\xFF", ISO_8859_1, UTF_8, "\xC2\x80\xC3\xBF"},
        RecodeCase{"Utf8To1252", "\xE2\x82\xAC\xC3\xA1\xC5\x81", UTF_8, CP1252, "\x80\xE1_"},
        // U+FFFD stands for the undefined bytes: it must not turn back into byte 81.
        RecodeCase{"ReplacementCharHasNoByte", "\xEF\xBF\xBD", UTF_8, CP1252, "_"},
        RecodeCase{"MalformedUtf8", "a\xFF\xC3", UTF_8, ISO_8859_1, "a__"},
        RecodeCase{"AstralCharIsOneCharacter", "\xF0\x9F\x98\x80!", UTF_8, ISO_8859_1, "_!"},
        // Pairs outside the built-in tables go through the C library.
        RecodeCase{"EuroToLatin9", "\x80", CP1252, ISO_8859_15, "\xA4"},
        RecodeCase{"Koi8ToUtf8", "\xF0\xD2\xC9", KOI8_R, UTF_8, "\xD0\x9F\xD1\x80\xD0\xB8"},
        RecodeCase{"Utf8ToUtf16LE", "a\xC3\xA9", UTF_8, UTF_16LE, "a\0\xE9\0"s},
        RecodeCase{"Utf8ToUcs2IsBigEndian", "a\xC3\xA9", UTF_8, UCS_2, "\0a\0\xE9"s},
        RecodeCase{"ConverterSkipsWhatItRejects", "a\x81z", CP1252, ISO_8859_15, "az"},
        // A charset the C library does not know is read and written as ISO-8859-1.
        RecodeCase{"UnknownCharsetFromUtf8", "\xC3\xA9\xE2\x82\xAC", UTF_8, CP895, "\xE9_"},
        RecodeCase{"UnknownCharsetToUtf8", "\xE9", CP895, UTF_8, "\xC3\xA9"}),
    [](const testing::TestParamInfo<RecodeCase>& info) { return std::string(info.param.name); });

// The ordinals are pinned because the loops below walk 0 to kCharsetCount - 1 as codes, with
// CP1125 the last.
TEST(CharsetNames, EnumerationKeepsItsOrdinals) {
    EXPECT_EQ(static_cast<int>(ISO_8859_1), 0);
    EXPECT_EQ(static_cast<int>(CP1252), 15);
    EXPECT_EQ(static_cast<int>(UTF_8), 27);
    EXPECT_EQ(static_cast<int>(ISO_2022_KR), 94);
    EXPECT_EQ(static_cast<int>(CP1125), kCharsetCount - 1);
}

// UCS_4LE and UTF_32LE have no name of their own and report ISO-8859-1.
TEST(CharsetNames, MimeCharsetName) {
    const struct {
        CharsetCode code;
        const char* name;
    } cases[] = {
        {UTF_8, "UTF-8"},
        {CP1252, "WINDOWS-1252"},
        {ISO_8859_1, "ISO-8859-1"},
        {CP1250, "WINDOWS-1250"},
        {CP1258, "WINDOWS-1258"},
        {CP852, "852"},
        {UCS_2, "ISO-10646-UCS-2"},
        {UTF_7, "UNICODE-1-1-UTF-7"},
        {MACCE, "MACCENTRALEUROPE"},
        {SHIFT_JIS, "SHIFT-JIS"},
        {GB2312, "CN-GB"},
        {CP1125, "CP1125"},
        {CP895, "CP-895"},
        {UTF_7mod, "mUTF-7"},
        {UCS_4LE, "ISO-8859-1"},
        {UTF_32LE, "ISO-8859-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mimeCharsetName(c.code), c.name) << static_cast<int>(c.code);
    }
}

// Every code's name is free of spaces and parses back to that code. The exceptions are UCS_4LE and
// UTF_32LE, whose shared ISO-8859-1 name leads to ISO_8859_1.
TEST(CharsetNames, EveryNameLeadsBackToItsCode) {
    for (int i = 0; i < kCharsetCount; ++i) {
        const auto code = static_cast<CharsetCode>(i);
        const std::string name = mimeCharsetName(code);
        EXPECT_EQ(name.find(' '), std::string::npos) << name;
        const CharsetCode expected = code == UCS_4LE || code == UTF_32LE ? ISO_8859_1 : code;
        EXPECT_EQ(charsetFromName(name), expected) << name;
    }
}

// Matching ignores case and accepts aliases but wants the whole name: "WINDOWS-12", an empty name
// and two names joined by a space match nothing. "UCS-4LE" still parses, though mimeCharsetName
// never returns it.
TEST(CharsetNames, FromAnyNameIgnoringCase) {
    const struct {
        const char* name;
        std::optional<CharsetCode> code;
    } cases[] = {
        {"utf8", UTF_8},          {"Latin1", ISO_8859_1},
        {"ISOIR100", ISO_8859_1}, {"ms-ansi", CP1252},
        {"msansi", CP1252},       {"cp1252", CP1252},
        {"UCS-4LE", UCS_4LE},     {"WINDOWS-12", std::nullopt},
        {"", std::nullopt},       {"UTF-8 UTF8", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(charsetFromName(c.name), c.code) << c.name;
    }
}

// UCS-2, UCS-4 and UTF-8 get a mark, and the little-endian forms get the reversed bytes. UTF_16,
// CP1252 and ISO-8859-1 get an empty string.
TEST(CharsetNames, ByteOrderMarks) {
    const struct {
        CharsetCode code;
        std::string bom;
    } cases[] = {
        {UCS_2, "\xFE\xFF"},   {UCS_4, "\0\0\xFE\xFF"s},   {UTF_8, "\xEF\xBB\xBF"},
        {UCS_2LE, "\xFF\xFE"}, {UCS_4LE, "\xFF\xFE\0\0"s}, {CP1252, ""},
        {UTF_16, ""},          {ISO_8859_1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(charsetBom(c.code), c.bom) << static_cast<int>(c.code);
    }
}

TEST(CharsetNames, SystemCharsetIsWindows1252) {
    EXPECT_EQ(systemCharset(), CP1252);
}

struct TextCase {
    const char* name;
    std::string text;
    CharsetCode charset;
    std::string bytes;
};

class TextToCharsetCases : public testing::TestWithParam<TextCase> {};

TEST_P(TextToCharsetCases, Converts) {
    const TextCase& c = GetParam();
    EXPECT_EQ(textToCharset(c.text, c.charset), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, TextToCharsetCases,
    testing::Values(
        TextCase{"Windows1252", "Ol\xC3\xA1 \xE2\x82\xAC\xE2\x80\x9C", CP1252, "Ol\xE1 \x80\x93"},
        TextCase{"LackedCharacters",
                 "\xC5\x81\xC3\xB3"
                 "d\xC5\xBA",
                 CP1252,
                 "?\xF3"
                 "d?"},
        TextCase{"EuroIntoLatin1", "\xE2\x82\xAC", ISO_8859_1, "?"},
        TextCase{"AstralCharacter", "a\xF0\x9F\x98\x80z", CP1252, "a?z"},
        TextCase{"StrayByte", "a\xFFz", CP1252, "a?z"},
        TextCase{"OverlongSlash", "\xC0\xAF", CP1252, "??"},
        TextCase{"EncodedSurrogate", "\xED\xA0\x80", UTF_8, "???"},
        TextCase{"TruncatedSequence", "a\xE2\x82", UTF_8, "a??"},
        TextCase{"WellFormedUtf8", "\xC3\xA1\xF0\x9F\x98\x80", UTF_8, "\xC3\xA1\xF0\x9F\x98\x80"},
        TextCase{"ThroughTheCLibrary", "\xC5\x81\xE2\x82\xAC", ISO_8859_2, "\xA3?"},
        TextCase{"MalformedThroughTheCLibrary", "a\xFF\xC5\x81", ISO_8859_2, "a?\xA3"},
        TextCase{"ReplacementInTheCharset", "a\xFF", UTF_16LE, "a\0?\0"s},
        TextCase{"UnknownCharsetAsLatin1", "\xC3\xA9\xE2\x82\xAC", CP895, "\xE9?"},
        // Written as it is read: a character of a plane only ISO-2022-CN-EXT has is lacked.
        TextCase{"Iso2022CnExtWrittenAsRead", "\xE7\x95\x98", ISO_2022_CNE, "?"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(TextToCharset, TakesTheGivenReplacement) {
    // The third argument replaces the default '?', both through the built-in tables and through
    // the C library.
    EXPECT_EQ(textToCharset("a\xE2\x82\xAC\xFF", ISO_8859_1, '_'), "a__");
    EXPECT_EQ(textToCharset("\xE2\x82\xAC", KOI8_R, '*'), "*");
}

class CharsetToTextCases : public testing::TestWithParam<TextCase> {};

TEST_P(CharsetToTextCases, Converts) {
    const TextCase& c = GetParam();
    EXPECT_EQ(charsetToText(c.bytes, c.charset), c.text);
}

// charsetToText turns bytes of the given charset into UTF-8, writing U+FFFD for each byte it
// cannot read. Such bytes include Windows-1252's undefined bytes, each byte of malformed UTF-8, a
// lone byte left at the end of UTF-16 and a byte the C library rejects.
INSTANTIATE_TEST_SUITE_P(
    Charsets, CharsetToTextCases,
    testing::Values(
        TextCase{"Windows1252", "Ol\xC3\xA1 \xE2\x82\xAC\xEF\xBF\xBD", CP1252, "Ol\xE1 \x80\x81"},
        TextCase{"Latin1", "\xC2\x80\xC3\xBF", ISO_8859_1, "\x80\xFF"},
        TextCase{"MalformedUtf8", "a\xEF\xBF\xBD\xEF\xBF\xBD", UTF_8, "a\xC0\xAF"},
        TextCase{"ThroughTheCLibrary", "\xC5\x81", ISO_8859_2, "\xA3"},
        TextCase{"Utf16", "a\xC3\xA9", UTF_16LE, "a\0\xE9\0"s},
        TextCase{"TruncatedUtf16", "a\xEF\xBF\xBD", UTF_16LE, "a\0\xE9"s},
        TextCase{"RejectedByte", "a\xEF\xBF\xBDz", EUC_KR, "a\xFFz"},
        TextCase{"UnknownCharsetAsLatin1", "\xC3\xA9", CP895, "\xE9"},
        // Values beyond U+10FFFF are no characters: each of their bytes is replaced.
        TextCase{"Ucs4BeyondUnicode", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", UCS_4,
                 "\0\0\0a\0\x11\0\0\0\0\0z"s},
        TextCase{"Ucs4HighestCharacter", "\xF4\x8F\xBF\xBF", UCS_4, "\0\x10\xFF\xFF"s},
        // Read and written through the ISO-2022-CN converter (the EXT decoder reads past its
        // input): the planes both share still decode.
        TextCase{"Iso2022CnExtSharedPlanes", "\xE4\xB8\xAD\xE6\x96\x87", ISO_2022_CNE,
                 "\x1B$)A\x0EVPND\x0F"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lembrix::mime
