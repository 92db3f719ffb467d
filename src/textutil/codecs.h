#pragma once

// Byte-level codecs of the mail path. Every function takes and returns byte strings.

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

namespace lembrix::textutil {

using ByteSet = std::bitset<256>;
using Digest = std::array<std::uint8_t, 16>;

// 0-31 and 127-255.
[[nodiscard]] const ByteSet& nonAsciiBytes();
// "=" and nonAsciiBytes.
[[nodiscard]] const ByteSet& qpSpecials();
// The sixteen characters "(),/:;<=>?@[\]_ and double quote, and nonAsciiBytes.
[[nodiscard]] const ByteSet& qWordSpecials();

// Replaces every byte of specials by delimiter and two upper-case hexadecimal digits.
[[nodiscard]] std::string hexEscape(std::string_view value, char delimiter,
                                    const ByteSet& specials);
[[nodiscard]] std::string quotedPrintableEscape(std::string_view value);
[[nodiscard]] std::string qWordEscape(std::string_view value);

// RFC 4648 Base64 with the standard alphabet and padding, no line breaks.
[[nodiscard]] std::string base64Encode(std::string_view value);
// Lenient decoder: bytes that are not alphabet symbols (pads, blanks, line breaks, anything
// outside 33-127) are skipped; leftover symbols at the end give what they can.
[[nodiscard]] std::string base64Decode(std::string_view value);

// RFC 1321 and RFC 2104 (note the argument order: text first, key second). Taken from the
// crypto library; they throw lembrix::Error only when it offers no MD5 (a FIPS-only setup).
[[nodiscard]] Digest md5Digest(std::string_view value);
[[nodiscard]] Digest hmacMd5(std::string_view text, std::string_view key);
[[nodiscard]] std::string digestBytes(const Digest& digest);

}  // namespace lembrix::textutil
