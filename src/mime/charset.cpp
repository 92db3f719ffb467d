#include "mime/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <span>
#include <utility>

namespace lembrix::mime {
namespace {

using enum CharsetCode;

// --- names ------------------------------------------------------------------------------

struct CharsetNames {
    CharsetCode charset;
    std::string_view names;  // blank-separated, the preferred name first
};

// Lookups take the first record of a code. CP895, UTF_7mod, UCS_4LE and UTF_32LE have none.
constexpr CharsetNames kCharsetNameTable[] = {
    {ISO_8859_1,
     "ISO-8859-1 CP819 IBM819 ISO-IR-100 ISO8859-1 ISO_8859-1 ISO_8859-1:1987 L1 LATIN1 "
     "CSISOLATIN1 ISO88591 ISOIR100"},
    {ISO_8859_2, "ISO-8859-2 ISO8859-2 ISO_8859-2 ISO-IR-101 L2 LATIN2 CSISOLATIN2"},
    {ISO_8859_3, "ISO-8859-3 ISO8859-3 ISO_8859-3 ISO-IR-109 L3 LATIN3 CSISOLATIN3"},
    {ISO_8859_4, "ISO-8859-4 ISO8859-4 ISO_8859-4 ISO-IR-110 L4 LATIN4 CSISOLATIN4"},
    {ISO_8859_5, "ISO-8859-5 ISO8859-5 ISO_8859-5 ISO-IR-144 CYRILLIC CSISOLATINCYRILLIC"},
    {ISO_8859_6,
     "ISO-8859-6 ISO8859-6 ISO_8859-6 ISO-IR-127 ARABIC ECMA-114 ASMO-708 CSISOLATINARABIC"},
    {ISO_8859_7,
     "ISO-8859-7 ISO8859-7 ISO_8859-7 ISO-IR-126 GREEK GREEK8 ECMA-118 ELOT_928 "
     "CSISOLATINGREEK"},
    {ISO_8859_8, "ISO-8859-8 ISO8859-8 ISO_8859-8 ISO-IR-138 HEBREW CSISOLATINHEBREW"},
    {ISO_8859_9, "ISO-8859-9 ISO8859-9 ISO_8859-9 ISO-IR-148 L5 LATIN5 CSISOLATIN5"},
    {ISO_8859_10, "ISO-8859-10 ISO8859-10 ISO_8859-10 ISO-IR-157 L6 LATIN6 CSISOLATIN6"},
    {ISO_8859_13, "ISO-8859-13 ISO8859-13 ISO_8859-13 ISO-IR-179 L7 LATIN7"},
    {ISO_8859_14, "ISO-8859-14 ISO8859-14 ISO_8859-14 ISO-IR-199 L8 LATIN8 ISO-CELTIC"},
    {ISO_8859_15, "ISO-8859-15 ISO8859-15 ISO_8859-15 ISO-IR-203 LATIN-9 LATIN9"},
    {CP1250, "WINDOWS-1250 CP1250 MS-EE"},
    {CP1251, "WINDOWS-1251 CP1251 MS-CYRL"},
    {CP1252, "WINDOWS-1252 CP1252 MS-ANSI WINDOWS1252 MSANSI"},
    {CP1253, "WINDOWS-1253 CP1253 MS-GREEK"},
    {CP1254, "WINDOWS-1254 CP1254 MS-TURK"},
    {CP1255, "WINDOWS-1255 CP1255 MS-HEBR"},
    {CP1256, "WINDOWS-1256 CP1256 MS-ARAB"},
    {CP1257, "WINDOWS-1257 CP1257 WINBALTRIM"},
    {CP1258, "WINDOWS-1258 CP1258"},
    {KOI8_R, "KOI8-R CSKOI8R"},
    {CP852, "852 CP852 IBM852 CSPCP852"},
    // The C library reads plain "UCS-2" in host byte order; the code stands for big-endian.
    {UCS_2, "ISO-10646-UCS-2 UCS-2BE UCS-2 CSUNICODE"},
    {UCS_4, "ISO-10646-UCS-4 UCS-4BE UCS-4 CSUCS4"},
    {UTF_8, "UTF-8 UTF8"},
    {UTF_7, "UNICODE-1-1-UTF-7 UTF-7 UTF7 CSUNICODE11UTF7"},
    {UCS_2LE, "UCS-2LE UNICODELITTLE"},
    {UTF_16, "UTF-16 UTF16"},
    {UTF_16LE, "UTF-16LE"},
    {UTF_32, "UTF-32 UTF32"},
    {C99, "C99"},
    {JAVA, "JAVA"},
    {ISO_8859_16, "ISO-8859-16 ISO8859-16 ISO_8859-16 ISO-IR-226 L10 LATIN10"},
    {KOI8_U, "KOI8-U"},
    {KOI8_RU, "KOI8-RU"},
    {CP862, "862 CP862 IBM862 CSPC862LATINHEBREW"},
    {CP866, "866 CP866 IBM866 CSIBM866"},
    {MAC, "MAC MACINTOSH MACROMAN CSMACINTOSH"},
    {MACCE, "MACCENTRALEUROPE MAC-CENTRALEUROPE"},
    {MACICE, "MACICELAND MAC-IS MACIS"},
    {MACCRO, "MACCROATIAN"},
    {MACRO, "MACROMANIA"},
    {MACCYR, "MACCYRILLIC MAC-CYRILLIC"},
    {MACUK, "MACUKRAINE MAC-UK MACUK MACUKRAINIAN"},
    {MACGR, "MACGREEK"},
    {MACTU, "MACTURKISH"},
    {MACHEB, "MACHEBREW"},
    {MACAR, "MACARABIC"},
    {MACTH, "MACTHAI"},
    {ROMAN8, "HP-ROMAN8 ROMAN8 R8 CSHPROMAN8"},
    {NEXTSTEP, "NEXTSTEP"},
    {ARMASCII, "ARMSCII-8"},
    {GEORGIAN_AC, "GEORGIAN-ACADEMY"},
    {GEORGIAN_PS, "GEORGIAN-PS"},
    {KOI8_T, "KOI8-T"},
    {MULELAO, "MULELAO-1"},
    {CP1133, "CP1133 IBM-CP1133"},
    {TIS620, "TIS-620 TIS620 TIS620-0 TIS620.2529-1 TIS620.2533-0 ISO-IR-166"},
    {CP874, "CP874 WINDOWS-874"},
    {VISCII, "VISCII VISCII1.1-1 CSVISCII"},
    {TCVN, "TCVN TCVN-5712 TCVN5712-1 TCVN5712-1:1993"},
    {ISO_IR_14, "ISO-IR-14 ISO646-JP JIS_C6220-1969-RO JP CSISO14JISC6220RO"},
    {JIS_X0201, "JISX0201-1976 JIS_X0201 X0201 CSHALFWIDTHKATAKANA"},
    {JIS_X0208, "ISO-IR-87 JIS0208 JIS_C6226-1983 JIS_X0208 JIS_X0208-1983 X0208"},
    {JIS_X0212, "ISO-IR-159 JIS_X0212 JIS_X0212-1990 X0212"},
    {GB1988_80, "CN GB_1988-80 ISO-IR-57 ISO646-CN CSISO57GB1988"},
    {GB2312_80, "CHINESE GB_2312-80 ISO-IR-58 CSISO58GB231280"},
    {ISO_IR_165, "CN-GB-ISOIR165 ISO-IR-165"},
    {ISO_IR_149, "ISO-IR-149 KOREAN KSC_5601 KS_C_5601-1987 KS_C_5601-1989 CSKSC56011987"},
    {EUC_JP, "EUC-JP EUCJP CSEUCPKDFMTJAPANESE"},
    {SHIFT_JIS, "SHIFT-JIS SHIFT_JIS SJIS MS_KANJI CSSHIFTJIS"},
    {CP932, "CP932 WINDOWS-31J"},
    {ISO_2022_JP, "ISO-2022-JP CSISO2022JP"},
    {ISO_2022_JP1, "ISO-2022-JP-1"},
    {ISO_2022_JP2, "ISO-2022-JP-2 CSISO2022JP2"},
    {GB2312, "CN-GB EUC-CN EUCCN GB2312 CSGB2312"},
    {CP936, "CP936 GBK MS936 WINDOWS-936"},
    {GB18030, "GB18030"},
    {ISO_2022_CN, "ISO-2022-CN CSISO2022CN"},
    {ISO_2022_CNE, "ISO-2022-CN-EXT"},
    {HZ, "HZ HZ-GB-2312"},
    {EUC_TW, "EUC-TW EUCTW CSEUCTW"},
    {BIG5, "BIG5 BIG-5 BIG-FIVE BIGFIVE CN-BIG5 CSBIG5"},
    {CP950, "CP950"},
    {BIG5_HKSCS, "BIG5-HKSCS BIG5HKSCS"},
    {EUC_KR, "EUC-KR EUCKR CSEUCKR"},
    {CP949, "CP949 UHC"},
    {CP1361, "CP1361 JOHAB"},
    {ISO_2022_KR, "ISO-2022-KR CSISO2022KR"},
    {CP737, "CP737"},
    {CP775, "CP775 IBM775 CSPC775BALTIC"},
    {CP853, "CP853"},
    {CP855, "855 CP855 IBM855 CSIBM855"},
    {CP857, "857 CP857 IBM857 CSIBM857"},
    {CP858, "CP858"},
    {CP860, "860 CP860 IBM860 CSIBM860"},
    {CP861, "861 CP861 IBM861 CP-IS CSIBM861"},
    {CP863, "863 CP863 IBM863 CSIBM863"},
    {CP864, "CP864 IBM864 CSIBM864"},
    {CP865, "865 CP865 IBM865 CSIBM865"},
    {CP869, "869 CP869 IBM869 CP-GR CSIBM869"},
    {CP1125, "CP1125"},
};

// Codes without a name record: the name the program writes for them, and the names the C
// library's converter knows them by.
constexpr CharsetNames kUnrecordedNames[] = {
    {CP895, "CP-895"},
    {UTF_7mod, "mUTF-7 UTF-7-IMAP"},
    {UCS_4LE, "UCS-4LE"},
    {UTF_32LE, "UTF-32LE"},
};

// Calls visit(name) for each blank-separated name of list until it returns true.
template <typename Visit>
bool anyName(std::string_view list, Visit visit) {
    while (!list.empty()) {
        const std::size_t blank = list.find(' ');
        if (visit(list.substr(0, blank))) {
            return true;
        }
        list = blank == std::string_view::npos ? std::string_view{} : list.substr(blank + 1);
    }
    return false;
}

const CharsetNames* firstRecord(CharsetCode code) {
    for (const CharsetNames& record : kCharsetNameTable) {
        if (record.charset == code) {
            return &record;
        }
    }
    return nullptr;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
        return upper(x) == upper(y);
    });
}

