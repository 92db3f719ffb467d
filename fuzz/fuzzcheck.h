#pragma once

// What every fuzz target shares: a reader that cuts the input into the target's fields, the
// check that turns a broken invariant into a finding (an abort, which libFuzzer and the replay
// driver both report), and small independent checkers of the texts the mail stack promises.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lembrix::fuzz {

// Prints what broke and aborts; `detail` is shown escaped, so that binary bytes stay readable.
[[noreturn]] inline void fail(const char* invariant, std::string_view detail) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n  ", invariant);
    for (const char c : detail.substr(0, 4096)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            std::fputc(byte, stderr);
        } else {
            std::fprintf(stderr, "\\x%02X", byte);
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

inline void check(bool holds, const char* invariant, std::string_view detail = {}) {
    if (!holds) {
        fail(invariant, detail);
    }
}

// Takes the input apart front to back; past its end every read gives zero or "".
class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    [[nodiscard]] std::uint8_t byte() {
        if (rest_.empty()) {
            return 0;
        }
        const auto value = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return value;
    }
    // The bytes before the next `separator` (which is dropped), or all that is left.
    [[nodiscard]] std::string field(char separator = '\0') {
        const std::size_t at = rest_.find(separator);
        std::string value(rest_.substr(0, at));
        rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
        return value;
    }
    [[nodiscard]] std::string_view rest() const { return rest_; }
    [[nodiscard]] bool empty() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
[[nodiscard]] inline bool isWellFormedUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The text with every byte outside well-formed UTF-8 replaced by "?".
[[nodiscard]] inline std::string wellFormedUtf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t length = 1;
        for (std::size_t candidate = 4; candidate >= 1; --candidate) {
            if (i + candidate <= bytes.size() && isWellFormedUtf8(bytes.substr(i, candidate))) {
                length = candidate;
                break;
            }
        }
        if (isWellFormedUtf8(bytes.substr(i, length))) {
            out += bytes.substr(i, length);
        } else {
            out += '?';
        }
        i += length;
    }
    return out;
}

[[nodiscard]] inline int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Undoes "=XX" escapes; with qWord also "_" for a blank. nullopt for a broken escape.
[[nodiscard]] inline std::optional<std::string> unescapeHex(std::string_view value, bool qWord) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '=') {
            if (i + 2 >= value.size()) {
                return std::nullopt;
            }
            const int high = hexValue(value[i + 1]);
            const int low = hexValue(value[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (qWord && value[i] == '_') {
            out += ' ';
        } else {
            out += value[i];
        }
    }
    return out;
}

// The bytes of each word of a run of "=?charset?Q?...?=" words separated by single blanks, in
// the charset each names (which must be `charset`); nullopt when the text is not such a run.
[[nodiscard]] inline std::optional<std::vector<std::string>> decodeQWords(
    std::string_view text, std::string_view charset) {
    std::vector<std::string> words;
    const std::string prefix = "=?" + std::string(charset) + "?Q?";
    while (!text.empty()) {
        const std::size_t blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
        if (word.size() < prefix.size() + 2 || !word.starts_with(prefix) || !word.ends_with("?=")) {
            return std::nullopt;
        }
        const auto decoded =
            unescapeHex(word.substr(prefix.size(), word.size() - prefix.size() - 2), true);
        if (!decoded) {
            return std::nullopt;
        }
        words.push_back(*decoded);
    }
    return words;
}

}  // namespace lembrix::fuzz
