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

// The text as encoded words "=?<charset>?Q?...?=" separated by single blanks. A word is cut
// after a blank once its chunk exceeds 32 characters, and before a character that would make it
// longer than 75 characters; never inside a character. "" gives "".
[[nodiscard]] std::string encodeInlineWords(std::string_view text, CharsetCode source,
                                            CharsetCode target);

// An unstructured field body (a subject, a description): encodeInlineWords when the text's
// bytes in `source` need it, when the text itself holds anything but printable ASCII, when it
// has a run without blanks too long to be folded, or when it begins with a blank (which a
// reader drops from a field body); else the text unchanged.
[[nodiscard]] std::string inlineCodeText(std::string_view text, CharsetCode source,
                                         CharsetCode target);

// The same for the inside of a quoted-string (a file name parameter), where leading blanks
// are kept as they are.
[[nodiscard]] std::string inlineCodeInQuotes(std::string_view text, CharsetCode source,
                                             CharsetCode target);

// A display name as a header phrase: encoded words without quotes around them when the name
// holds anything but printable ASCII (or "=?") or when its quoted form has a run without
// blanks too long to be folded, else a quoted-string with double quote and backslash escaped.
[[nodiscard]] std::string inlineCodeName(std::string_view name, CharsetCode source,
                                         CharsetCode target);

// An address list entry (textutil::splitMailboxEntry) rendered for a header: the bare address
// when there is no display name, else inlineCodeName(name) + " <" + address + ">".
[[nodiscard]] std::string inlineCodeAddress(std::string_view text, CharsetCode source,
                                            CharsetCode target);

}  // namespace lembrix::mime
