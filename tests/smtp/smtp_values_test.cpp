// Replies, commands, AUTH payloads and message data as values, without a socket.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtpcommands.h"
#include "smtp/smtpreply.h"
#include "textutil/codecs.h"

namespace lembrix::smtp {
namespace {

// The rows pin what parseEnhancedStatus accepts after the reply code and a space or hyphen: a
// one-digit class, with 0 and two digits refused; a subject and a detail that are neither empty
// nor four digits long. Anything else, including a bare code or an empty line, gives a
// value-initialised EnhancedStatus, which is what each {} row compares against.
TEST(SmtpReply, EnhancedStatusOfALine) {
    struct Case {
        const char* line;
        EnhancedStatus expected;
    };
    const Case cases[] = {
        {"550 5.1.1 User unknown", {5, 1, 1}},
        {"250 2.0.0 Ok", {2, 0, 0}},
        {"451 4.7.1 Try again later", {4, 7, 1}},
        {"250-2.1.5 first line of many", {2, 1, 5}},
        {"550 5.7.100 x", {5, 7, 100}},
        {"250 2.0.0", {2, 0, 0}},
        {"250 OK", {}},
        {"220 server ready", {}},
        {"550 5.7.1000 x", {}},  // detail of four digits
        {"550 55.1.1 x", {}},    // class of two digits
        {"550 0.1.1 x", {}},     // class 0
        {"550 5.1234.1 x", {}},  // subject of four digits
        {"550 5..1 x", {}},      // empty subject
        {"550 5.1.", {}},        // empty detail
        {"550", {}},
        {"", {}},
    };
    // Streaming c.line into the expectation adds the line to the failure message, so a failing row
    // in the table can be told from the others.
    for (const Case& c : cases) {
        EXPECT_EQ(parseEnhancedStatus(c.line), c.expected) << c.line;
    }
}

TEST(SmtpReply, EnhancedStatusInWords) {
    struct Case {
        EnhancedStatus status;
        const char* expected;
    };
    const Case cases[] = {
        {{5, 1, 1}, "Permanent Failure-Bad destination mailbox address"},
        {{0, 0, 0},
         "??"
         "?-Other undefined Status"},
        {{2, 1, 10}, "Success-"},  // 1.10 is not a known subject and detail
        {{4, 7, 7}, "Persistent Transient Failure-Message integrity failure"},
        {{2, 1, 8}, "Success-Bad sender's system address"},
        {{5, 2, 4}, "Permanent Failure-Mailing list expansion problem"},
        {{5, 3, 5}, "Permanent Failure-System incorrectly configured"},
        {{4, 4, 7}, "Persistent Transient Failure-Delivery time expired"},
        {{5, 5, 5}, "Permanent Failure-Wrong protocol version"},
        {{5, 6, 5}, "Permanent Failure-Conversion failed"},
        {{3, 7, 0},
         "??"
         "?-Other or undefined security status"},
        {{5, 8, 0}, "Permanent Failure-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enhCodeString(c.status), c.expected);
    }
}

// replyCodeOf needs three leading digits and returns 0 otherwise. isContinuationLine looks only at
// the fourth character, digits or not: "abc-def" continues, while "-250 x" does not because its
// fourth character is '0'.
TEST(SmtpReply, CodeAndContinuationOfALine) {
    struct Case {
        const char* line;
        int code;
        bool continues;
    };
    const Case cases[] = {
        {"250 OK", 250, false},
        {"250-SIZE 1000", 250, true},
        {"250 some-text", 250, false},
        {"250-", 250, true},
        {"250", 250, false},
        {"25", 0, false},
        {"", 0, false},
        {"abc-def", 0, true},
        {"2x0 OK", 0, false},
        {"-250 x", 0, false},
        {"354 End data with .", 354, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replyCodeOf(c.line), c.code) << c.line;
        EXPECT_EQ(isContinuationLine(c.line), c.continues) << c.line;
    }
}

// The constructor argument is a byte budget. Every line is stored as given, and the step stays
// More until a line without a hyphen after its code arrives.
TEST(SmtpReply, CollectorEndsAtTheFirstFinalLine) {
    ReplyCollector collector(1000);
    EXPECT_EQ(collector.addLine("250-a"), ReplyCollector::Step::More);
    EXPECT_EQ(collector.addLine("250-b"), ReplyCollector::Step::More);
    EXPECT_EQ(collector.addLine("250 c"), ReplyCollector::Step::Complete);
    EXPECT_EQ(collector.lines(), (StringList{"250-a", "250-b", "250 c"}));
}

TEST(SmtpReply, CollectorRefusesALineBeyondItsBudget) {
    // Each line counts with its CR LF: two lines of 5 + 2 bytes leave 2 of a budget of 16.
    ReplyCollector exact(7);
    // A budget of 7 is exactly one 5-byte line plus CR LF, so a line that uses up the whole budget
    // is still accepted.
    EXPECT_EQ(exact.addLine("250 x"), ReplyCollector::Step::Complete);
    ReplyCollector endless(16);
    EXPECT_EQ(endless.addLine("250-a"), ReplyCollector::Step::More);
    EXPECT_EQ(endless.addLine("250-b"), ReplyCollector::Step::More);
    // "250" needs 3 + 2 = 5 bytes but only 2 remain, so it is refused as TooLarge, and the check
    // below shows that the refused line is not stored.
    EXPECT_EQ(endless.addLine("250"), ReplyCollector::Step::TooLarge);
    EXPECT_EQ(endless.lines(), (StringList{"250-a", "250-b"}));
}

TEST(SmtpReply, CapabilitiesOfAnEhloReply) {
    const StringList reply{"250-server greets", "250-SIZE 35882577", "250-AUTH LOGIN PLAIN",
                           "250-8BITMIME", "250 STARTTLS"};
    // The first line is the greeting and is dropped. Each later line loses its four-character
    // code-and-separator prefix.
    const StringList caps = capabilitiesOf(reply);
    EXPECT_EQ(caps, (StringList{"SIZE 35882577", "AUTH LOGIN PLAIN", "8BITMIME", "STARTTLS"}));
    EXPECT_TRUE(capabilitiesOf({"250 only a greeting"}).empty());
    // A line of only "250" has nothing after its prefix, so it gives one empty capability rather
    // than none.
    EXPECT_EQ(capabilitiesOf({"250-x", "250"}), StringList{""});
}

// findCap compares without regard to case and returns the first entry in list order that begins
// with the value, exactly as stored. A value longer than every entry, or an empty list, gives an
// empty string.
TEST(SmtpReply, FindCapIsACaseBlindPrefixMatch) {
    const StringList caps{"SIZE 35882577", "AUTH=LOGIN", "auth login Plain", "DSN", "STARTTLS"};
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"auth ", "auth login Plain"},  // own case kept
        {"AUTH", "AUTH=LOGIN"},         // the first that begins with the value
        {"AUTH=", "AUTH=LOGIN"},       {"DSN", "DSN"},     {"SIZE", "SIZE 35882577"},
        {"starttls", "STARTTLS"},      {"PIPELINING", ""}, {"SIZE 35882577 AND MORE", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findCap(caps, c.value), c.expected) << c.value;
    }
    EXPECT_EQ(findCap({}, "AUTH"), "");
}

// SIZE is added only when the flag is set and the size is positive. RET=FULL appears whenever any
// DSN event is asked for. NOTIFY always lists SUCCESS, FAILURE, DELAY in that order, whatever
// order the set was built in. ORCPT carries the address xtext-encoded.
TEST(SmtpCommands, EnvelopeCommands) {
    const DeliveryStatusNotification none;
    const DeliveryStatusNotification usual{DsnEvent::dsnSuccess, DsnEvent::dsnFailure};
    const DeliveryStatusNotification all{DsnEvent::dsnDelay, DsnEvent::dsnSuccess,
                                         DsnEvent::dsnFailure};
    const DeliveryStatusNotification delay{DsnEvent::dsnDelay};
    struct Case {
        SmtpCommand command;
        const char* expected;
    };
    const Case cases[] = {
        {mailFromCommand("a@b.example", 1234, true, none), "MAIL FROM:<a@b.example> SIZE=1234"},
        {mailFromCommand("a@b.example", 1234, false, none), "MAIL FROM:<a@b.example>"},
        {mailFromCommand("a@b.example", 0, true, none), "MAIL FROM:<a@b.example>"},
        {mailFromCommand("a@b.example", -5, true, none), "MAIL FROM:<a@b.example>"},
        {mailFromCommand("a@b.example", 99, true, usual),
         "MAIL FROM:<a@b.example> SIZE=99 RET=FULL"},
        {mailFromCommand("", 0, false, delay), "MAIL FROM:<> RET=FULL"},
        {rcptToCommand("c@d.example", none), "RCPT TO:<c@d.example>"},
        {rcptToCommand("c@d.example", usual),
         "RCPT TO:<c@d.example> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;c@d.example"},
        {rcptToCommand("c@d.example", all),
         "RCPT TO:<c@d.example> NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;c@d.example"},
        {rcptToCommand("c@d.example", delay),
         "RCPT TO:<c@d.example> NOTIFY=DELAY ORCPT=rfc822;c@d.example"},
        {rcptToCommand("name+tag=x@d.example", usual),
         "RCPT TO:<name+tag=x@d.example> NOTIFY=SUCCESS,FAILURE "
         "ORCPT=rfc822;name+2Btag+3Dx@d.example"},
        {ehloCommand("host.example"), "EHLO host.example"},
        {heloCommand("host.example"), "HELO host.example"},
        {startTlsCommand(), "STARTTLS"},
        {dataCommand(), "DATA"},
        {endOfDataCommand(), "."},
        {quitCommand(), "QUIT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.command.line, c.expected);
        // Envelope commands carry nothing secret, so their trace text is the wire line itself.
        EXPECT_EQ(c.command.traceText, c.command.line);
    }
}

// Each '+' or '=', and each byte outside 33–126, becomes '+' and two uppercase hex digits: a space
// (32) becomes "+20", and a UTF-8 "é" becomes "+C3+A9".
TEST(SmtpCommands, XtextEncodesPlusEqualsAndBytesOutside33To126) {
    EXPECT_EQ(xtextEncode("plain@host.example"), "plain@host.example");
    EXPECT_EQ(xtextEncode("a+b=c"), "a+2Bb+3Dc");
    EXPECT_EQ(xtextEncode(std::string("sp ace\x7f\x01!~", 10)), "sp+20ace+7F+01!~");
    EXPECT_EQ(xtextEncode("\xC3\xA9"), "+C3+A9");
    EXPECT_EQ(xtextEncode(""), "");
}

TEST(SmtpCommands, AuthPayloadsAndTheirTraces) {
    struct Case {
        SmtpCommand command;
        const char* prefix;   // what stands before the Base64 payload
        std::string decoded;  // the payload, decoded
        const char* traceText;
    };
    // The PLAIN payload is NUL, user, NUL, password. Here that is 1 + 4 + 1 + 6 bytes, since the
    // password's "é" takes two, for 12 in all. The length is given explicitly because the embedded
    // NULs would end a C string.
    const Case cases[] = {
        {authPlainCommand("user", "s\xC3\xA9nha"), "AUTH PLAIN ",
         std::string("\0user\0s\xC3\xA9nha", 12), "AUTH PLAIN ****"},
        {authPlainCommand("", ""), "AUTH PLAIN ", std::string("\0\0", 2), "AUTH PLAIN ****"},
        {authXOAuth2Command("me@x.example", "tok3n"), "AUTH XOAUTH2 ",
         "user=me@x.example\x01"
         "auth=Bearer tok3n\x01\x01",
         "AUTH XOAUTH2 ****"},
        {authResponse("password"), "", "password", "****"},
        // RFC 7628 §3.1, and its example's exact bytes below.
        {authOAuthBearerCommand("me@x.example", "smtp.x.example", "587", "tok3n"),
         "AUTH OAUTHBEARER ",
         "n,a=me@x.example,\x01"
         "host=smtp.x.example\x01"
         "port=587\x01"
         "auth=Bearer tok3n\x01\x01",
         "AUTH OAUTHBEARER ****"},
        // "," and "=" in the user are escaped as the GS2 header's saslname wants.
        {authOAuthBearerCommand("a,b=c@x", "h", "25", "t"), "AUTH OAUTHBEARER ",
         "n,a=a=2Cb=3Dc@x,\x01"
         "host=h\x01"
         "port=25\x01"
         "auth=Bearer t\x01\x01",
         "AUTH OAUTHBEARER ****"},
        // No user: no authorization identity at all.
        {authOAuthBearerCommand("", "h", "25", "t"), "AUTH OAUTHBEARER ",
         "n,,\x01"
         "host=h\x01"
         "port=25\x01"
         "auth=Bearer t\x01\x01",
         "AUTH OAUTHBEARER ****"},
        {oauthBearerErrorResponse(), "", "\x01", "****"},
        {xoauth2ErrorResponse(), "", "", "****"},
    };
    // Decoding the part after the fixed prefix checks the payload bytes themselves, whatever
    // Base64 line breaking or padding produced them. ASSERT stops the test on a wrong prefix
    // because the substr after it would then be meaningless.
    for (const Case& c : cases) {
        const std::string prefix = c.prefix;
        ASSERT_EQ(c.command.line.substr(0, prefix.size()), prefix);
        EXPECT_EQ(textutil::base64Decode(c.command.line.substr(prefix.size())), c.decoded);
        // Trace text keeps the command words and hides every credential, even an empty one, behind
        // "****".
        EXPECT_EQ(c.command.traceText, c.traceText);
    }
    // This one line is compared verbatim so that the encoded form, padding included, is pinned as
    // well.
    EXPECT_EQ(authPlainCommand("user", "pass").line, "AUTH PLAIN AHVzZXIAcGFzcw==");
    EXPECT_EQ(authLoginCommand().line, "AUTH LOGIN");
    EXPECT_EQ(authCramMd5Command().line, "AUTH CRAM-MD5");
    EXPECT_EQ(authCancelCommand().line, "*");
    EXPECT_EQ(oauthBearerErrorResponse().line, "AQ==");
    EXPECT_EQ(xoauth2ErrorResponse().line, "");
    // The example of RFC 7628 §4.1.
    EXPECT_EQ(
        authOAuthBearerCommand("user@example.com", "server.example.com", "143",
                               "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==")
            .line,
        "AUTH OAUTHBEARER "
        "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVhcmVy"
        "IHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
}

// cramMd5Response takes the whole "334 " reply, decodes the challenge after the code, and answers
// with the Base64 of the user, a space and the lowercase hex digest.
TEST(SmtpCommands, CramMd5ResponseOfRfc2195) {
    // The example exchange of RFC 2195.
    const std::string challenge =
        "334 " + textutil::base64Encode("<1896.697170952@postoffice.reston.mci.net>");
    const SmtpCommand response = cramMd5Response("tim", "tanstaaftanstaaf", challenge);
    EXPECT_EQ(textutil::base64Decode(response.line), "tim b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(response.traceText, "****");

    // Blanks and line breaks inside the challenge's Base64 do not change it.
    std::string spaced = challenge;
    // Position 10 lies inside the Base64 text, after "334 " and six more characters, so the
    // whitespace lands within the encoded challenge.
    spaced.insert(10, " \r\n");
    EXPECT_EQ(cramMd5Response("tim", "tanstaaftanstaaf", spaced).line, response.line);
}

// addressProblem returns an empty string for an address it accepts. Otherwise its message quotes a
// printable form of the address: CR and LF as \r and \n, other control bytes and DEL as \x with
// uppercase hex, and every other byte as it is. The message itself never holds a raw line break.
TEST(SmtpCommands, AddressesThatMayNotReachTheWire) {
    struct Case {
        std::string address;
        const char* shown;  // how the failure names it; nullptr for an accepted address
    };
    const Case cases[] = {
        {"user@host.example", nullptr},
        {"name+tag@host.example", nullptr},
        {"", nullptr},
        {"a@b.example\r\nRCPT TO:<evil@x.example>", "a@b.example\\r\\nRCPT TO:<evil@x.example>"},
        {"a@b\n.example", "a@b\\n.example"},
        {"a\tb@c.example", "a\\x09b@c.example"},
        {std::string("a\0b@c.example", 13), "a\\x00b@c.example"},
        {"a\x7f@c.example", "a\\x7F@c.example"},
        {"a>@c.example", "a>@c.example"},
        {"<a@c.example", "<a@c.example"},
        {"jo\xC3\xA3o@c.example", "jo\xC3\xA3o@c.example"},
    };
    for (const Case& c : cases) {
        const std::string problem = addressProblem(c.address);
        if (c.shown == nullptr) {
            EXPECT_EQ(problem, "") << c.address;
        } else {
            EXPECT_NE(problem.find(std::string("\"") + c.shown + "\""), std::string::npos)
                << problem;
            EXPECT_EQ(problem.find_first_of("\r\n"), std::string::npos) << problem;
        }
    }
}

// The index of the first element that holds a CR or an LF is returned, or npos if none does:
// "b\rc" at index 1 wins over "d\n" at index 2.
TEST(SmtpCommands, LinesHoldingALineBreak) {
    EXPECT_EQ(findLineWithLineBreak({"a", "b", ""}), std::string::npos);
    EXPECT_EQ(findLineWithLineBreak({"a", "b\rc", "d\n"}), 1u);
    EXPECT_EQ(findLineWithLineBreak({"ok", "x\r\n.\r\nMAIL FROM:<a@b>"}), 1u);
    EXPECT_EQ(findLineWithLineBreak({}), std::string::npos);
}

// Joining the pieces gives the byte stream that reaches the server, so content can be checked
// apart from how it was split.
std::string joined(const StringList& pieces) {
    std::string all;
    for (const std::string& piece : pieces) {
        all += piece;
    }
    return all;
}

// Each line gains CR LF, and only a leading dot is doubled. No lines give no pieces, and one empty
// line gives one bare CR LF piece.
TEST(SmtpData, DotTransparency) {
    const StringList lines{".", "..", " .", "", "a.b", ".x"};
    EXPECT_EQ(joined(dataPieces(lines)), "..\r\n...\r\n .\r\n\r\na.b\r\n..x\r\n");
    EXPECT_TRUE(dataPieces({}).empty());
    EXPECT_EQ(dataPieces({""}), StringList{"\r\n"});
}

// Stuffed lines gather in a buffer. Before a line is added, the buffer is emitted as a piece if
// its size plus the stuffed line's length, without CR LF, is 1500 or more and the buffer is not
// empty. With a 702-byte buffer, a 797-byte line sums to 1499 and joins it for 1501 bytes, while
// 798 sums to 1500 and starts a new piece.
TEST(SmtpData, PiecesOfAbout1500Bytes) {
    const std::string l1499(1499, 'x');
    const std::string l1500(1500, 'y');
    const std::string l700(700, 'z');
    const std::string dotted = "." + std::string(796, 'd');  // 798 once stuffed
    struct Case {
        const char* name;
        StringList lines;
        std::vector<std::size_t> pieceSizes;
    };
    const std::vector<Case> cases = {
        // 702 + 700 = 1402 < 1500: joined; the third line would reach 2102.
        {"short lines gather", {l700, l700, l700}, {1404, 702}},
        // The buffer (702) plus 798 is exactly 1500: the buffer goes first.
        {"reaching 1500 closes the piece", {l700, std::string(798, 'w')}, {702, 800}},
        {"797 still fits", {l700, std::string(797, 'w')}, {1501}},
        {"a long line stands alone", {"a", l1500, "b"}, {3, 1502, 3}},
        {"a long first line is never preceded by an empty piece", {l1500}, {1502}},
        {"a full piece closes even before an empty line", {l1499, ""}, {1501, 2}},
        {"the stuffed dot counts", {l700, dotted}, {702, 800}},
    };
    for (const Case& c : cases) {
        const StringList pieces = dataPieces(c.lines);
        std::vector<std::size_t> sizes;
        for (const std::string& piece : pieces) {
            sizes.push_back(piece.size());
        }
        EXPECT_EQ(sizes, c.pieceSizes) << c.name;
        std::string expected;
        for (const std::string& line : c.lines) {
            // The expected stream is rebuilt independently of dataPieces, so the sizes check the
            // split and this check the bytes.
            expected += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
        }
        EXPECT_EQ(joined(pieces), expected) << c.name;
    }
}

}  // namespace
}  // namespace lembrix::smtp
