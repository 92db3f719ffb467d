#include "mime/inlinewords.h"

#include "textutil/codecs.h"
#include "textutil/text.h"

namespace lembrix::mime {
namespace {

// A word is cut after a blank once its chunk is longer than this.
constexpr std::size_t kChunkLength = 32;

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
    const std::string escaped =
        textutil::qWordEscape(recodeText(textToCharset(text, source, '?'), source, target));
    const std::string name = mimeCharsetName(target);

    std::string result;
    std::string chunk;
    const auto emit = [&] {
        if (!result.empty()) {
            result += ' ';
        }
        result += "=?" + name + "?Q?" + chunk + "?=";
        chunk.clear();
    };
    for (const char c : escaped) {
        if (c != ' ') {
            chunk += c;
            continue;
        }
        chunk += '_';
        if (chunk.size() > kChunkLength) {
            emit();
        }
    }
    if (!chunk.empty()) {
        emit();
    }
    return result;
}

std::string inlineCodeText(std::string_view text, CharsetCode source, CharsetCode target) {
    if (needsInlineCoding(textToCharset(text, source, '?'))) {
        return encodeInlineWords(text, source, target);
    }
    return std::string(text);
}

std::string inlineCodeAddress(std::string_view text, CharsetCode source, CharsetCode target) {
    const std::string name = textutil::extractMailDisplayName(text);
    const std::string address = textutil::extractMailAddress(text);
    if (name.empty()) {
        return address;
    }
    return "\"" + inlineCodeText(name, source, target) + "\" <" + address + ">";
}

}  // namespace lembrix::mime