// --- the built-in tables ----------------------------------------------------------------

// The characters of the bytes 128-255 of a single-byte charset (0-127 are ASCII).
using CodePage = std::array<char16_t, 128>;

constexpr char16_t kReplacementChar = 0xFFFD;

constexpr CodePage makeLatin1Page() {
    CodePage page{};
    for (std::size_t i = 0; i < page.size(); ++i) {
        page[i] = static_cast<char16_t>(0x80 + i);
    }
    return page;
}

constexpr CodePage makeWindows1252Page() {
    // 80-9F; the bytes 81, 8D, 8F, 90 and 9D are undefined.
    constexpr char16_t k80to9F[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
    };
    CodePage page = makeLatin1Page();
    std::copy(std::begin(k80to9F), std::end(k80to9F), page.begin());
    return page;
}

constexpr CodePage kLatin1Page = makeLatin1Page();
constexpr CodePage kWindows1252Page = makeWindows1252Page();

// Windows-1252 has its own table; every other single-byte charset is read as ISO-8859-1.
const CodePage& codePageOf(CharsetCode code) {
    return code == CP1252 ? kWindows1252Page : kLatin1Page;
}

bool hasBuiltinTable(CharsetCode code) {
    return code == CP1252 || code == ISO_8859_1 || code == UTF_8;
}

