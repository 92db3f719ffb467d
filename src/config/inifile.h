#pragma once

// A sectioned settings file edited in place: lines that are not changed are written back byte
// for byte (other sections, comments, blank lines, key order, line terminators), so that a file
// shared with other programs keeps everything they put in it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lembrix::config {

// The encoding of each line is its own: a line that is well-formed UTF-8 is UTF-8, any other is
// Windows-1252, as the Windows programs that share the file write it. The document's encoding is
// the one new and changed lines are written in: Windows-1252 once a line of the file is, UTF-8
// otherwise (and always with a byte-order mark).
enum class IniEncoding { Utf8, Windows1252 };

class IniDocument {
  public:
    // An empty UTF-8 document.
    IniDocument();

    [[nodiscard]] static IniDocument fromBytes(std::string_view bytes);
    [[nodiscard]] std::string toBytes() const;

    [[nodiscard]] IniEncoding encoding() const { return encoding_; }

    // The value of the first `key` in the first `section` (both compared without regard to ASCII
    // case), with surrounding blanks and tabs removed, as UTF-8 text; nullopt when absent.
    [[nodiscard]] std::optional<std::string> value(std::string_view section,
                                                   std::string_view key) const;

    // Replaces the value of that key in place, or adds the key after the section's last key, or
    // adds the section at the end of the document. `text` is valid UTF-8, representable in the
    // document's encoding and without line breaks (encodeIniText makes any text so).
    void setValue(std::string_view section, std::string_view key, std::string_view text);

    // Removes the first such key line; nothing happens when there is none.
    void removeKey(std::string_view section, std::string_view key);

  private:
    struct Line {
        std::string text;        // decoded content, UTF-8, without the terminator
        std::string raw;         // the original bytes including the terminator; empty if changed
        std::string terminator;  // "\r\n", "\n", "\r" or "" (last line without one)
    };
    struct Span {
        std::size_t header;  // index of the section's header line
        std::size_t end;     // one past its last line
    };

    [[nodiscard]] std::optional<Span> findSection(std::string_view section) const;
    [[nodiscard]] std::optional<std::size_t> findKey(const Span& span, std::string_view key) const;
    void insertLine(std::size_t at, std::string text);
    // The bytes of a new or changed line's text in the document's encoding.
    [[nodiscard]] std::string lineBytes(const std::string& text) const;

    std::vector<Line> lines_;
    IniEncoding encoding_ = IniEncoding::Utf8;
    bool byteOrderMark_ = false;
    std::string newline_;
};

// Decodes the UTF-8 sequence at `pos` strictly (no overlong forms, surrogates or values beyond
// U+10FFFF) and moves pos past it; nullopt, with pos unchanged, for an invalid sequence.
[[nodiscard]] std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& pos);
void appendUtf8(std::string& out, char32_t codePoint);

// Windows-1252 bytes to UTF-8 text (the five unassigned bytes map to the C1 controls, as
// Windows maps them), and back; toWindows1252 returns nullopt for a character it lacks.
[[nodiscard]] std::string windows1252ToUtf8(std::string_view bytes);
[[nodiscard]] std::optional<std::string> utf8ToWindows1252(std::string_view text);

}  // namespace lembrix::config
