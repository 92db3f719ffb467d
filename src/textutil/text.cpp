/*
 * Provides the text helpers of the mail path: cutting at delimiters, trimming, ASCII case-blind
 * comparison, mailbox entries of the form name <address>, and quote-aware lists. Most functions
 * take a string_view and return a new string; cutToken and cutTrimmedToken instead consume the
 * string they are given. trimmedView, which drops bytes below 33 at both ends, and findDelimiter,
 * which treats an empty delimiter as absent, are shared by many of them. mailboxEntry writes what
 * splitMailboxEntry reads back, and delimitedText writes the form addDelimitedList parses.
 */
#include "textutil/text.h"

#include <algorithm>
#include <istream>

namespace lembrix::textutil {

namespace {

// Only this byte counts for the stripSpaces functions; tabs and other control bytes are left to
// trim.
constexpr char kBlank = ' ';

// Bytes are compared as unsigned values: UTF-8 lead and trail bytes must never count as
// control characters.
bool isBelow33(char c) {
    return static_cast<unsigned char>(c) < 33;
}

char upperAscii(char c) {
    // ASCII letters only; every other byte passes unchanged.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t findDelimiter(std::string_view value, std::string_view delimiter) {
    // find would match an empty delimiter at 0; npos instead makes callers treat it as absent, so
    // textBefore returns all of value.
    return delimiter.empty() ? std::string_view::npos : value.find(delimiter);
}

std::string_view trimmedView(std::string_view value) {
    std::size_t first = 0;
    std::size_t last = value.size();
    // first < last in both loops makes an all-blank value empty.
    while (first < last && isBelow33(value[first])) {
        ++first;
    }
    while (last > first && isBelow33(value[last - 1])) {
        --last;
    }
    return value.substr(first, last - first);
}

}  // namespace

std::string textBefore(std::string_view value, std::string_view delimiter) {
    const std::size_t pos = findDelimiter(value, delimiter);
    // "a<b>" with "<" gives "a" here and "b>" from textAfter; without the delimiter both return
    // the whole value.
    return std::string(pos == std::string_view::npos ? value : value.substr(0, pos));
}

std::string textAfter(std::string_view value, std::string_view delimiter) {
    const std::size_t pos = findDelimiter(value, delimiter);
    return std::string(pos == std::string_view::npos ? value
                                                     : value.substr(pos + delimiter.size()));
}

std::string stripSpacesLeft(std::string_view value) {
    const std::size_t first = value.find_first_not_of(kBlank);
    // A value of spaces only gives an empty string.
    return first == std::string_view::npos ? std::string() : std::string(value.substr(first));
}

std::string stripSpacesRight(std::string_view value) {
    const std::size_t last = value.find_last_not_of(kBlank);
    return last == std::string_view::npos ? std::string() : std::string(value.substr(0, last + 1));
}

std::string stripSpaces(std::string_view value) {
    return stripSpacesRight(stripSpacesLeft(value));
}

std::string trim(std::string_view value) {
    return std::string(trimmedView(value));
}

std::string cutToken(std::string& value, std::string_view delimiter) {
    const std::size_t pos = findDelimiter(value, delimiter);
    // Example: value "to: a" with ":" gives token "to" and leaves " a"; without the delimiter the
    // whole value is moved out.
    if (pos == std::string::npos) {
        std::string token = std::move(value);
        // A moved-from string has no guaranteed content, so it is emptied explicitly.
        value.clear();
        return token;
    }
    std::string token = value.substr(0, pos);
    value.erase(0, pos + delimiter.size());
    return token;
}

std::string cutTrimmedToken(std::string& value, std::string_view delimiter) {
    // Both parts lose surrounding spaces: "to : a " with ":" gives "to" and leaves "a".
    std::string token = stripSpaces(cutToken(value, delimiter));
    value = stripSpaces(value);
    return token;
}

std::size_t findLineBreak(std::string_view value, std::string& terminator) {
    // "\r\n" and "\n\r" count as one two-byte break, "\r\r" as two single ones: "ab\r\ncd" returns
    // 2 with terminator "\r\n"; no break gives npos and an empty terminator.
    const std::size_t pos = value.find_first_of("\r\n");
    if (pos == std::string_view::npos) {
        terminator.clear();
        return pos;
    }
    const char found = value[pos];
    const char pair = found == '\r' ? '\n' : '\r';
    if (pos + 1 < value.size() && value[pos + 1] == pair) {
        terminator.assign({found, pair});
    } else {
        terminator.assign(1, found);
    }
    return pos;
}

std::size_t findLastBefore(std::string_view needle, std::string_view text, std::size_t limit) {
    // The needle must end within the first min(limit, size) bytes: "ab" in "abxab" with limit 4
    // gives 0.
    const std::size_t end = std::min(limit, text.size());
    if (needle.size() > end) {
        return std::string_view::npos;
    }
    return text.substr(0, end).rfind(needle);
}

int findItemStartingWith(std::string_view prefix, const StringList& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The first match wins; -1 when none starts with prefix.
        if (startsWithNoCase(list[i], prefix)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string asciiUpper(std::string_view value) {
    std::string result(value);
    std::transform(result.begin(), result.end(), result.begin(), upperAscii);
    return result;
}

std::string asciiLower(std::string_view value) {
    std::string result(value);
    std::transform(result.begin(), result.end(), result.begin(), lowerAscii);
    return result;
}

bool startsWithNoCase(std::string_view value, std::string_view prefix) {
    // The length check comes first so std::equal never reads past value.
    return value.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), value.begin(),
                      [](char a, char b) { return upperAscii(a) == upperAscii(b); });
}

std::string extractMailAddress(std::string_view value) {
    // An entry ending in "<address>" is read as the mail component writes it: the name before
    // that last pair may hold "<" and ">" of its own.
    const std::string_view t = trimmedView(value);
    if (!t.empty() && t.back() == '>' && t.find('<') != std::string_view::npos) {
        return splitMailboxEntry(t).address;
    }
    // Otherwise the text between the first "<" and the next ">", trimmed; with neither, the whole
    // value is kept, so "a@b" gives "a@b".
    return trim(textBefore(textAfter(value, "<"), ">"));
}

std::string extractMailDisplayName(std::string_view value) {
    const std::string_view s = trimmedView(value);
    std::string_view name;
    // The first rule that matches wins: quoted text, then text before "<", then a parenthesized
    // comment, so "a@b (Ana)" gives "Ana"; an unclosed quote or parenthesis takes the rest, and
    // none of them gives an empty name.
    if (const std::size_t open = s.find('"'); open != std::string_view::npos) {
        const std::size_t close = s.find('"', open + 1);
        name = s.substr(open + 1, close == std::string_view::npos ? close : close - open - 1);
    } else if (const std::size_t angle = s.find('<'); angle != std::string_view::npos) {
        name = s.substr(0, angle);
    } else if (const std::size_t paren = s.find('('); paren != std::string_view::npos) {
        const std::size_t close = s.find(')', paren + 1);
        name = s.substr(paren + 1, close == std::string_view::npos ? close : close - paren - 1);
    }
    return trim(name);
}

MailboxEntry splitMailboxEntry(std::string_view entry) {
    const std::string_view t = trimmedView(entry);
    if (!t.empty() && t.back() == '>') {
        // The last "<" is used so a name holding its own "<" does not cut the entry: '"A <x>"
        // <a@b>' gives address "a@b"; the length drops the final ">".
        if (const std::size_t open = t.rfind('<'); open != std::string_view::npos) {
            MailboxEntry parts;
            parts.address = trim(t.substr(open + 1, t.size() - open - 2));
            const std::string_view name = trimmedView(t.substr(0, open));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                const std::string_view inner = name.substr(1, name.size() - 2);
                for (std::size_t i = 0; i < inner.size(); ++i) {
                    // A backslash makes the next character plain and is removed; a final lone
                    // backslash is kept.
                    if (inner[i] == '\\' && i + 1 < inner.size()) {
                        ++i;
                    }
                    parts.name += inner[i];
                }
            } else {
                parts.name = name;
            }
            return parts;
        }
    }
    return {{}, std::string(t)};
}