// The UTF-8 form of each byte of a single-byte charset, padded to four bytes so that the
// converter can store a fixed four bytes and advance by the length.
struct Utf8Char {
    std::array<char, 4> bytes;
    std::uint8_t length;
};
using Utf8Table = std::array<Utf8Char, 256>;

// RFC 3629 for one 16-bit value taken by itself.
constexpr Utf8Char utf8Of(char16_t unit) {
    const auto byte = [](unsigned value) { return static_cast<char>(value); };
    if (unit < 0x80) {
        return {{byte(unit), 0, 0, 0}, 1};
    }
    if (unit < 0x800) {
        return {{byte(0xC0 | (unit >> 6)), byte(0x80 | (unit & 0x3F)), 0, 0}, 2};
    }
    return {{byte(0xE0 | (unit >> 12)), byte(0x80 | ((unit >> 6) & 0x3F)),
             byte(0x80 | (unit & 0x3F)), 0},
            3};
}

constexpr Utf8Table makeUtf8Table(const CodePage& page) {
    Utf8Table table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
        table[b] = utf8Of(b < 0x80 ? static_cast<char16_t>(b) : page[b - 0x80]);
    }
    return table;
}

constexpr Utf8Table kLatin1Utf8 = makeUtf8Table(kLatin1Page);
constexpr Utf8Table kWindows1252Utf8 = makeUtf8Table(kWindows1252Page);

