// Charsets and encoded words. Input: the code of one charset, the code of another (each byte
// taken modulo the 108 codes), then the bytes. Any pair recodes without fault; text out of any
// charset is well-formed UTF-8; a header text comes out as printable ASCII, and its encoded
// words decode back to it, each on its own.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "mime/charset.h"
#include "mime/inlinewords.h"

using namespace lembrix;
using lembrix::fuzz::check;
using mime::CharsetCode;

namespace {

// Charsets that hold every character, so that a text survives the trip through them.
bool holdsEveryCharacter(CharsetCode code) {
    switch (code) {
        case CharsetCode::UTF_8:
        case CharsetCode::UTF_7:
        case CharsetCode::UTF_16:
        case CharsetCode::UTF_16LE:
        case CharsetCode::UTF_32:
        case CharsetCode::UTF_32LE:
            return true;
        default:
            return false;
    }
}

// RFC 2047: an encoded word is at most 75 characters long.
constexpr std::size_t kMaxEncodedWord = 75;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const auto from = static_cast<CharsetCode>(input.byte() % mime::kCharsetCount);
    const auto to = static_cast<CharsetCode>(input.byte() % mime::kCharsetCount);
    const std::string bytes(input.rest());

    const std::string recoded = mime::recodeText(bytes, from, to);
    if (from == to) {
        check(recoded == bytes, "recoding to the same charset changes nothing", bytes);
    }

    const std::string decoded = mime::charsetToText(bytes, from);
    check(fuzz::isWellFormedUtf8(decoded), "text out of a charset is well-formed UTF-8", decoded);

    // From here on the bytes are read as the program's text.
    const std::string text = fuzz::wellFormedUtf8(bytes);
    const std::string inTarget = mime::textToCharset(text, to);
    if (to == CharsetCode::UTF_8) {
        check(inTarget == text, "well-formed text is its own UTF-8", text);
    }
    const bool survives = holdsEveryCharacter(from) && holdsEveryCharacter(to) &&
                          text.find("\xEF\xBB\xBF") == std::string::npos;
    if (survives) {
        check(mime::charsetToText(inTarget, to) == text, "text goes to a Unicode charset and back",
              text);
    }

    const std::string header = mime::inlineCodeText(text, from, to);
    for (const char c : header) {
        const auto byte = static_cast<unsigned char>(c);
        check(byte >= 0x20 && byte < 0x7F, "a header text is printable ASCII", header);
    }
    if (header != text) {
        const std::string name = mime::mimeCharsetName(to);
        const auto wordBytes = fuzz::decodeQWords(header, name);
        check(wordBytes.has_value(), "a coded header text is a run of encoded words", header);
        std::size_t start = 0;
        while (start < header.size()) {
            std::size_t end = header.find(' ', start);
            end = end == std::string::npos ? header.size() : end;
            check(end - start <= kMaxEncodedWord, "an encoded word is at most 75 characters",
                  header.substr(start, end - start));
            start = end + 1;
        }
        if (survives) {
            // Each word stands alone (a reader decodes them one by one), so a charset with a
            // byte-order mark or shift states starts every word afresh.
            std::string words;
            for (const std::string& word : *wordBytes) {
                words += mime::charsetToText(word, to);
            }
            check(words == text, "encoded words decode back", text);
        }
    }
    return 0;
}
