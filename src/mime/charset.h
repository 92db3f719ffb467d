#pragma once

// Character sets: their codes and names, conversion of byte strings between them, and the
// explicit conversions between the program's text (UTF-8) and bytes of a charset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lembrix::mime {

// The 108 charset codes, in their fixed order (the ordinals are stored by callers:
// CP1252 = 15, UTF_8 = 27).
enum class CharsetCode : std::uint8_t {
    ISO_8859_1,
    ISO_8859_2,
    ISO_8859_3,
    ISO_8859_4,
    ISO_8859_5,
    ISO_8859_6,
    ISO_8859_7,
    ISO_8859_8,
    ISO_8859_9,
    ISO_8859_10,
    ISO_8859_13,
    ISO_8859_14,
    ISO_8859_15,
    CP1250,
    CP1251,
    CP1252,
    CP1253,
    CP1254,
    CP1255,
    CP1256,
    CP1257,
    CP1258,
    KOI8_R,
    CP895,
    CP852,
    UCS_2,
    UCS_4,
    UTF_8,
    UTF_7,
    UTF_7mod,
    UCS_2LE,
    UCS_4LE,
    UTF_16,
    UTF_16LE,
    UTF_32,
    UTF_32LE,
    C99,
    JAVA,
    ISO_8859_16,
    KOI8_U,
    KOI8_RU,
    CP862,
    CP866,
    MAC,
    MACCE,
    MACICE,
    MACCRO,
    MACRO,
    MACCYR,
    MACUK,
    MACGR,
    MACTU,
    MACHEB,
    MACAR,
    MACTH,
    ROMAN8,
    NEXTSTEP,
    ARMASCII,
    GEORGIAN_AC,
    GEORGIAN_PS,
    KOI8_T,
    MULELAO,
    CP1133,
    TIS620,
    CP874,
    VISCII,
    TCVN,
    ISO_IR_14,
    JIS_X0201,
    JIS_X0208,
    JIS_X0212,
    GB1988_80,
    GB2312_80,
    ISO_IR_165,
    ISO_IR_149,
    EUC_JP,
    SHIFT_JIS,
    CP932,
    ISO_2022_JP,
    ISO_2022_JP1,
    ISO_2022_JP2,
    GB2312,
    CP936,
    GB18030,
    ISO_2022_CN,
    ISO_2022_CNE,
    HZ,
    EUC_TW,
    BIG5,
    CP950,
    BIG5_HKSCS,
    EUC_KR,
    CP949,
    CP1361,
    ISO_2022_KR,
    CP737,
    CP775,
    CP853,
    CP855,
    CP857,
    CP858,
    CP860,
    CP861,
    CP863,
    CP864,
    CP865,
    CP869,
    CP1125,
};

inline constexpr int kCharsetCount = 108;

// The preferred name written after "charset=" and inside encoded words ("UTF-8",
// "WINDOWS-1252"; "CP-895", "mUTF-7"; "ISO-8859-1" for a code without a name record).
[[nodiscard]] std::string mimeCharsetName(CharsetCode code);

// The code whose name list holds `name` (any of its names, ASCII case-insensitive; the first
// record wins), also "CP-895", "mUTF-7", "UCS-4LE" and "UTF-32LE"; nullopt for an unknown name.
[[nodiscard]] std::optional<CharsetCode> charsetFromName(std::string_view name);

// Byte-order mark of the code (UCS-2, UCS-4, UTF-8 and the two little-endian forms), else "".
[[nodiscard]] std::string charsetBom(CharsetCode code);

// The program's 8-bit code page: Windows-1252.
[[nodiscard]] CharsetCode systemCharset();

// Converts bytes of charset `from` into bytes of charset `to`. Equal charsets return the input
// unchanged. Between Windows-1252, ISO-8859-1 and UTF-8 the built-in tables convert (an
// undefined Windows-1252 byte becomes U+FFFD, a character the single-byte target lacks "_");
// any other pair goes through the C library's iconv when it can open both charsets, skipping
// what it cannot convert, and through the built-in passes with the ISO-8859-1 table otherwise.
// No BOM is added.
[[nodiscard]] std::string recodeText(std::string_view bytes, CharsetCode from, CharsetCode to);

// The program's text (UTF-8) as bytes of `charset`; a character the charset lacks, and each
// byte that is not part of a well-formed UTF-8 sequence, becomes `replacement`.
[[nodiscard]] std::string textToCharset(std::string_view text, CharsetCode charset,
                                        char replacement = '?');
// The length of the first character of a UTF-8 text: its whole sequence when well-formed, else
// 1 (the byte that textToCharset replaces); 0 for an empty text.
[[nodiscard]] std::size_t utf8CharacterLength(std::string_view text);

// Bytes of `charset` as the program's text (UTF-8): always well-formed; bytes the charset does
// not define become U+FFFD.
[[nodiscard]] std::string charsetToText(std::string_view bytes, CharsetCode charset);

}  // namespace lembrix::mime
