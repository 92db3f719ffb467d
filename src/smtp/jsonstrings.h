#pragma once

// The string members at the top level of one JSON object (RFC 8259), read from text a server
// sent: an OAuth error challenge is the only JSON the mail stack reads, and only its strings are
// wanted. Strict and bounded, so that hostile text costs little and proves nothing: the whole
// text must be one object (blanks around it allowed), a nested value is checked and skipped up
// to a depth, and too long a text, too deep a value or too many members make it no object.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lembrix::smtp {

struct JsonMember {
    std::string name;
    std::string value;  // the string's bytes, escapes resolved (\u as UTF-8)

    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Bounds of the reader.
inline constexpr std::size_t kMaxJsonText = 64 * 1024;
inline constexpr int kMaxJsonDepth = 16;            // nesting below the top-level object
inline constexpr std::size_t kMaxJsonMembers = 64;  // at the top level, of any value

// The top-level members whose values are strings, in the order written (a name given twice
// appears twice); members of any other value are left out. Nothing when text is not one JSON
// object within the bounds. A "\u" escape of a lone surrogate gives U+FFFD.
[[nodiscard]] std::optional<std::vector<JsonMember>> jsonStringMembers(std::string_view text);

// The value of the first member called name, or nullptr.
[[nodiscard]] const std::string* findJsonMember(const std::vector<JsonMember>& members,
                                                std::string_view name);

}  // namespace lembrix::smtp
