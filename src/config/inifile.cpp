#include "config/inifile.h"

#include <array>
#include <cstdint>

namespace lembrix::config {

namespace {

// Code points of the bytes 0x80..0x9F in Windows-1252; the unassigned ones map to themselves.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + extra >= s.size()) {
        return std::nullopt;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    pos += extra + 1;
    return cp;
}

namespace {

bool isValidUtf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (!decodeUtf8(s, pos)) {
            return false;
        }
    }
    return true;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// The section name of a "[name]" line, or nullopt for any other line.
std::optional<std::string_view> sectionName(std::string_view line) {
    const auto t = trimBlanks(line);
    if (t.empty() || t.front() != '[') {
        return std::nullopt;
    }
    const auto close = t.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return trimBlanks(t.substr(1, close - 1));
}

bool isComment(std::string_view line) {
    const auto t = trimBlanks(line);
    return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// Splits a "key=value" line; nullopt for comments and lines without "=".
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view line) {
    if (isComment(line) || sectionName(line)) {
        return std::nullopt;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{trimBlanks(line.substr(0, eq)), trimBlanks(line.substr(eq + 1))};
}

}  // namespace

std::string windows1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b <= 0x9F) {
            appendUtf8(out, kCp1252High[b - 0x80]);
        } else {
            appendUtf8(out, b);
        }
    }
    return out;
}

std::optional<std::string> utf8ToWindows1252(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto cp = decodeUtf8(text, pos);
        if (!cp) {
            return std::nullopt;
        }
        if (*cp < 0x80 || (*cp >= 0xA0 && *cp <= 0xFF)) {
            out += static_cast<char>(*cp);
            continue;
        }
        bool found = false;
        for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
            if (kCp1252High[i] == *cp) {
                out += static_cast<char>(0x80 + i);
                found = true;
                break;
            }
        }
        if (!found) {
            return std::nullopt;
        }
    }
    return out;
}

// The line end of a new file, as the platform's own programs write it.
#ifdef _WIN32
constexpr std::string_view kPlatformNewline = "\r\n";
#else
constexpr std::string_view kPlatformNewline = "\n";
#endif

// Strings are built from their pieces here rather than assigned from or prefixed with a
// literal: GCC 12 at -O3 reports a false -Wrestrict on those (its bug 105651).
IniDocument::IniDocument() : newline_(kPlatformNewline) {}

IniDocument IniDocument::fromBytes(std::string_view bytes) {
    IniDocument doc;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (bytes.starts_with(kBom)) {
        doc.byteOrderMark_ = true;
        bytes.remove_prefix(kBom.size());
    }
    bool newlineSeen = false;
    bool windows1252Seen = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // A line ends in CR LF, LF or a lone CR (as old Mac editors write it).
        const auto end = bytes.find_first_of("\r\n", pos);
        Line line;
        std::string_view content;
        if (end == std::string_view::npos) {
            content = bytes.substr(pos);
            pos = bytes.size();
        } else {
            content = bytes.substr(pos, end - pos);
            if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') {
                line.terminator = "\r\n";
            } else {
                line.terminator = std::string(1, bytes[end]);
            }
            pos = end + line.terminator.size();
            if (!newlineSeen) {
                doc.newline_ = line.terminator;
                newlineSeen = true;
            }
        }
        line.raw = std::string(content) + line.terminator;
        // Each line has its own encoding: other programs may write one line in Windows-1252
        // into a file whose other lines are UTF-8, and neither must spoil the other.
        if (isValidUtf8(content)) {
            line.text = std::string(content);
        } else {
            line.text = windows1252ToUtf8(content);
            windows1252Seen = true;
        }
        doc.lines_.push_back(std::move(line));
    }
    doc.encoding_ =
        windows1252Seen && !doc.byteOrderMark_ ? IniEncoding::Windows1252 : IniEncoding::Utf8;
    return doc;
}

std::string IniDocument::lineBytes(const std::string& text) const {
    if (encoding_ == IniEncoding::Windows1252) {
        // Bytes that would read as UTF-8 are written as UTF-8 instead, so that the line reads
        // back as this text whichever way it is taken.
        auto bytes = utf8ToWindows1252(text);
        if (bytes && (!isValidUtf8(*bytes) || *bytes == text)) {
            return *std::move(bytes);
        }
    }
    return text;
}

std::string IniDocument::toBytes() const {
    std::string out = byteOrderMark_ ? "\xEF\xBB\xBF" : "";
    for (const auto& line : lines_) {
        out += line.raw.empty() ? lineBytes(line.text) + line.terminator : line.raw;
    }
    return out;
}

std::optional<IniDocument::Span> IniDocument::findSection(std::string_view section) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const auto name = sectionName(lines_[i].text);
        if (name && equalsNoCase(*name, section)) {
            std::size_t end = i + 1;
            while (end < lines_.size() && !sectionName(lines_[end].text)) {
                ++end;
            }
            return Span{i, end};
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> IniDocument::findKey(const Span& span, std::string_view key) const {
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        const auto kv = keyValue(lines_[i].text);
        if (kv && equalsNoCase(kv->first, key)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
    const auto span = findSection(section);
    if (!span) {
        return std::nullopt;
    }
    const auto index = findKey(*span, key);
    if (!index) {
        return std::nullopt;
    }
    return std::string(keyValue(lines_[*index].text)->second);
}

void IniDocument::insertLine(std::size_t at, std::string text) {
    // The line before the new one may be the last of the file without a terminator.
    if (at > 0 && lines_[at - 1].terminator.empty()) {
        lines_[at - 1].terminator = newline_;
        if (!lines_[at - 1].raw.empty()) {
            lines_[at - 1].raw += newline_;
        }
    }
    // An empty line after one ending in a lone CR ends the same way: its LF would otherwise
    // join that CR into one CR LF, and the empty line would vanish.
    const bool afterLoneCr = text.empty() && at > 0 && lines_[at - 1].terminator == "\r";
    std::string terminator = afterLoneCr ? std::string(1, '\r') : newline_;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                  Line{std::move(text), std::string{}, std::move(terminator)});
}

void IniDocument::setValue(std::string_view section, std::string_view key, std::string_view text) {
    std::string line = std::string(key) + "=" + std::string(text);
    auto span = findSection(section);
    if (!span) {
        if (!lines_.empty() && !trimBlanks(lines_.back().text).empty()) {
            insertLine(lines_.size(), std::string{});
        }
        insertLine(lines_.size(), std::string(1, '[').append(section).append("]"));
        insertLine(lines_.size(), std::move(line));
        return;
    }
    if (const auto index = findKey(*span, key)) {
        auto& existing = lines_[*index];
        // Keep the key as the file spells it.
        const auto eq = existing.text.find('=');
        std::string keyPart = existing.text.substr(0, eq);
        existing.text = std::string(trimBlanks(keyPart)) + "=" + std::string(text);
        existing.raw.clear();
        return;
    }
    std::size_t at = span->header + 1;
    for (std::size_t i = span->header + 1; i < span->end; ++i) {
        if (keyValue(lines_[i].text)) {
            at = i + 1;
        }
    }
    insertLine(at, std::move(line));
}

void IniDocument::removeKey(std::string_view section, std::string_view key) {
    const auto span = findSection(section);
    if (!span) {
        return;
    }
    if (const auto index = findKey(*span, key)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*index));
    }
}

}  // namespace lembrix::config
