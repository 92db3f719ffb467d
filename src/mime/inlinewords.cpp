#include "mime/inlinewords.h"

#include <algorithm>

#include "textutil/codecs.h"
#include "textutil/text.h"

namespace lembrix::mime {
namespace {

// A word is cut after a blank once its chunk is longer than this.
constexpr std::size_t kChunkLength = 32;
// An encoded word is at most 75 characters long, "=?", charset, "?Q?" and "?=" included.
constexpr std::size_t kLongestWord = 75;
// A run of text without blanks longer than this could not be folded under the 998-octet line
// limit together with its field name; such a text goes out as encoded words, which are cut.
constexpr std::size_t kLongestBareRun = 900;

bool outsidePrintableAscii(unsigned char c) {
    return c < 32 || c > 126;
}

std::size_t longestRunWithoutBlank(std::string_view text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char c : text) {
        run = c == ' ' ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// The Q text of a piece of the program's text: its bytes in `target`, escaped, with each
// blank byte written as "_".
std::string qText(std::string_view text, CharsetCode source, CharsetCode target) {
    std::string escaped =
        textutil::qWordEscape(recodeText(textToCharset(text, source, '?'), source, target));
    std::replace(escaped.begin(), escaped.end(), ' ', '_');
    return escaped;
}

}  // namespace

bool needsInlineCoding(std::string_view bytes) {
    const textutil::ByteSet& specials = textutil::qWordSpecials();
    for (const char c : bytes) {
        if (c != '_' && specials.test(static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

std::string encodeInlineWords(std::string_view text, CharsetCode source, CharsetCode target) {
    const std::string name = mimeCharsetName(target);
    const std::string opening = "=?" + name + "?Q?";
    // Room for the Q text of one word; every charset name leaves plenty.
    const std::size_t frame = opening.size() + 2;
    const std::size_t room = frame + 12 < kLongestWord ? kLongestWord - frame : 12;

    // The text is taken a character at a time, so that no word ends inside one. A chunk's
    // length is the sum of its characters' Q texts; the word itself is converted as a whole, so
    // that a charset with shift states starts and ends each word in its initial state.
    std::string result;
    std::size_t chunkStart = 0;
    std::size_t chunkLength = 0;
    const auto wordOf = [&](std::size_t end) {
        return opening + qText(text.substr(chunkStart, end - chunkStart), source, target) + "?=";
    };
    // Writes the word of [chunkStart, end) and returns where it ended: before end when the
    // charset makes the whole longer than its characters were measured (a replacement for a
    // run, an escape sequence), so that fewer characters go in and the rest is measured again.
    const auto emit = [&](std::size_t end) {
        std::string word = wordOf(end);
        while (word.size() > kLongestWord) {
            std::size_t shorter = end - 1;
            while (shorter > chunkStart &&
                   (static_cast<unsigned char>(text[shorter]) & 0xC0) == 0x80) {
                --shorter;
            }
            if (shorter == chunkStart) {
                break;  // a single character is never cut
            }
            end = shorter;
            word = wordOf(end);
        }
        if (!result.empty()) {
            result += ' ';
        }
        result += word;
        chunkStart = end;
        chunkLength = 0;
        return end;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = utf8CharacterLength(text.substr(pos));
        const bool blank = text[pos] == ' ';
        // Even a blank is measured: in a multi-byte charset it is more than one "_".
        const std::size_t q = qText(text.substr(pos, length), source, target).size();
        if (chunkLength > 0 && chunkLength + q > room) {
            if (const std::size_t end = emit(pos); end != pos) {
                pos = end;
                continue;
            }
        }
        pos += length;
        chunkLength += q;
        if (blank && chunkLength > kChunkLength) {
            pos = emit(pos);
        }
    }
    while (pos > chunkStart) {
        emit(pos);
    }
    return result;
}

std::string inlineCodeText(std::string_view text, CharsetCode source, CharsetCode target) {
    // A reader drops the blanks that open a field body: leading blanks survive only inside
    // encoded words.
    if (text.starts_with(' ')) {
        return encodeInlineWords(text, source, target);
    }
    return inlineCodeInQuotes(text, source, target);
}

std::string inlineCodeInQuotes(std::string_view text, CharsetCode source, CharsetCode target) {
    // The text's own bytes are looked at too: a 7-bit charset such as UTF-7 writes accented
    // letters, control characters and specials such as '"' as plain ASCII, but the text
    // returned is the original.
    if (needsInlineCoding(textToCharset(text, source, '?')) || needsInlineCoding(text) ||
        std::any_of(text.begin(), text.end(),
                    [](char c) { return outsidePrintableAscii(static_cast<unsigned char>(c)); }) ||
        longestRunWithoutBlank(text) > kLongestBareRun) {
        return encodeInlineWords(text, source, target);
    }
    return std::string(text);
}

std::string inlineCodeName(std::string_view name, CharsetCode source, CharsetCode target) {
    // Encoded words are never put inside quotes, where a reader takes them literally; and a
    // name holding "=?" is encoded too, so that no reader decodes a part of it.
    const std::string bytes = textToCharset(name, source, '?');
    const auto unprintable = [](std::string_view s) {
        return std::any_of(s.begin(), s.end(), [](char c) {
            return outsidePrintableAscii(static_cast<unsigned char>(c));
        });
    };
    if (unprintable(name) || unprintable(bytes) || name.find("=?") != std::string_view::npos) {
        return encodeInlineWords(name, source, target);
    }
    // The length that counts is the quoted form's: escaping doubles every quote and backslash.
    std::string quoted = textutil::quotedString(name);
    if (longestRunWithoutBlank(quoted) > kLongestBareRun) {
        return encodeInlineWords(name, source, target);
    }
    return quoted;
}

std::string inlineCodeAddress(std::string_view text, CharsetCode source, CharsetCode target) {
    const textutil::MailboxEntry entry = textutil::splitMailboxEntry(text);
    if (entry.name.empty()) {
        return entry.address;
    }
    return inlineCodeName(entry.name, source, target) + " <" + entry.address + ">";
}

}  // namespace lembrix::mime
