/*
 * Tests for the text helpers: cutting at a delimiter, trimming, line-break and bounded reverse
 * search, ASCII case folding, mail address parsing, small conversions and delimited recipient
 * lists. Most tests are table driven: a vector of cases is run in a loop, and SCOPED_TRACE or a
 * streamed message names the input that failed. Round-trip tests pair each writer with its reader
 * (mailboxEntry with splitMailboxEntry, delimitedText with addDelimitedList), so a change to
 * either side shows up as a mismatch.
 */
#include "textutil/text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace lembrix::textutil {
namespace {

// Expected result of findLineBreak and findLastBefore when nothing is found.
constexpr auto npos = std::string::npos;

TEST(TextCut, BeforeAndAfterDelimiter) {
    struct Case {
        std::string value, delimiter, before, after;
    };
    // The cut is at the first occurrence only, so "a=b=c" gives "a" before and "b=c" after. When
    // the delimiter is absent or empty, both functions return the whole text rather than an empty
    // one.
    const std::vector<Case> cases = {
        {"abc", "x", "abc", "abc"},                  // missing delimiter: whole text from both
        {"ab=", "=", "ab", ""},                      // delimiter ends the text
        {"=ab", "=", "", "ab"},                      // delimiter starts the text
        {"a=b=c", "=", "a", "b=c"},                  // first occurrence only
        {"a--b--c", "--", "a", "b--c"},              // several characters
        {"abc", "", "abc", "abc"},                   // empty delimiter never matches
        {"", "=", "", ""},                           // empty value
        {"k\xC3\xA9y: v", ": ", "k\xC3\xA9y", "v"},  // UTF-8 passes through
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + " / " + c.delimiter);
        EXPECT_EQ(textBefore(c.value, c.delimiter), c.before);
        EXPECT_EQ(textAfter(c.value, c.delimiter), c.after);
    }
}

// Only the space character counts as a blank here; the tab case shows tabs are left on both sides,
// unlike trim below.
TEST(TextCut, StripSpacesTouchesOnlyBlanks) {
    struct Case {
        std::string value, left, right, both;
    };
    const std::vector<Case> cases = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"\t a \t", "\t a \t", "\t a \t", "\t a \t"},  // a tab is not a blank
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.value + "]");
        EXPECT_EQ(stripSpacesLeft(c.value), c.left);
        EXPECT_EQ(stripSpacesRight(c.value), c.right);
        EXPECT_EQ(stripSpaces(c.value), c.both);
    }
}

TEST(TextCut, TrimRemovesControlCharactersButKeepsUtf8) {
    struct Case {
        std::string value, expected;
    };
    // These cases show trim dropping every byte below 33 at both ends, embedded NULs included,
    // while 0x7F and UTF-8 lead or continuation bytes (all above 127) stay.
    const std::vector<Case> cases = {
        {" \t\r\n a b \x01\x1F ", "a b"},
        {std::string("\0x\0", 3), "x"},
        {"\xC3\xA9 ", "\xC3\xA9"},          // bytes above 127 are not below 33
        {" \xE2\x80\x83", "\xE2\x80\x83"},  // nor is a UTF-8 encoded em space
        {"\x7F", "\x7F"},
        {" \x01 ", ""},
    };
    for (const Case& c : cases) {
        // The size is streamed rather than the text because the inputs hold NULs and control
        // bytes.
        EXPECT_EQ(trim(c.value), c.expected) << "input of " << c.value.size() << " bytes";
    }
}

// cutToken returns the text before the delimiter and leaves in value what follows it. The loop
// stops once value is empty, so "a,b," gives "a", then "b" with value "", and no third empty
// token.
TEST(TextCut, CutTokenLoopYieldsNoTrailingEmptyToken) {
    std::string value = "a,b,";
    std::vector<std::string> tokens;
    while (!value.empty()) {
        tokens.push_back(cutToken(value, ","));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));

    value = "abc";
    EXPECT_EQ(cutToken(value, ","), "abc");
    EXPECT_EQ(value, "");

    value = "x::y::z";
    EXPECT_EQ(cutToken(value, "::"), "x");
    EXPECT_EQ(value, "y::z");

    // A leading delimiter yields an empty token and consumes just that delimiter.
    value = ",a";
    EXPECT_EQ(cutToken(value, ","), "");
    EXPECT_EQ(value, "a");
}

