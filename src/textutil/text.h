#pragma once

// Small text functions shared by the mail stack. Texts are UTF-8 in std::string and byte
// strings are raw octets in std::string; every delimiter here is ASCII, so the functions work
// on both. Positions are 0-based; "none" is std::string::npos unless a function says otherwise.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace lembrix::textutil {

using StringList = std::vector<std::string>;

// --- cutting at a delimiter -------------------------------------------------------------

// The text before the first occurrence of delimiter; the whole value when it does not occur
// (or when delimiter is empty).
[[nodiscard]] std::string textBefore(std::string_view value, std::string_view delimiter);
// The text after the first occurrence of delimiter; the whole value when it does not occur.
[[nodiscard]] std::string textAfter(std::string_view value, std::string_view delimiter);

// Remove leading / trailing / both blanks (code 32 only; a tab is not a blank here).
[[nodiscard]] std::string stripSpacesLeft(std::string_view value);
[[nodiscard]] std::string stripSpacesRight(std::string_view value);
[[nodiscard]] std::string stripSpaces(std::string_view value);

// Removes every character whose code is below 33 from both ends.
[[nodiscard]] std::string trim(std::string_view value);

// Takes the token before delimiter off the front of value. When value does not contain the
// delimiter the whole value is the token and value becomes empty.
[[nodiscard]] std::string cutToken(std::string& value, std::string_view delimiter);
// cutToken, then stripSpaces on the token and on the remaining value.
[[nodiscard]] std::string cutTrimmedToken(std::string& value, std::string_view delimiter);

// --- line breaks (byte strings) ---------------------------------------------------------

// Index of the first CR or LF, or npos. terminator receives what ends the line there:
// "\r\n", "\n\r", or the single byte found (also when it is the last byte of value); it is
// emptied when there is no line break.
[[nodiscard]] std::size_t findLineBreak(std::string_view value, std::string& terminator);

// --- searching --------------------------------------------------------------------------

// Index of the last occurrence of needle that lies wholly within the first `limit` characters
// of text (index + needle length <= limit), or npos.
[[nodiscard]] std::size_t findLastBefore(std::string_view needle, std::string_view text,
                                         std::size_t limit);

// Index of the first item that begins with prefix, compared after ASCII upper-casing; -1 when
// none does.
[[nodiscard]] int findItemStartingWith(std::string_view prefix, const StringList& list);

// ASCII upper-casing: a-z to A-Z, every other byte unchanged.
[[nodiscard]] std::string asciiUpper(std::string_view value);
[[nodiscard]] std::string asciiLower(std::string_view value);
// Case-insensitive (ASCII) prefix test.
[[nodiscard]] bool startsWithNoCase(std::string_view value, std::string_view prefix);

// --- mail address texts -----------------------------------------------------------------

// "Box Owner <box.site>" -> "box.site"; a text without "<" gives the whole trimmed text.
[[nodiscard]] std::string extractMailAddress(std::string_view value);
// The display name: between double quotes, before "<", or inside "(...)"; empty otherwise.
[[nodiscard]] std::string extractMailDisplayName(std::string_view value);

// One entry of an address list as the mail component keeps it: a bare address, or a display
// name followed by the address in angle brackets.
struct MailboxEntry {
    std::string name;
    std::string address;
};

// The entry text of a name and an address: the address alone when the name is empty, else the
// name as a quoted-string (double quote and backslash escaped with a backslash), a blank and the
// address in angle brackets. splitMailboxEntry gives both back exactly for an address without
// "<", ">" or blanks at its ends.
[[nodiscard]] std::string mailboxEntry(std::string_view name, std::string_view address);
// Takes an entry apart without looking into its name: an entry that ends in ">" has its address
// between the last "<" and that ">" and its name before that "<" (a quoted-string is unquoted);
// any other entry is a bare address. Both are trimmed. "Ana <x> <a@b>" names a@b.
[[nodiscard]] MailboxEntry splitMailboxEntry(std::string_view entry);

// --- small conversions ------------------------------------------------------------------

// The text with every control character (codes 0-31 and 127) written as \xHH, so that it can
// stand inside one line of a message or a log.
[[nodiscard]] std::string printableText(std::string_view value);

// quote + value with every quote doubled + quote.
[[nodiscard]] std::string quoteText(std::string_view value, char quote);
// A quoted-string of mail headers (RFC 5322 3.2.4): the value between double quotes, each '"'
// and '\\' inside escaped with a backslash.
[[nodiscard]] std::string quotedString(std::string_view value);
// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string bytesToHexLower(std::string_view bytes);
// The value of one hexadecimal digit, either case; -1 for any other character.
[[nodiscard]] int hexDigitValue(char c);
// Base-2 digits of value, left-padded with "0" to at least `digits` characters; never cut.
[[nodiscard]] std::string intToBitText(std::uint64_t value, int digits);
// Reads "0"/"1" from the left and stops at the first other character; "" gives 0.
[[nodiscard]] std::uint64_t bitTextToInt(std::string_view value);

// Up to count bytes from the stream's current position; fewer when the stream ends first.
[[nodiscard]] std::string readBytesFromStream(std::istream& stream, std::size_t count);

// --- recipient lists typed as one line --------------------------------------------------

// The first of `delimiters` (";,|" when empty), in their order, that occurs in text; a blank
// when none does.
[[nodiscard]] char pickListDelimiter(std::string_view text, std::string_view delimiters = {});

// Strict split of text at delimiter into list (appended). An item that begins with quoteChar
// runs to the next undoubled quoteChar (or to the end when none closes it); the quotes are
// removed and doubled quotes stand for one; text between a closing quote and the next
// delimiter is an item of its own. Nothing is trimmed; adjacent delimiters give empty items,
// and a leading or final delimiter an empty first or last item. Returns the count appended; an
// empty text appends nothing.
int addDelimitedList(std::string_view text, char delimiter, StringList& list, char quoteChar);

// A recipient text split the way the mail component takes it: at the first of ";", ",", "|"
// (in this order of preference) that occurs outside double quotes, so that a quoted name holding
// a delimiter stays in one piece. Each piece is trimmed at both ends (codes below 33) and empty
// pieces are skipped. A piece that is one quoted text as a whole loses its quotes (a doubled
// quote inside stands for one).
[[nodiscard]] StringList splitAddressList(std::string_view text);
// Like splitAddressList, but every one of ";", ",", "|" outside double quotes separates pieces.
[[nodiscard]] StringList splitAddressListAtEveryDelimiter(std::string_view text);

// The inverse, as a strict delimited list writes it: items joined by delimiter, an item that
// holds the delimiter or the quote written inside quotes with inner quotes doubled; a list of
// one empty item gives two quotes.
[[nodiscard]] std::string delimitedText(const StringList& list, char delimiter, char quoteChar);

}  // namespace lembrix::textutil
