/*
 * Escapes, Base64-codes and MD5-digests byte strings for the mail path. The three byte sets are
 * built once, on first use, as function-local statics, and hexEscape takes any of them to decide
 * which bytes become a delimiter plus two hex digits. Base64 runs on tables computed at compile
 * time: the encoder looks up two output symbols per 12 input bits, and the decoder ORs four
 * pre-shifted symbol values into a 24-bit group, dropping to a byte-by-byte loop whenever a
 * non-symbol appears. MD5 and HMAC-MD5 are one-shot OpenSSL calls whose failure becomes
 * lembrix::Error.
 */
#include "textutil/codecs.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <bit>
#include <cstring>

#include "textutil/error.h"

namespace lembrix::textutil {

namespace {

// Every one of the 256 positions is assigned, so the set holds exactly 0-31 and 127-255.
ByteSet makeNonAsciiBytes() {
    ByteSet set;
    for (std::size_t b = 0; b < 256; ++b) {
        set[b] = b < 32 || b >= 127;
    }
    return set;
}

// The set comes by value, so the shared base set is copied and stays unchanged; each byte is read
// as unsigned so bytes above 127 land on their own bit.
ByteSet withBytes(ByteSet set, std::string_view bytes) {
    for (const char c : bytes) {
        set.set(static_cast<unsigned char>(c));
    }
    return set;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output symbols per lookup: entry v holds the symbols of the 12-bit value v.
struct SymbolPairs {
    // Indexed by a 12-bit value, so 2^12 = 4096 entries, each holding the symbols of its high and
    // low six bits.
    char pair[4096][2];
    constexpr SymbolPairs() : pair{} {
        for (int v = 0; v < 4096; ++v) {
            pair[v][0] = kAlphabet[v >> 6];
            pair[v][1] = kAlphabet[v & 63];
        }
    }
};
// Built at compile time, so encoding pays neither table setup nor a first-use check.
constexpr SymbolPairs kSymbolPairs;

// Decoding tables: the symbol's value already shifted into its place of a 24-bit group, so a
// group of four is one OR of four lookups. kSkip marks bytes that are not symbols.
constexpr std::uint32_t kSkip = 0x80000000U;

struct SymbolValues {
    std::uint8_t value[256];  // 0-63, or 0xFF for a skipped byte
    std::uint32_t shifted[4][256];
    constexpr SymbolValues() : value{}, shifted{} {
        for (int b = 0; b < 256; ++b) {
            value[b] = 0xFF;
        }
        for (int v = 0; v < 64; ++v) {
            value[static_cast<unsigned char>(kAlphabet[v])] = static_cast<std::uint8_t>(v);
        }
        for (int b = 0; b < 256; ++b) {
            for (int slot = 0; slot < 4; ++slot) {
                // Slot 0 is the first symbol of a group and goes to bits 18-23, slot 3 to bits
                // 0-5; a non-symbol maps to kSkip, a bit above the 24 group bits, so OR-ing four
                // lookups flags the whole group if any one byte is not a symbol.
                shifted[slot][b] = value[b] == 0xFF
                                       ? kSkip
                                       : static_cast<std::uint32_t>(value[b]) << (18 - 6 * slot);
            }
        }
    }
};
constexpr SymbolValues kSymbolValues;

void putGroup(char* out, std::uint32_t group) {
    // Writes the three bytes high to low; each cast keeps only the low eight bits of the shifted
    // value.
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
}

// Stores the three bytes of a group as one 4-byte write; the caller guarantees the room.
void putGroupWide(char* out, std::uint32_t group) {
    if constexpr (std::endian::native == std::endian::little) {
        // Shifting puts the 24 bits at the top of the word and the swap puts its top byte first in
        // memory, so out[0..2] get the same bytes as putGroup and out[3] gets 0, which the next
        // group overwrites or the final resize drops.
        const std::uint32_t word = __builtin_bswap32(group << 8);
        std::memcpy(out, &word, sizeof word);
    } else {
        const std::uint32_t word = group << 8;
        std::memcpy(out, &word, sizeof word);
    }
}

const unsigned char* bytesOf(std::string_view value) {
    // Unsigned bytes keep values above 127 from going negative when they index the tables.
    return reinterpret_cast<const unsigned char*>(value.data());
}

}  // namespace

const ByteSet& nonAsciiBytes() {
    static const ByteSet set = makeNonAsciiBytes();
    return set;
}

const ByteSet& qpSpecials() {
    static const ByteSet set = withBytes(nonAsciiBytes(), "=");
    return set;
}

const ByteSet& qWordSpecials() {
    static const ByteSet set = withBytes(nonAsciiBytes(), "\"(),/:;<=>?@[\\]_");
    return set;
}

std::string hexEscape(std::string_view value, char delimiter, const ByteSet& specials) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Sized for the worst case, every byte escaped, then cut to what was written: "a=b" with
    // qpSpecials gives "a=3Db", five of nine bytes.
    std::string out(value.size() * 3, '\0');
    char* o = out.data();
    for (const unsigned char b : value) {
        if (specials[b]) {
            o[0] = delimiter;
            o[1] = kDigits[b >> 4];
            o[2] = kDigits[b & 0x0F];
            o += 3;
        } else {
            *o++ = static_cast<char>(b);
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

std::string quotedPrintableEscape(std::string_view value) {
    return hexEscape(value, '=', qpSpecials());
}

std::string qWordEscape(std::string_view value) {
    return hexEscape(value, '=', qWordSpecials());
}

std::string base64Encode(std::string_view value) {
    const std::size_t n = value.size();
    // Four symbols per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols, the
    // last group padded.
    std::string out((n + 2) / 3 * 4, '\0');
    const unsigned char* in = bytesOf(value);
    const unsigned char* const end = in + n;
    char* o = out.data();
    const auto& pairs = kSymbolPairs.pair;
    // Two groups per step from one 8-byte load (the last two bytes belong to the next step).
    while (end - in >= 8) {
        std::uint64_t word;
        // memcpy loads without alignment demands; after the swap on little-endian hosts the first
        // input byte is the top byte, so the six bytes used fill bits 63-16 and the slices at
        // shifts 52, 40, 28 and 16 are the four symbol pairs.
        std::memcpy(&word, in, sizeof word);
        if constexpr (std::endian::native == std::endian::little) {
            word = __builtin_bswap64(word);
        }
        std::memcpy(o, pairs[(word >> 52) & 0xFFF], 2);
        std::memcpy(o + 2, pairs[(word >> 40) & 0xFFF], 2);
        std::memcpy(o + 4, pairs[(word >> 28) & 0xFFF], 2);
        std::memcpy(o + 6, pairs[(word >> 16) & 0xFFF], 2);
        in += 6;
        o += 8;
    }
    while (end - in >= 3) {
        const std::uint32_t group = (static_cast<std::uint32_t>(in[0]) << 16) |
                                    (static_cast<std::uint32_t>(in[1]) << 8) | in[2];
        std::memcpy(o, pairs[group >> 12], 2);
        std::memcpy(o + 2, pairs[group & 0xFFF], 2);
        in += 3;
        o += 4;
    }
    // Two leftover bytes are 16 bits: three symbols and one pad, so "Ma" gives "TWE="; one
    // leftover byte gives two symbols and "==".
    if (end - in == 2) {
        const std::uint32_t group =
            (static_cast<std::uint32_t>(in[0]) << 16) | (static_cast<std::uint32_t>(in[1]) << 8);
        std::memcpy(o, pairs[group >> 12], 2);
        o[2] = pairs[group & 0xFFF][0];
        o[3] = '=';
    } else if (end - in == 1) {
        const std::uint32_t group = static_cast<std::uint32_t>(in[0]) << 16;
        std::memcpy(o, pairs[group >> 12], 2);
        o[2] = '=';
        o[3] = '=';
    }
    return out;
}

std::string base64Decode(std::string_view value) {
    const std::size_t n = value.size();
    std::string out(n, '\0');  // never more bytes out than symbols in
    const unsigned char* in = bytesOf(value);
    const unsigned char* const end = in + n;
    char* const start = out.data();
    char* o = start;
    const auto& shifted = kSymbolValues.shifted;
    const auto& values = kSymbolValues.value;

    std::uint32_t group = 0;
    int symbols = 0;
    for (;;) {
        // The table-driven loops run only at a group boundary; once a skipped byte leaves a
        // partial group, the byte-by-byte path must complete it first.
        if (symbols == 0) {
            // Whole groups of four symbols; the 4-byte store stays inside the buffer because
            // the output lags the input by at least a quarter of it.
            while (end - in >= 8) {
                const std::uint32_t g1 =
                    shifted[0][in[0]] | shifted[1][in[1]] | shifted[2][in[2]] | shifted[3][in[3]];
                const std::uint32_t g2 =
                    shifted[0][in[4]] | shifted[1][in[5]] | shifted[2][in[6]] | shifted[3][in[7]];
                // A pad, line break or other non-symbol in either group stops the fast path before
                // anything of the pair is written, and the loop below resumes at the same byte.
                if ((g1 | g2) & kSkip) {
                    break;
                }
                putGroupWide(o, g1);
                putGroupWide(o + 3, g2);
                o += 6;
                in += 8;
            }
            while (end - in >= 4) {
                const std::uint32_t g =
                    shifted[0][in[0]] | shifted[1][in[1]] | shifted[2][in[2]] | shifted[3][in[3]];
                if (g & kSkip) {
                    break;
                }
                putGroupWide(o, g);
                o += 3;
                in += 4;
            }
        }
        if (in == end) {
            break;
        }
        // One byte at a time: non-symbols are skipped and each symbol adds six bits until four
        // make a group.
        const std::uint8_t v = values[*in++];
        if (v == 0xFF) {
            continue;
        }
        group = (group << 6) | v;
        if (++symbols == 4) {
            putGroup(o, group);
            o += 3;
            group = 0;
            symbols = 0;
        }
    }
    // Symbols left at the end: three carry 18 bits, two bytes at shifts 10 and 2; two carry 12
    // bits, one byte at shift 4; a single symbol is under a byte and gives nothing. "TWE=" ends
    // with T, W, E pending and yields "Ma".
    if (symbols == 3) {
        o[0] = static_cast<char>(group >> 10);
        o[1] = static_cast<char>(group >> 2);
        o += 2;
    } else if (symbols == 2) {
        *o++ = static_cast<char>(group >> 4);
    }
    // Trims to the bytes written, which also drops a zero a final wide store left at o.
    out.resize(static_cast<std::size_t>(o - start));
    return out;
}

Digest md5Digest(std::string_view value) {
    Digest digest{};
    unsigned int length = 0;
    // Anything but success with exactly 16 bytes throws, so a returned Digest is always fully
    // written.
    if (EVP_Digest(value.data(), value.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
        length != digest.size()) {
        throw Error("MD5 is not available from the crypto library");
    }
    return digest;
}

Digest hmacMd5(std::string_view text, std::string_view key) {
    Digest digest{};
    unsigned int length = 0;
    // An empty key still needs a valid pointer for the one-shot call.
    static const unsigned char kNoKey = 0;
    const void* keyBytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
    const auto* textBytes = text.empty() ? &kNoKey : bytesOf(text);
    // The key length is narrowed to int, the type this HMAC call takes.
    if (HMAC(EVP_md5(), keyBytes, static_cast<int>(key.size()), textBytes, text.size(),
             digest.data(), &length) == nullptr ||
        length != digest.size()) {
        throw Error("HMAC-MD5 is not available from the crypto library");
    }
    return digest;
}

std::string digestBytes(const Digest& digest) {
    // The raw 16 bytes, not hex; bytesToHexLower gives the hex form.
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace lembrix::textutil