// Both the returned token and the text left in value are stripped of blanks: " a : b " gives "a"
// and leaves "b".
TEST(TextCut, CutTrimmedTokenStripsTokenAndRest) {
    std::string value = " a : b ";
    EXPECT_EQ(cutTrimmedToken(value, ":"), "a");
    EXPECT_EQ(value, "b");

    value = " [::1] ";  // no delimiter: the whole stripped text is the token
    EXPECT_EQ(cutTrimmedToken(value, "%"), "[::1]");
    EXPECT_EQ(value, "");
}

TEST(TextLineBreak, FindsFirstBreakAndItsTerminator) {
    struct Case {
        std::string value;
        std::size_t position;
        std::string terminator;
    };
    // findLineBreak returns the first CR or LF and takes the next byte into the terminator only
    // when it is the other of the pair, so "\r\n" and "\n\r" are one break but "\n\n" and "\r\r"
    // are two.
    const std::vector<Case> cases = {
        {"ab\r\ncd", 2, "\r\n"},
        {"ab\n\rcd", 2, "\n\r"},
        {"ab\r", 2, "\r"},  // a CR at the end of the data read so far stands alone
        {"ab\n", 2, "\n"},
        {"ab\n\ncd", 2, "\n"},
        {"ab\r\rcd", 2, "\r"},
        {"\r\n", 0, "\r\n"},
        {"abc", npos, ""},
        {"", npos, ""},
        {std::string("a\0b\ncd", 6), 3, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        // Preset to a non-empty value to show the function overwrites the terminator, clearing it
        // when no break is found.
        std::string terminator = "stale";
        EXPECT_EQ(findLineBreak(c.value, terminator), c.position);
        EXPECT_EQ(terminator, c.terminator);
    }
}

TEST(TextSearch, FindLastBeforeCountsOnlyWholeOccurrences) {
    struct Case {
        std::string needle, text;
        std::size_t limit, expected;
    };
    // findLastBefore returns the start of the last occurrence that ends at or before the limit.
    // For "=" in "a=b=c", the occurrences start at 1 and 3; with limit 3 the one at 3 would end at
    // 4, so 1 is returned; with limit 4 it fits and 3 is returned.
    const std::vector<Case> cases = {
        {"=", "a=b=c", 3, 1},
        {"=", "a=b=c", 4, 3},
        {"=", "a=b=c", 5, 3},
        {"=", "a=b=c", 1, npos},
        {"=", "a=b=c", 0, npos},
        {"ab", "xab", 2, npos},  // the occurrence would end after the limit
        {"ab", "xab", 3, 1},
        {"=", "a=", 100, 1},  // a limit past the end means the whole text
        {"abcd", "abc", 10, npos},
        {"=", "", 5, npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needle + " in " + c.text + " limit " + std::to_string(c.limit));
        EXPECT_EQ(findLastBefore(c.needle, c.text, c.limit), c.expected);
    }
}

TEST(TextSearch, FindItemStartingWithIgnoresAsciiCaseOnly) {
    // The result is the index of the first item that begins with the prefix, or -1; "CONTENT-"
    // matches item 1 before item 2 can.
    const StringList headers = {"From: x", "Content-Type: text/plain", "content-id: <1>"};
    EXPECT_EQ(findItemStartingWith("content-type", headers), 1);
    EXPECT_EQ(findItemStartingWith("CONTENT-", headers), 1);
    EXPECT_EQ(findItemStartingWith("content-id", headers), 2);
    EXPECT_EQ(findItemStartingWith("To:", headers), -1);
    EXPECT_EQ(findItemStartingWith("From: xyz", headers), -1);  // longer than the item
    EXPECT_EQ(findItemStartingWith("content-type", {}), -1);
    // Only a-z are folded: an accented letter does not match its upper-case form.
    EXPECT_EQ(findItemStartingWith("\xC3\xA9", {"\xC3\x89t\xC3\xA9"}), -1);
}

TEST(TextSearch, AsciiCaseMappingLeavesOtherBytes) {
    // '@', '[', '`' and '{' sit right next to the ASCII letters, so these check that the case
    // mapping stops exactly at A-Z and a-z; the UTF-8 bytes pass through untouched.
    const std::string mixed = "aZ09@[`{\xC3\xA9\xC3\x89";
    EXPECT_EQ(asciiUpper(mixed), "AZ09@[`{\xC3\xA9\xC3\x89");
    EXPECT_EQ(asciiLower(mixed), "az09@[`{\xC3\xA9\xC3\x89");
    EXPECT_TRUE(startsWithNoCase("EHLO host", "ehlo"));
    // An empty prefix matches any text.
    EXPECT_TRUE(startsWithNoCase("x", ""));
    EXPECT_FALSE(startsWithNoCase("EH", "ehlo"));
}

TEST(MailAddressText, ExtractsBareAddressAndDisplayName) {
    struct Case {
        std::string value, address, displayName;
    };
    // The address is taken from the last angle-bracket pair, or from the whole trimmed text when
    // there is none. The display name is the first quoted text, else the text before '<', else
    // what follows '(' even without a closing ')'.
    const std::vector<Case> cases = {
        {"\"Box Owner\" <box.site>", "box.site", "Box Owner"},
        {"Box Owner <box.site>", "box.site", "Box Owner"},
        {"<box.site>", "box.site", ""},
        {"box.site", "box.site", ""},
        {" box.site ", "box.site", ""},
        {"", "", ""},
        {"box.site (Box Owner)", "box.site (Box Owner)", "Box Owner"},
        {"box.site (Box Owner", "box.site (Box Owner", "Box Owner"},
        {"\"Box Owner <box.site>", "box.site", "Box Owner <box.site>"},  // quote never closed
        {"\"Box\" \"Owner\" <box.site>", "box.site", "Box"},  // first pair of quotes only
        {"  \" Owner, Box \"  < box.site >\t", "box.site", "Owner, Box"},
        {"Jos\xC3\xA9 <jose@example.net>", "jose@example.net", "Jos\xC3\xA9"},
        {"<box.site", "box.site", ""},  // no closing angle bracket
        // The address is the last pair: brackets inside the name are the name's.
        {"\"A<b\" <x@y.z>", "x@y.z", "A<b"},
        {"\"A< >m\" <nmnm>", "nmnm", "A< >m"},  // first reading gave an empty address
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(extractMailAddress(c.value), c.address);
        EXPECT_EQ(extractMailDisplayName(c.value), c.displayName);
    }
}

TEST(MailboxEntry, AddressIsTheLastBracketPairNeverOneInsideTheName) {
    struct Case {
        std::string entry, name, address;
    };
    // splitMailboxEntry splits only an entry whose last character is '>': the last bracket pair is
    // the address and the text before it is the name, with its quotes removed and its backslash
    // escapes undone.
    const std::vector<Case> cases = {
        {"a@x.com", "", "a@x.com"},
        {" a@x.com\t", "", "a@x.com"},
        {"<a@x.com>", "", "a@x.com"},
        {"Ana <a@x.com>", "Ana", "a@x.com"},
        {"\"Silva, Ana\" <a@x.com>", "Silva, Ana", "a@x.com"},
        {"\"ACME <Vendas>\" <v@x.com>", "ACME <Vendas>", "v@x.com"},
        {"ACME <Vendas> <v@x.com>", "ACME <Vendas>", "v@x.com"},
        {"\"Padaria \\\"P\xC3\xA3o\\\" Ltda\" <p@x.com>", "Padaria \"P\xC3\xA3o\" Ltda", "p@x.com"},
        {"\"C:\\\\dir\" <d@x.com>", "C:\\dir", "d@x.com"},
        // Not ending in ">": the whole entry is the address, whatever brackets it holds.
        {"a<b>@x.test", "", "a<b>@x.test"},
        {"a@x.com (Ana)", "", "a@x.com (Ana)"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const MailboxEntry parts = splitMailboxEntry(c.entry);
        EXPECT_EQ(parts.name, c.name);
        EXPECT_EQ(parts.address, c.address);
    }
}

TEST(MailboxEntry, NameAndAddressSurviveTheRoundTrip) {
    // The names hold quotes, backslashes, brackets and a would-be second address, so the quoting
    // done by mailboxEntry must keep every one of them inside the name.
    const std::vector<std::string> names = {
        "",
        "Ana",
        "Silva, Ana",
        "\"",
        "\\",
        "a\\\"b",
        "ACME <Vendas>",
        "x> <evil@y",
        " blanks ",
        "\"quoted\" <q@y>",
        "Jos\xC3\xA9",
        "<>",
        "trailing \\",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string entry = mailboxEntry(name, "a@x.com");
        const MailboxEntry parts = splitMailboxEntry(entry);
        EXPECT_EQ(parts.address, "a@x.com") << entry;
        // A name that trims to nothing comes back empty, since mailboxEntry then writes the bare
        // address, as the next line shows.
        EXPECT_EQ(parts.name, textutil::trim(name).empty() ? std::string() : name) << entry;
    }
    EXPECT_EQ(mailboxEntry("", "a@x.com"), "a@x.com");
    // Inside the quotes, each '"' and '\' of the name gets a backslash in front of it.
    EXPECT_EQ(mailboxEntry("Say \"hi\" \\o/", "a@x.com"), "\"Say \\\"hi\\\" \\\\o/\" <a@x.com>");
}

TEST(SmallConversions, PrintableTextShowsControlCharactersAsHex) {
    EXPECT_EQ(printableText("a@x.test\nRCPT TO:<e@x>"), "a@x.test\\x0ARCPT TO:<e@x>");
    // Bytes below 32 and 0x7F become \x followed by two upper-case hex digits; bytes above 127
    // pass through. The length 8 keeps the leading NUL.
    EXPECT_EQ(printableText(std::string("\0\t\x7F\xC3\xA9 ok", 8)), "\\x00\\x09\\x7F\xC3\xA9 ok");
    EXPECT_EQ(printableText(""), "");
}

TEST(SmallConversions, QuoteTextDoublesTheQuote) {
    // The whole text is wrapped in the quote character and each quote inside is doubled, so "a\"b"
    // becomes the 6 characters "a""b" with outer quotes.
    EXPECT_EQ(quoteText("a\"b", '"'), "\"a\"\"b\"");
    EXPECT_EQ(quoteText("", '"'), "\"\"");
    EXPECT_EQ(quoteText("it's", '\''), "'it''s'");
    EXPECT_EQ(quoteText("\"\"", '"'), "\"\"\"\"\"\"");
}

TEST(SmallConversions, BytesToHexLower) {
    // The length 4 keeps the final NUL byte, which must come out as "00".
    EXPECT_EQ(bytesToHexLower(std::string("\x0a\x1b\xff\x00", 4)), "0a1bff00");
    EXPECT_EQ(bytesToHexLower(""), "");
}

TEST(SmallConversions, BitTexts) {
    struct ToText {
        std::uint64_t value;
        int digits;
        std::string text;
    };
    // The digits argument is a minimum width padded with zeros, never a cut: 37 with 3 digits
    // still gives all 6 bits "100101". With 0 digits, zero is written as "0".
    const std::vector<ToText> toText = {
        {5, 0, "101"},         {5, 6, "000101"},
        {0, 0, "0"},           {37, 3, "100101"},
        {0, 4, "0000"},        {1, 1, "1"},
        {0xFF, 8, "11111111"}, {0xFFFFFFFFFFFFFFFFULL, 0, std::string(64, '1')},
    };
    for (const ToText& c : toText) {
        EXPECT_EQ(intToBitText(c.value, c.digits), c.text) << c.value << ", " << c.digits;
        EXPECT_EQ(bitTextToInt(c.text), c.value) << c.text;
    }
    // bitTextToInt reads 0s and 1s from the start and stops at the first other character: "10x1"
    // reads "10" = 2, "12" reads "1" = 1, "x101" reads nothing = 0.
    EXPECT_EQ(bitTextToInt("10x1"), 2U);
    EXPECT_EQ(bitTextToInt("x101"), 0U);
    EXPECT_EQ(bitTextToInt("12"), 1U);
    EXPECT_EQ(bitTextToInt(""), 0U);
}

TEST(SmallConversions, ReadBytesFromStreamStopsAtEnd) {
    // The length 7 keeps the NUL in the middle of the stream's data.
    std::istringstream stream(std::string("ab\0cdef", 7));
    EXPECT_EQ(readBytesFromStream(stream, 4), std::string("ab\0c", 4));
    EXPECT_EQ(readBytesFromStream(stream, 0), "");
    // Asking for more bytes than remain returns what remains; a further read returns empty.
    EXPECT_EQ(readBytesFromStream(stream, 10), "def");
    EXPECT_EQ(readBytesFromStream(stream, 10), "");
}

TEST(RecipientList, PickListDelimiterTriesDelimitersInOrder) {
    struct Case {
        std::string text, delimiters;
        char expected;
    };
    // With an explicit list, the first delimiter of the list that appears in the text wins, so
    // ",;" picks ',' for "a,b;c". With an empty list, ';' is tried before ',', and ' ' is returned
    // when no delimiter appears.
    const std::vector<Case> cases = {
        {"a, b; c", "", ';'}, {"ab", "", ' '},   {"a|b", "", '|'}, {"a,b", "", ','},
        {"a,b;c", ",;", ','}, {"a;b", ",", ' '}, {"", "", ' '},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pickListDelimiter(c.text, c.delimiters), c.expected)
            << c.text << " with [" << c.delimiters << "]";
    }
}

struct DelimitedCase {
    std::string text;
    StringList items;
};

// Shared by the strict split test; the function-local static builds the vector once, on first use.
const std::vector<DelimitedCase>& delimitedCases() {
    static const std::vector<DelimitedCase> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a;b;", {"a", "b", ""}},
        {";a", {"", "a"}},
        {";", {"", ""}},
        {"a;;b", {"a", "", "b"}},
        {"a; b", {"a", " b"}},  // nothing is trimmed
        {"\"x;y\";z", {"x;y", "z"}},
        {"\"x;y\"", {"x;y"}},
        {"\"x\"\"y\";z", {"x\"y", "z"}},      // a doubled quote stands for one
        {"\"x;y", {"x;y"}},                   // an unclosed quote takes the rest
        {"\"x\"tail;z", {"x", "tail", "z"}},  // text after the closing quote is its own item
        {"\"x\";", {"x", ""}},
        {"\"\"", {""}},
        {"\"\";\"\"", {"", ""}},
        {"a\"b;c", {"a\"b", "c"}},      // a quote inside an item is plain text
        {" \"a\";b", {" \"a\"", "b"}},  // only a quote that opens the item quotes
        {"\t\r\n;x", {"\t\r\n", "x"}},
    };
    return cases;
}

