/*
 * A reader walks the text once with a single cursor, at_. object() reads the top-level braces and
 * keeps the members whose values are strings. value() and container() recurse to check and discard
 * every other value, and only count how many were skipped. string() and escape() share an output
 * pointer, and null means check only, so skipped strings build nothing. Any syntax error, too deep
 * a value, too many members or trailing text makes the whole result nullopt; jsonStringMembers
 * turns away oversized text before reading starts.
 */
#include "smtp/jsonstrings.h"

#include <cstdint>

#include "textutil/text.h"

namespace lembrix::smtp {

namespace {

// One pass over the text; every read checks the end first, and nesting is bounded, so that no
// input can read past the text or exhaust the stack.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<std::vector<JsonMember>> object() {
        std::vector<JsonMember> members;
        skipBlanks();
        if (!take('{')) {
            return std::nullopt;
        }
        skipBlanks();
        if (!take('}')) {
            for (;;) {
                // Kept and skipped members count alike, and the check comes before each member: 64
                // members pass, and a 65th makes the whole object fail rather than being dropped.
                if (members.size() + skipped_ >= kMaxJsonMembers) {
                    return std::nullopt;
                }
                std::string name;
                if (!string(&name)) {
                    return std::nullopt;
                }
                skipBlanks();
                if (!take(':')) {
                    return std::nullopt;
                }
                skipBlanks();
                // A string value is kept. value(0) starts at depth 0 because the top-level object
                // itself does not count against kMaxJsonDepth.
                if (peek() == '"') {
                    std::string value;
                    if (!string(&value)) {
                        return std::nullopt;
                    }
                    members.push_back({std::move(name), std::move(value)});
                } else if (value(0)) {
                    ++skipped_;
                } else {
                    return std::nullopt;
                }
                skipBlanks();
                if (take('}')) {
                    break;
                }
                if (!take(',')) {
                    return std::nullopt;
                }
                skipBlanks();
            }
        }
        skipBlanks();
        // Any trailing bytes fail here, not only a second object: "{}x" fails too.
        if (at_ != text_.size()) {
            return std::nullopt;  // more than one object
        }
        return members;
    }

  private:
    // At the end this gives '\0', which matches no case in value(), so number() runs and fails on
    // empty input.
    [[nodiscard]] char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    [[nodiscard]] bool atEnd() const { return at_ >= text_.size(); }

    bool take(char c) {
        if (atEnd() || text_[at_] != c) {
            return false;
        }
        ++at_;
        return true;
    }

    void skipBlanks() {
        while (!atEnd() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                            text_[at_] == '\r')) {
            ++at_;
        }
    }

    // Four hexadecimal digits after "\u".
    bool hex4(std::uint32_t& unit) {
        // Checking the length first keeps the four reads in range. A bad digit returns false with
        // at_ already moved, and that false ends the whole read.
        if (text_.size() - at_ < 4) {
            return false;
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = textutil::hexDigitValue(text_[at_++]);
            if (digit < 0) {
                return false;
            }
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Below 0x80 gives one byte, below 0x800 two, below 0x10000 three, and anything higher four.
    // For example, U+00E9 gives 0xC3 0xA9.
    static void appendUtf8(std::string* out, std::uint32_t code) {
        if (out == nullptr) {
            return;
        }
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // The escape after a backslash; a "\u" surrogate pair is one code point.
    bool escape(std::string* out) {
        if (atEnd()) {
            return false;
        }
        const char c = text_[at_++];
        char plain = '\0';
        switch (c) {
            case '"':
            case '\\':
            case '/':
                plain = c;
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!hex4(unit)) {
                    return false;
                }
                constexpr std::uint32_t kReplacement = 0xFFFD;
                if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
                    const std::size_t pairAt = at_;
                    at_ += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low)) {
                        return false;
                    }
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        return true;
                    }
                    at_ = pairAt;  // the next escape stands on its own
                    appendUtf8(out, kReplacement);
                    return true;
                }
                appendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
                return true;
            }
            default:
                return false;
        }
        if (out != nullptr) {
            *out += plain;
        }
        return true;
    }

    // A string; its value goes to out unless out is null (a skipped value).
    bool string(std::string* out) {
        if (!take('"')) {
            return false;
        }
        while (!atEnd()) {
            const char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            // Only bytes below 0x20 are rejected. Bytes of 0x80 and above pass through unchanged;
            // the cast keeps them from reading as negative.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;  // a control character must be escaped
            }
            if (c == '\\') {
                if (!escape(out)) {
                    return false;
                }
            } else if (out != nullptr) {
                *out += c;
            }
        }
        // If the text ends before the closing quote, the string is unterminated.
        return false;
    }

    bool digits() {
        const std::size_t start = at_;
        while (!atEnd() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    // Follows JSON's number grammar: an optional minus, then a lone 0 or digits, then an optional
    // fraction and exponent that each need a digit. In "01", reading stops after the 0, and the
    // caller then fails on '1' where it expects ',' or '}'.
    bool number() {
        (void)take('-');
        if (take('0')) {
            // no leading zeros
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                (void)take('-');
            }
            if (!digits()) {
                return false;
            }
        }
        return true;
    }

    // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of reading past the text.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // Any value, checked and skipped; depth is the nesting of the value itself.
    bool value(int depth) {
        switch (peek()) {
            case '"':
                return string(nullptr);
            case '{':
                return container(depth, '}', true);
            case '[':
                return container(depth, ']', false);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    // An object (named members) or an array, after checking the depth.
    bool container(int depth, char close, bool named) {
        // Every level of nesting passes this check, so recursion stops 16 levels below the top
        // object whatever the input.
        if (depth >= kMaxJsonDepth) {
            return false;
        }
        // value() calls this only after peek() has seen the bracket, so skipping it without a
        // check is correct.
        ++at_;  // the opening bracket
        skipBlanks();
        if (take(close)) {
            return true;
        }
        for (;;) {
            if (named) {
                if (!string(nullptr)) {
                    return false;
                }
                skipBlanks();
                if (!take(':')) {
                    return false;
                }
                skipBlanks();
            }
            if (!value(depth + 1)) {
                return false;
            }
            skipBlanks();
            if (take(close)) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
            skipBlanks();
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    // Members with non-string values are counted here so that they still count toward
    // kMaxJsonMembers.
    std::size_t skipped_ = 0;  // top-level members of other values
};

}  // namespace

std::optional<std::vector<JsonMember>> jsonStringMembers(std::string_view text) {
    // Checked before a Reader is built, so text over 64 KiB is turned away without being read.
    if (text.size() > kMaxJsonText) {
        return std::nullopt;
    }
    return Reader(text).object();
}

// The result points into members and stays valid only while that vector is neither changed nor
// destroyed.
const std::string* findJsonMember(const std::vector<JsonMember>& members, std::string_view name) {
    for (const JsonMember& member : members) {
        if (member.name == name) {
            return &member.value;
        }
    }
    return nullptr;
}

}  // namespace lembrix::smtp
