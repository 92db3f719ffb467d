#pragma once

// RFC 2047 "Q" encoded words for header values. Every call carries the charset the text is
// held in (`source`, the caller's TargetCharset) and the charset the words are written in
// (`target`, the caller's CharsetCode).

#include <string>
#include <string_view>

#include "mime/charset.h"

namespace lembrix::mime {

// True when any byte forces encoding: 0-31, 127-255, or one of "(),/:;<=>?@[\] and double
// quote. The underscore, blanks and other printable ASCII do not.
[[nodiscard]] bool needsInlineCoding(std::string_view bytes);

// The text as encoded words "=?<charset>?Q?...?=" separated by single blanks; a word is cut
// only after a blank, once its chunk exceeds 32 characters. "" gives "".
[[nodiscard]] std::string encodeInlineWords(std::string_view text, CharsetCode source,
                                            CharsetCode target);

// encodeInlineWords when the text's bytes in `source` need it, else the text unchanged.
[[nodiscard]] std::string inlineCodeText(std::string_view text, CharsetCode source,
                                         CharsetCode target);

// An address text rendered for a header: the bare address when there is no display name,
// else "\"" + inlineCodeText(name) + "\" <" + address + ">".
[[nodiscard]] std::string inlineCodeAddress(std::string_view text, CharsetCode source,
                                            CharsetCode target);

}  // namespace lembrix::mime