const Utf8Table& utf8TableOf(CharsetCode code) {
    return code == CP1252 ? kWindows1252Utf8 : kLatin1Utf8;
}

// One pass over the input into an output sized for the worst case (three bytes per byte);
// runs of eight ASCII bytes are copied as they are.
std::string singleByteToUtf8(std::string_view bytes, const Utf8Table& table) {
    if (bytes.empty()) {
        return {};
    }
    std::string out;
    // +1: the last byte's fixed four-byte store may reach one byte past 3 * size.
    out.resize(bytes.size() * 3 + 1);
    char* dst = out.data();
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = src + bytes.size();
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (end - src >= 8) {
        std::uint64_t word;
        std::memcpy(&word, src, sizeof word);
        if ((word & kHighBits) == 0) {
            std::memcpy(dst, src, 8);
            dst += 8;
            src += 8;
            continue;
        }
        for (const auto* const stop = src + 8; src != stop; ++src) {
            const Utf8Char& c = table[*src];
            std::memcpy(dst, c.bytes.data(), 4);
            dst += c.length;
        }
    }
    for (; src != end; ++src) {
        const Utf8Char& c = table[*src];
        std::memcpy(dst, c.bytes.data(), 4);
        dst += c.length;
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

constexpr char32_t kMalformed = 0xFFFFFFFF;

// Decodes the well-formed UTF-8 sequence (RFC 3629: shortest form, no surrogates, at most
// U+10FFFF) at the front of bytes. length receives its size; a byte that begins no
// well-formed sequence gives kMalformed with length 1.
char32_t decodeUtf8(std::string_view bytes, std::size_t& length) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned lead = at(0);
    length = 1;
    if (lead < 0x80) {
        return lead;
    }
    std::size_t count = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;  // the range of the second byte
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return kMalformed;
    }
    if (bytes.size() < count) {
        return kMalformed;
    }
    for (std::size_t i = 1; i < count; ++i) {
        const unsigned next = at(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            return kMalformed;
        }
        value = (value << 6) | (next & 0x3F);
    }
    length = count;
    return value;
}

// The byte standing for c in a single-byte charset, or -1. The table scan takes the lowest
// byte; U+FFFD marks undefined bytes, so it has no byte of its own.
int byteOf(const CodePage& page, char32_t c) {
    if (c < 0x80) {
        return static_cast<int>(c);
    }
    if (c == kReplacementChar || c > 0xFFFF) {
        return -1;
    }
    const auto* found = std::ranges::find(page, static_cast<char16_t>(c));
    return found == page.end() ? -1 : 0x80 + static_cast<int>(found - page.begin());
}