TEST(RecipientList, AddDelimitedListSplitsStrictly) {
    for (const DelimitedCase& c : delimitedCases()) {
        SCOPED_TRACE(c.text);
        // The list starts with an item to show addDelimitedList appends without clearing.
        StringList list = {"kept"};
        // The return value is the number of items appended, which for ";" is 2 but for "" is 0.
        EXPECT_EQ(addDelimitedList(c.text, ';', list, '"'), static_cast<int>(c.items.size()));
        StringList expected = {"kept"};
        expected.insert(expected.end(), c.items.begin(), c.items.end());
        EXPECT_EQ(list, expected);
    }
}

TEST(RecipientList, SplitAddressListKeepsQuotedNamesWholeAndSkipsEmptyPieces) {
    struct Case {
        std::string text;
        StringList pieces;
        StringList everyDelimiter;  // splitAddressListAtEveryDelimiter, when it differs
    };
    // Unlike addDelimitedList, these splits trim each piece and drop the empty ones, and a quoted
    // name, even one with a backslash-escaped quote, is never split at a separator inside it.
    const std::vector<Case> cases = {
        {"", {}, {}},
        {" \t\r\n", {}, {}},
        {"ana@example.com", {"ana@example.com"}, {}},
        // A final, doubled or leading separator adds no empty recipient.
        {"ana@example.com,", {"ana@example.com"}, {}},
        {"a,,b", {"a", "b"}, {}},
        {"a|", {"a"}, {}},
        {";a;;", {"a"}, {}},
        {"a ; ; b", {"a", "b"}, {}},
        // Pieces are trimmed of blanks, tabs and line breaks at both ends.
        {"a@x.com,\tb@y.com", {"a@x.com", "b@y.com"}, {}},
        {"a@x.com\r\n;\r\nb@y.com\r\n", {"a@x.com", "b@y.com"}, {}},
        // What stays inside a piece stays.
        {"a@x.test\nRCPT TO:<e@x.test>", {"a@x.test\nRCPT TO:<e@x.test>"}, {}},
        // A separator inside a quoted name does not split, nor choose the separator.
        {"\"Silva, Ana\" <ana@example.com>", {"\"Silva, Ana\" <ana@example.com>"}, {}},
        {"\"Silva, Ana\" <a@x.com>; b@x.com", {"\"Silva, Ana\" <a@x.com>", "b@x.com"}, {}},
        {"\"Silva; Ana\" <a@x.com>, b@x.com", {"\"Silva; Ana\" <a@x.com>", "b@x.com"}, {}},
        {"\"a \\\", b\" <a@x.com>,c", {"\"a \\\", b\" <a@x.com>", "c"}, {}},
        // A piece that is one quoted text loses its quotes.
        {"\"a;b@x.com\";c@x.com", {"a;b@x.com", "c@x.com"}, {}},
        {"\"x\"\"y\"", {"x\"y"}, {}},
        // ";" is preferred; the other separators stay inside its pieces.
        {"a,b;c|d", {"a,b", "c|d"}, {"a", "b", "c", "d"}},
        {"a|b,c", {"a|b", "c"}, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitAddressList(c.text), c.pieces);
        // An empty everyDelimiter column means that split must give the same pieces as
        // splitAddressList.
        EXPECT_EQ(splitAddressListAtEveryDelimiter(c.text),
                  c.everyDelimiter.empty() ? c.pieces : c.everyDelimiter);
    }
}

