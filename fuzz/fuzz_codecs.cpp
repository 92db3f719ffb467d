// Base64, quoted-printable and Q escapes on any bytes: no fault, and the round trips the codecs
// promise. Input: the value itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "textutil/codecs.h"

using namespace lembrix;
using lembrix::fuzz::check;

// Runs the raw input bytes through each codec and checks the output's shape and the round trip.
// Base64 output must be exactly (n + 2) / 3 * 4 symbols of the standard alphabet (5 bytes give 8
// symbols) and decode back, while the input itself, read as lenient Base64, may yield at most n /
// 4 * 3 + 3 bytes. Quoted-printable output must be printable ASCII, and Q output may hold no Q
// special byte but "="; fuzz::unescapeHex, with its flag false or true, must restore each one. MD5
// must give 16 bytes, and HMAC-MD5, keyed here with the value and its Base64, must repeat its
// result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);

    const std::string base64 = textutil::base64Encode(value);
    check(base64.size() == (value.size() + 2) / 3 * 4, "Base64 is four symbols per three bytes",
          base64);
    check(base64.find_first_not_of(
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
              std::string::npos,
          "Base64 uses the standard alphabet only", base64);
    check(textutil::base64Decode(base64) == value, "Base64 decodes back", value);
    // Any text decodes without fault; what comes out is at most 3 bytes per 4 symbols.
    check(textutil::base64Decode(value).size() <= value.size() / 4 * 3 + 3,
          "lenient Base64 gives no more than its symbols hold", value);

    const std::string qp = textutil::quotedPrintableEscape(value);
    for (const char c : qp) {
        const auto byte = static_cast<unsigned char>(c);
        check(byte >= 0x20 && byte < 0x7F, "quoted-printable escapes are printable ASCII", qp);
    }
    check(fuzz::unescapeHex(qp, false) == value, "quoted-printable decodes back", value);

    const std::string q = textutil::qWordEscape(value);
    for (const char c : q) {
        const auto byte = static_cast<unsigned char>(c);
        check(c == '=' || !textutil::qWordSpecials().test(byte),
              "a Q escape leaves no special byte but its own \"=\"", q);
    }
    check(fuzz::unescapeHex(q, true) == value, "Q escape decodes back", value);

    check(textutil::digestBytes(textutil::md5Digest(value)).size() == 16, "MD5 is 16 bytes");
    check(textutil::hmacMd5(value, base64) == textutil::hmacMd5(value, base64),
          "HMAC-MD5 is a function of its inputs");
    return 0;
}