std::string utf8ToSingleByte(std::string_view text, const CodePage& page, char replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 1;
        const char32_t c = decodeUtf8(text.substr(pos), length);
        const int b = c == kMalformed ? -1 : byteOf(page, c);
        out.push_back(b < 0 ? replacement : static_cast<char>(b));
        pos += length;
    }
    return out;
}

std::string singleByteToSingleByte(std::string_view bytes, const CodePage& from,
                                   const CodePage& to) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        const int mapped = b < 0x80 ? b : byteOf(to, from[b - 0x80]);
        out.push_back(mapped < 0 ? '_' : static_cast<char>(mapped));
    }
    return out;
}

// Well-formed sequences are copied; every other byte becomes standIn.
std::string wellFormedUtf8(std::string_view bytes, std::string_view standIn) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = 1;
        if (decodeUtf8(bytes.substr(pos), length) == kMalformed) {
            out.append(standIn);
        } else {
            out.append(bytes.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

// --- the C library's converter ----------------------------------------------------------

// One iconv conversion descriptor, closed when it goes out of scope.
class Converter {
  public:
    static std::optional<Converter> open(const std::string& to, const std::string& from) {
        const iconv_t handle = iconv_open(to.c_str(), from.c_str());
        if (handle == invalidHandle()) {
            return std::nullopt;
        }
        return Converter(handle);
    }

    Converter(Converter&& other) noexcept
        : handle_(std::exchange(other.handle_, invalidHandle())) {}
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    Converter& operator=(Converter&&) = delete;
    ~Converter() {
        if (handle_ != invalidHandle()) {
            iconv_close(handle_);
        }
    }

    // Converts all of input. Where the converter rejects the input (or it ends inside a
    // sequence), onReject(out, rest) appends a stand-in and returns how many bytes of rest it
    // covers (at least one).
    template <typename OnReject>
    std::string convert(std::string_view input, OnReject onReject) {
        std::string out;
        // iconv's interface is not const-correct; it never writes through the input pointer.
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        std::size_t minRoom = 64;
        while (inLeft > 0) {
            const char* const before = in;
            const std::size_t result = step(&in, &inLeft, out, minRoom);
            if (result != kFailed) {
                continue;
            }
            const int error = errno;
            if (error == E2BIG && minRoom < kMaxRoom) {
                minRoom *= 2;
            } else if (error == E2BIG && in != before) {
                continue;
            } else if (error == EILSEQ || error == EINVAL || error == E2BIG) {
                // Some converters keep asking for room they never use on an input they cannot
                // take: past a bound that is a rejection too.
                // With //IGNORE the converter skips on its own and may stop part-way: go on
                // from there, and step over the input ourselves only when it is stuck.
                if (in == before) {
                    const std::size_t covered = std::clamp<std::size_t>(
                        onReject(out, std::string_view(in, inLeft)), 1, inLeft);
                    in += covered;
                    inLeft -= covered;
                }
            } else {
                break;
            }
        }
        // Return a stateful encoding to its initial shift state.
        while (step(nullptr, nullptr, out, minRoom) == kFailed && errno == E2BIG &&
               minRoom < kMaxRoom) {
            minRoom *= 2;
        }
        return out;
    }

    // Converts a short piece in the middle of a conversion; appends nothing when it fails.
    void appendPiece(std::string& out, std::string_view piece) {
        std::string converted;
        char* in = const_cast<char*>(piece.data());
        std::size_t inLeft = piece.size();
        if (step(&in, &inLeft, converted, 64) != kFailed) {
            out += converted;
        }
    }

  private:
    static constexpr std::size_t kFailed = static_cast<std::size_t>(-1);
    // More room than any one step of a sane conversion asks for.
    static constexpr std::size_t kMaxRoom = std::size_t{1} << 20;

    static iconv_t invalidHandle() { return reinterpret_cast<iconv_t>(-1); }

    explicit Converter(iconv_t handle) : handle_(handle) {}

    // One iconv call writing at the end of out, with room for at least four bytes per input
    // byte; null in/inLeft flushes the shift state.
    std::size_t step(char** in, std::size_t* inLeft, std::string& out, std::size_t minRoom) {
        const std::size_t written = out.size();
        const std::size_t room = std::max(inLeft != nullptr ? *inLeft * 4 : 0, minRoom);
        out.resize(written + room);
        char* outPtr = out.data() + written;
        std::size_t outLeft = room;
        char* const inBefore = in != nullptr ? *in : nullptr;
        const std::size_t inLeftBefore = inLeft != nullptr ? *inLeft : 0;
        const std::size_t result = iconv(handle_, in, inLeft, &outPtr, &outLeft);
        const int error = errno;
        if (outLeft > room || (inLeft != nullptr && *inLeft > inLeftBefore)) {
            // Seen with the C library's ISO-2022-CN-EXT decoder after a shift-out: it claims
            // to have taken more input than it was given. Nothing it did is trusted; the
            // caller steps over the input as over a rejected sequence.
            if (in != nullptr) {
                *in = inBefore;
                *inLeft = inLeftBefore;
            }
            out.resize(written);
            errno = EILSEQ;
            return kFailed;
        }
        out.resize(written + room - outLeft);
        errno = error;
        return result;
    }

    iconv_t handle_;
};

// The first name of the code that the converter accepts, found once per code; "" for none.
std::string converterName(CharsetCode code) {
    struct Probe {
        bool done = false;
        std::string name;
    };
    static std::mutex mutex;
    static std::array<Probe, kCharsetCount> probes;

    const std::lock_guard lock(mutex);
    Probe& probe = probes.at(static_cast<std::size_t>(code));
    if (!probe.done) {
        const auto accept = [&](std::string_view name) {
            if (Converter::open(std::string(name), "UTF-8")) {
                probe.name = name;
                return true;
            }
            return false;
        };
        bool found = false;
        if (const CharsetNames* record = firstRecord(code)) {
            found = anyName(record->names, accept);
        }
        for (const CharsetNames& extra : kUnrecordedNames) {
            if (!found && extra.charset == code) {
                found = anyName(extra.names, accept);
            }
        }
        probe.done = true;
    }
    return probe.name;
}

// The smallest unit a charset's bytes come in, so that rejected input is stepped over whole.
std::size_t unitSize(CharsetCode code) {
    switch (code) {
        case UCS_2:
        case UCS_2LE:
        case UTF_16:
        case UTF_16LE:
            return 2;
        case UCS_4:
        case UCS_4LE:
        case UTF_32:
        case UTF_32LE:
            return 4;
        default:
            return 1;
    }
}

// The converter for the code's bytes, both ways. The C library's ISO-2022-CN-EXT decoder reads
// past the end of its input on some shift sequences (a memory fault found by fuzzing), so that
// code is read and written with the ISO-2022-CN converter: the same bytes for the planes both
// share, and a character of a plane only EXT has is one the charset lacks. Both directions
// must agree: text written with EXT's extra planes would not read back.
std::string libraryName(CharsetCode code) {
    return converterName(code == ISO_2022_CNE ? ISO_2022_CN : code);
}

std::optional<std::string> recodeWithConverter(std::string_view bytes, CharsetCode from,
                                               CharsetCode to) {
    const std::string fromName = libraryName(from);
    const std::string toName = libraryName(to);
    if (fromName.empty() || toName.empty()) {
        return std::nullopt;
    }
    auto converter = Converter::open(toName + "//IGNORE//TRANSLIT", fromName);
    if (!converter) {
        return std::nullopt;
    }
    const std::size_t unit = unitSize(from);
    return converter->convert(bytes, [unit](std::string&, std::string_view) { return unit; });
}

std::string recodeBuiltin(std::string_view bytes, CharsetCode from, CharsetCode to) {
    if (from == UTF_8) {
        return utf8ToSingleByte(bytes, codePageOf(to), '_');
    }
    if (to == UTF_8) {
        return singleByteToUtf8(bytes, utf8TableOf(from));
    }
    return singleByteToSingleByte(bytes, codePageOf(from), codePageOf(to));
}

}  // namespace

std::string mimeCharsetName(CharsetCode code) {
    if (code == CP895) {
        return "CP-895";
    }
    if (code == UTF_7mod) {
        return "mUTF-7";
    }
    if (const CharsetNames* record = firstRecord(code)) {
        return std::string(record->names.substr(0, record->names.find(' ')));
    }
    return "ISO-8859-1";
}

std::optional<CharsetCode> charsetFromName(std::string_view name) {
    const auto matches = [name](std::string_view candidate) {
        return equalsNoCase(candidate, name);
    };
    for (const std::span<const CharsetNames> table :
         {std::span<const CharsetNames>(kCharsetNameTable),
          std::span<const CharsetNames>(kUnrecordedNames)}) {
        for (const CharsetNames& record : table) {
            if (anyName(record.names, matches)) {
                return record.charset;
            }
        }
    }
    return std::nullopt;
}

std::string charsetBom(CharsetCode code) {
    using namespace std::string_literals;
    switch (code) {
        case UCS_2:
            return "\xFE\xFF"s;
        case UCS_4:
            return "\x00\x00\xFE\xFF"s;
        case UTF_8:
            return "\xEF\xBB\xBF"s;
        case UCS_2LE:
            return "\xFF\xFE"s;
        case UCS_4LE:
            return "\xFF\xFE\x00\x00"s;
        default:
            return {};
    }
}

CharsetCode systemCharset() {
    return CP1252;
}

std::string recodeText(std::string_view bytes, CharsetCode from, CharsetCode to) {
    if (from == to || bytes.empty()) {
        return std::string(bytes);
    }
    // The built-in tables settle every pair of Windows-1252, ISO-8859-1 and UTF-8, because
    // their results are the defined ones: an undefined Windows-1252 byte becomes U+FFFD and a
    // character a single-byte target lacks becomes "_", where iconv would drop both. Other
    // pairs go through iconv when it knows both charsets; otherwise the built-in passes run,
    // reading a single-byte charset without a table of its own as ISO-8859-1.
    if (!hasBuiltinTable(from) || !hasBuiltinTable(to)) {
        if (auto converted = recodeWithConverter(bytes, from, to)) {
            return *std::move(converted);
        }
    }
    return recodeBuiltin(bytes, from, to);
}

std::string textToCharset(std::string_view text, CharsetCode charset, char replacement) {
    const std::string_view standIn(&replacement, 1);
    if (charset == UTF_8) {
        return wellFormedUtf8(text, standIn);
    }
    if (!hasBuiltinTable(charset)) {
        if (const std::string name = libraryName(charset); !name.empty()) {
            if (auto converter = Converter::open(name, "UTF-8")) {
                return converter->convert(text, [&](std::string& out, std::string_view rest) {
                    converter->appendPiece(out, standIn);
                    std::size_t length = 1;
                    (void)decodeUtf8(rest, length);
                    return length;
                });
            }
        }
    }
    return utf8ToSingleByte(text, codePageOf(charset), replacement);
}

std::size_t utf8CharacterLength(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    std::size_t length = 1;
    (void)decodeUtf8(text, length);
    return length;
}

std::string charsetToText(std::string_view bytes, CharsetCode charset) {
    static constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
    if (charset == UTF_8) {
        return wellFormedUtf8(bytes, kReplacementUtf8);
    }
    if (!hasBuiltinTable(charset)) {
        if (const std::string name = libraryName(charset); !name.empty()) {
            if (auto converter = Converter::open("UTF-8", name)) {
                const std::size_t unit = unitSize(charset);
                // The converter passes on what its source holds: UCS-4 values beyond U+10FFFF
                // come out as sequences that are not UTF-8, so its output is checked as well.
                return wellFormedUtf8(
                    converter->convert(bytes,
                                       [unit](std::string& out, std::string_view) {
                                           out.append(kReplacementUtf8);
                                           return unit;
                                       }),
                    kReplacementUtf8);
            }
        }
    }
    return singleByteToUtf8(bytes, utf8TableOf(charset));
}

}  // namespace lembrix::mime