TEST(RecipientList, DelimitedTextWritesWhatTheSplitReads) {
    struct Case {
        StringList items;
        std::string text;
    };
    // A lone empty item is written as "\"\"" because the empty text reads back as no items at all;
    // among other items an empty one needs no quotes, as "a;" and ";" show. Items holding the
    // delimiter or the quote are quoted, with the quote doubled.
    const std::vector<Case> cases = {
        {{}, ""},
        {{""}, "\"\""},
        {{"a", "b"}, "a;b"},
        {{"a", ""}, "a;"},
        {{"", ""}, ";"},
        {{"x;y", "z"}, "\"x;y\";z"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{" a ", "b,c"}, " a ;b,c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(delimitedText(c.items, ';', '"'), c.text);
    }
    // Every list survives the round trip, whatever quotes and delimiters its items hold.
    const std::vector<StringList> lists = {
        {"\"", ";", "\"\";"}, {"", "a", ""},           {"\"quoted\"", "x;"},
        {"a\"", "\"b"},       {"'single'", "d'Avila"},
    };
    for (const StringList& items : lists) {
        // Each list is written with either quote character, so the other one must pass through as
        // plain text.
        for (const char quote : {'"', '\''}) {
            const std::string text = delimitedText(items, ';', quote);
            StringList back;
            addDelimitedList(text, ';', back, quote);
            EXPECT_EQ(back, items) << text;
        }
    }
}

}  // namespace
}  // namespace lembrix::textutil
