#pragma once

// JSON texts for the expectations handed to the Python readers of composed messages.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace lembrix::testsupport {

// A JSON string: quote and backslash escaped, control characters as \u00XX; other bytes as
// they are (UTF-8).
inline std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A JSON array of strings, or of JSON values already written when quote is false.
inline std::string jsonList(const std::vector<std::string>& items, bool quote = true) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i > 0 ? ", " : "") + (quote ? jsonString(items[i]) : items[i]);
    }
    return out + "]";
}

}  // namespace lembrix::testsupport