std::string mailboxEntry(std::string_view name, std::string_view address) {
    // A name is always quoted, special characters or not: ("Ana", "a@b") gives "\"Ana\" <a@b>".
    if (name.empty()) {
        return std::string(address);
    }
    std::string entry = quotedString(name);
    entry += " <";
    entry += address;
    entry += '>';
    return entry;
}

std::string printableText(std::string_view value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes and DEL show as \x with two upper-case hex digits; bytes 128-255 pass
        // unchanged, so UTF-8 text stays as it is.
        if (byte < 32 || byte == 127) {
            shown += "\\x";
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string quotedString(std::string_view value) {
    std::string result = "\"";
    result.reserve(value.size() + 2);
    for (const char c : value) {
        // Backslash-escaping: a"b becomes "a\"b".
        if (c == '"' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    return result + '"';
}

std::string quoteText(std::string_view value, char quote) {
    std::string result;
    result.reserve(value.size() + 2);
    result.push_back(quote);
    for (const char c : value) {
        result.push_back(c);
        // Doubling instead of a backslash: quoteText("a'b", '\'') gives 'a''b', the form
        // addDelimitedList reads.
        if (c == quote) {
            result.push_back(c);
        }
    }
    result.push_back(quote);
    return result;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string bytesToHexLower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string result(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        result[2 * i] = kDigits[b >> 4];
        result[2 * i + 1] = kDigits[b & 0x0F];
    }
    return result;
}

std::string intToBitText(std::uint64_t value, int digits) {
    std::string bits;
    // Lowest bit first, then reversed; 0 gives "0"; digits pads with leading zeros but never cuts:
    // (5, 4) gives "0101", (5, 2) gives "101".
    do {
        bits.push_back(static_cast<char>('0' + (value & 1U)));
        value >>= 1U;
    } while (value != 0);
    if (digits > 0 && bits.size() < static_cast<std::size_t>(digits)) {
        bits.resize(static_cast<std::size_t>(digits), '0');
    }
    std::reverse(bits.begin(), bits.end());
    return bits;
}

std::uint64_t bitTextToInt(std::string_view value) {
    std::uint64_t result = 0;
    for (const char c : value) {
        // Reading stops at the first other character: "101x1" gives 5, empty text 0.
        if (c != '0' && c != '1') {
            break;
        }
        result = result * 2 + static_cast<std::uint64_t>(c - '0');
    }
    return result;
}

std::string readBytesFromStream(std::istream& stream, std::size_t count) {
    std::string result(count, '\0');
    stream.read(result.data(), static_cast<std::streamsize>(count));
    // gcount is smaller when the stream ends first, so the result can be shorter than count.
    result.resize(static_cast<std::size_t>(stream.gcount()));
    return result;
}

char pickListDelimiter(std::string_view text, std::string_view delimiters) {
    if (delimiters.empty()) {
        delimiters = ";,|";
    }
    // The order of delimiters decides, not the position in text: "a,b;c" gives ';'; when none
    // occurs the blank is returned, which callers take as no delimiter.
    for (const char d : delimiters) {
        if (text.find(d) != std::string_view::npos) {
            return d;
        }
    }
    return kBlank;
}

int addDelimitedList(std::string_view text, char delimiter, StringList& list, char quoteChar) {
    int added = 0;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    while (pos < n) {
        std::string item;
        // A quoted item ends at its closing quote or the end of text; a doubled quote character
        // inside stands for one.
        if (text[pos] == quoteChar) {
            ++pos;
            while (pos < n) {
                if (text[pos] == quoteChar) {
                    if (pos + 1 < n && text[pos + 1] == quoteChar) {
                        item.push_back(quoteChar);
                        pos += 2;
                        continue;
                    }
                    ++pos;  // the closing quote
                    break;
                }
                item.push_back(text[pos++]);
            }
        } else {
            // npos from find becomes n, so an unquoted last item runs to the end.
            const std::size_t end = std::min(text.find(delimiter, pos), n);
            item.assign(text.substr(pos, end - pos));
            pos = end;
        }
        list.push_back(std::move(item));
        ++added;
        // Text after a closing quote that is not a delimiter starts the next item directly.
        if (pos < n && text[pos] == delimiter) {
            ++pos;
            // A trailing delimiter adds an empty item: 'a,"b,c",' gives "a", "b,c" and "",
            // returning 3; empty text adds nothing and returns 0.
            if (pos == n) {
                list.emplace_back();
                ++added;
            }
        }
    }
    return added;
}

namespace {

// Pieces of text separated by any of `delimiters` that occurs outside double quotes; trimmed,
// empty ones skipped, a piece that is one quoted text unquoted.
StringList splitOutsideQuotes(std::string_view text, std::string_view delimiters) {
    StringList pieces;
    const auto addPiece = [&pieces](std::string_view raw) {
        const std::string_view piece = trimmedView(raw);
        if (piece.empty()) {
            return;
        }
        // One quoted text as a whole: its closing quote is the last character.
        if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') {
            std::string inner;
            bool whole = true;
            for (std::size_t i = 1; i + 1 < piece.size(); ++i) {
                if (piece[i] == '"') {
                    // The pair test excludes the closing quote; a lone inner quote means the piece
                    // is not one quoted text and it is kept raw, as '"a" "b"' is.
                    if (i + 2 < piece.size() && piece[i + 1] == '"') {
                        ++i;
                    } else {
                        whole = false;
                        break;
                    }
                }
                inner += piece[i];
            }
            if (whole) {
                pieces.push_back(std::move(inner));
                return;
            }
        }
        pieces.emplace_back(piece);
    };
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // A delimiter inside double quotes does not split.
            quoted = !quoted;
        } else if (quoted && c == '\\') {
            ++i;  // a quoted-pair: the next character is plain text
        } else if (!quoted && delimiters.find(c) != std::string_view::npos) {
            addPiece(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece; after a trailing delimiter it is empty and skipped.
    addPiece(text.substr(std::min(start, text.size())));
    return pieces;
}

}  // namespace

StringList splitAddressList(std::string_view text) {
    // The delimiter is chosen among those outside quotes, so that a name such as "Silva, Ana"
    // does not make "," the delimiter of a list separated by ";".
    std::string outside;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (quoted && text[i] == '\\') {
            ++i;
        } else if (!quoted) {
            outside += text[i];
        }
    }
    // The blank means no delimiter occurs outside quotes; the empty delimiter set then keeps the
    // whole text as one piece. 'a@b | "X; Y" <c@d>' has only "|" outside quotes and splits there.
    const char delimiter = pickListDelimiter(outside, ";,|");
    return splitOutsideQuotes(
        text, delimiter == kBlank ? std::string_view() : std::string_view(&delimiter, 1));
}

StringList splitAddressListAtEveryDelimiter(std::string_view text) {
    // Each of ";", "," and "|" outside quotes splits: "a@b; c@d, e@f" gives three pieces.
    return splitOutsideQuotes(text, ";,|");
}

std::string delimitedText(const StringList& list, char delimiter, char quoteChar) {
    if (list.size() == 1 && list.front().empty()) {
        // A single empty item becomes two quote characters so it differs from an empty list, which
        // gives "".
        return std::string(2, quoteChar);
    }
    std::string result;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            result.push_back(delimiter);
        }
        const std::string& item = list[i];
        const bool needsQuotes =
            item.find(delimiter) != std::string::npos || item.find(quoteChar) != std::string::npos;
        result += needsQuotes ? quoteText(item, quoteChar) : item;
    }
    return result;
}

}  // namespace lembrix::textutil
