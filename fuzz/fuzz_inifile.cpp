// The settings file. Input: one byte choosing a key of section LEMBRIX, two bytes giving the
// length of the new value (little-endian), the value (its bytes outside well-formed UTF-8 read
// as "?"), then the file's bytes. The file is loaded, the value written as a save writes it,
// and the document saved. The bytes outside LEMBRIX must be unchanged, the value must read
// back, every other value must read as before, and a load of the saved bytes must save the
// same bytes again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/inifile.h"
#include "config/settings.h"
#include "fuzzcheck.h"

using namespace lembrix;
using lembrix::fuzz::check;

namespace {

constexpr std::string_view kSection = "LEMBRIX";
constexpr std::array<std::string_view, 14> kKeys = {
    "HOST",       "PORTA",        "BANCO", "USUARIOBANCO", "USUARIO", "EMPRESA", "HOSTEMAIL",
    "PORTAEMAIL", "USUARIOEMAIL", "SSL",   "TLS",          "ASSUNTO", "TITULO",  "RODAPE",
};

std::string_view trimBlanks(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The file format as an outsider reads it: a line ends at LF, CR LF or a CR alone (as files
// of old Mac programs have it); a line whose blank-trimmed text starts with "[" and holds "]"
// opens the section named between them.
struct RawLine {
    std::string_view bytes;  // with its terminator
    std::string_view text;   // without
};

std::vector<RawLine> rawLines(std::string_view file) {
    std::vector<RawLine> lines;
    std::size_t pos = 0;
    while (pos < file.size()) {
        std::size_t stop = file.find_first_of("\r\n", pos);
        std::size_t end = file.size();
        if (stop == std::string_view::npos) {
            stop = file.size();
        } else {
            end = file.compare(stop, 2, "\r\n") == 0 ? stop + 2 : stop + 1;
        }
        lines.push_back({file.substr(pos, end - pos), file.substr(pos, stop - pos)});
        pos = end;
    }
    return lines;
}

std::optional<std::string_view> sectionOf(std::string_view text) {
    const std::string_view t = trimBlanks(text);
    if (t.empty() || t.front() != '[' || t.find(']') == std::string_view::npos) {
        return std::nullopt;
    }
    return trimBlanks(t.substr(1, t.find(']') - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::string_view key = kKeys[input.byte() % kKeys.size()];
    const std::size_t length = input.byte() | (std::size_t{input.byte()} << 8);
    const std::string_view rest = input.rest();
    const std::string text = fuzz::wellFormedUtf8(rest.substr(0, length));
    const std::string_view file = rest.substr(std::min(length, rest.size()));

    const config::IniDocument original = config::IniDocument::fromBytes(file);
    config::IniDocument doc = config::IniDocument::fromBytes(file);
    doc.setValue(kSection, key, config::encodeIniText(text, doc.encoding()));
    const std::string saved = doc.toBytes();
    const config::IniDocument reloaded = config::IniDocument::fromBytes(saved);

    const auto readBack = reloaded.value(kSection, key);
    check(readBack.has_value() && config::decodeIniText(*readBack) == text, "the value reads back",
          text);
    check(reloaded.toBytes() == saved, "a load of the saved file saves the same bytes", saved);

    // The bytes before section LEMBRIX and from the section after it on stay as they were.
    const std::string_view bom = file.starts_with("\xEF\xBB\xBF") ? file.substr(0, 3) : "";
    const std::vector<RawLine> lines = rawLines(file.substr(bom.size()));
    std::size_t header = lines.size();
    for (std::size_t i = 0; i < lines.size() && header == lines.size(); ++i) {
        const auto name = sectionOf(lines[i].text);
        if (name && equalsNoCase(*name, kSection)) {
            header = i;
        }
    }
    std::string before(bom);
    for (std::size_t i = 0; i < header; ++i) {
        before += lines[i].bytes;
    }
    check(std::string_view(saved).starts_with(before), "the bytes before LEMBRIX are unchanged",
          saved);
    if (header < lines.size()) {
        std::size_t next = header + 1;
        while (next < lines.size() && !sectionOf(lines[next].text)) {
            ++next;
        }
        std::string after;
        for (std::size_t i = next; i < lines.size(); ++i) {
            after += lines[i].bytes;
        }
        check(std::string_view(saved).ends_with(after), "the bytes after LEMBRIX are unchanged",
              saved);
    }

    // Every other value reads as it did, as long as the file is still read in its encoding.
    if (reloaded.encoding() != original.encoding()) {
        return 0;
    }
    std::string_view section;
    std::size_t compared = 0;
    for (const RawLine& line : lines) {
        if (const auto name = sectionOf(line.text)) {
            section = *name;
            continue;
        }
        const std::size_t eq = line.text.find('=');
        if (section.empty() || eq == std::string_view::npos || ++compared > 64) {
            continue;
        }
        const std::string_view name = trimBlanks(line.text.substr(0, eq));
        if (equalsNoCase(section, kSection) && equalsNoCase(name, key)) {
            continue;
        }
        // Names in the file's own bytes: only ASCII ones are looked up, as the encodings agree.
        bool ascii = true;
        for (const char c : std::string(section) + std::string(name)) {
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        }
        if (ascii) {
            check(reloaded.value(section, name) == original.value(section, name),
                  "every other value reads as before", line.text);
        }
    }
    return 0;
}
