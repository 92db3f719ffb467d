/*
 * Tests for the mail component: its defaults and limits, how address text is split, quoted and
 * refused, how a built MIME message is laid out, and how attachments, hooks, clearing and saving
 * behave. The BuiltMailer fixture sets up one mailer with a sender, a recipient, a subject and a
 * plain-text body, calling testing::pinSeams on its message first. Tests that read output must
 * call buildMimeMessage before messageLines, as the fixture's build does. TempDir gives file tests
 * a folder of their own that is deleted when the test ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mailer.h"
#include "mime/pinned_seams.h"
#include "support/files.h"
#include "textutil/codecs.h"
#include "textutil/text.h"

namespace lembrix::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// A scratch folder removed with the fixture.
class TempDir {
  public:
    // The folder name joins the run's random seed with the current test's name, so each test
    // writes to its own folder. current_test_info is only set while a test runs, so this must be
    // built inside a test body.
    TempDir() {
        path_ =
            std::filesystem::temp_directory_path() /
            ("lembrix-mail-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path_);
    }
    // The error_code overload of remove_all reports failure instead of throwing, so a folder that
    // cannot be deleted never throws out of the destructor.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // The temporary ofstream is flushed and closed at the end of its statement, so the file is
    // complete before the path is returned. Binary mode writes bytes such as NUL exactly as given,
    // with no line-ending translation.
    [[nodiscard]] std::string file(const std::string& name, const std::string& content) const {
        const auto full = path_ / name;
        std::ofstream(full, std::ios::binary) << content;
        return full.string();
    }
    // Only builds the path; nothing is created, so the code under test must create the file.
    [[nodiscard]] std::string path(const std::string& name) const {
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

// The content-type lines of the composed message, in order.
Lines contentTypes(const mime::LineList& lines) {
    Lines types;
    for (std::string_view line : lines) {
        if (line.starts_with("Content-type: ")) {
            // 14 is the length of "Content-type: ". For "Content-type: text/plain; charset=UTF-8"
            // the ';' sits at 24, giving substr(14, 10) = "text/plain". With no ';', find returns
            // npos and the length stays huge, so the rest of the line is kept. Only this exact
            // capitalisation is matched.
            types.emplace_back(line.substr(14, line.find(';') - 14));
        }
    }
    return types;
}

// A new mailer has 3 attempts, a UTF-8 default charset next to a CP1252 text charset, normal
// priority, every flag off and a timeout of 0.
TEST(Mailer, DefaultsOfANewComponent) {
    Mailer mailer;
    EXPECT_EQ(mailer.attempts(), 3);
    EXPECT_EQ(mailer.defaultCharset(), mime::CharsetCode::UTF_8);
    EXPECT_EQ(mailer.textCharset(), mime::CharsetCode::CP1252);
    EXPECT_EQ(mailer.priority(), mime::MessagePriority::MP_normal);
    EXPECT_FALSE(mailer.readingConfirmation() || mailer.deliveryConfirmation() || mailer.isHTML() ||
                 mailer.useThread());
    EXPECT_EQ(mailer.timeOut(), 0);
}

// 0 reads back as 1. Every other value, up to the uint8 maximum of 255, reads back unchanged.
TEST(Mailer, AttemptsNeverReadBelowOne) {
    const struct {
        std::uint8_t set;
        std::uint8_t reads;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {255, 255}};
    for (const auto& c : cases) {
        Mailer mailer;
        mailer.setAttempts(c.set);
        // int() makes a failure print the uint8 as a number rather than as a character.
        EXPECT_EQ(mailer.attempts(), c.reads) << int(c.set);
    }
}

// name becomes the instance's test name; entries is the list each add operation must produce.
struct AddressCase {
    const char* name;
    std::string email;
    std::string displayName;
    Lines entries;
};

class AddAddress : public ::testing::TestWithParam<AddressCase> {};

// One input goes to To, CC and Reply-To, and all three must yield the same entries. BCC is checked
// only when there is no display name, because addBCC is called here with the address alone.
TEST_P(AddAddress, SplitsOrQuotesLikeEveryAddOperation) {
    const AddressCase& c = GetParam();
    Mailer mailer;
    mailer.addAddress(c.email, c.displayName);
    mailer.addCC(c.email, c.displayName);
    mailer.addReplyTo(c.email, c.displayName);
    EXPECT_THAT(mailer.mimeMessage().header().toList(), ElementsAreArray(c.entries));
    EXPECT_THAT(mailer.mimeMessage().header().ccList(), ElementsAreArray(c.entries));
    EXPECT_THAT(mailer.replyTo(), ElementsAreArray(c.entries));
    if (c.displayName.empty()) {
        mailer.addBCC(c.email);
        EXPECT_THAT(mailer.bcc(), ElementsAreArray(c.entries));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddAddress,
    ::testing::Values(
        AddressCase{"CommaPiecesAreTrimmed", "a@x.com, b@x.com", "", {"a@x.com", "b@x.com"}},
        AddressCase{"SemicolonWinsOverComma",
                    "a@x.com,b@x.com;c@x.com",
                    "",
                    {"a@x.com,b@x.com", "c@x.com"}},
        AddressCase{"Bar", "a@x.com|b@x.com", "", {"a@x.com", "b@x.com"}},
        AddressCase{
            "QuotesProtectTheDelimiter", "\"a;b@x.com\";c@x.com", "", {"a;b@x.com", "c@x.com"}},
        AddressCase{"OneAddressIsTrimmed", "  a@x.com \t", "", {"a@x.com"}},
        AddressCase{"EmptyTextAddsNothing", "", "", {}},
        AddressCase{"NameIsQuoted", "a@x.com", "Ana Paula", {"\"Ana Paula\" <a@x.com>"}},
        AddressCase{"BlankNameMeansNoName", "a@x.com", "   ", {"a@x.com"}},
        AddressCase{"NameLosesControlCharacters", "a@x.com", "An\r\na\t", {"\"Ana\" <a@x.com>"}},
        // A name is kept as data: its quotes and brackets never take the address's place.
        AddressCase{"NameWithQuotesAndBrackets",
                    "v@x.com",
                    "ACME \"Sul\" <Vendas>",
                    {"\"ACME \\\"Sul\\\" <Vendas>\" <v@x.com>"}},
        // Pieces of a list: separators at the ends or doubled add no empty entry, blanks, tabs
        // and line breaks next to a separator are trimmed, a quoted name holding the separator
        // stays one entry, and a name outside quotes is put inside them.
        AddressCase{"FinalSeparatorAddsNoEntry", "ana@example.com,", "", {"ana@example.com"}},
        AddressCase{"DoubledSeparatorAddsNoEntry", "a@x.com,,b@x.com", "", {"a@x.com", "b@x.com"}},
        AddressCase{"FinalBarAddsNoEntry", "a@x.com|", "", {"a@x.com"}},
        AddressCase{"TabAfterTheSeparator", "a@x.com,\tb@y.com", "", {"a@x.com", "b@y.com"}},
        AddressCase{"TabBeforeTheSeparator", "a@x.com\t;b@x.com", "", {"a@x.com", "b@x.com"}},
        AddressCase{"QuotedNameWithTheSeparator",
                    "\"Silva, Ana\" <ana@example.com>",
                    "",
                    {"\"Silva, Ana\" <ana@example.com>"}},
        AddressCase{
            "NameOutsideQuotes", "Ana <a@x.com>, b@x.com", "", {"\"Ana\" <a@x.com>", "b@x.com"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mailer, AddressesThatCouldBreakAHeaderAreRefused) {
    const struct {
        std::string email;
        std::string displayName;
    } cases[] = {
        {"a@x.com\r\nBcc: z@y.com", ""},
        {"a@x.com\nb", "Ana"},
        {"a@x.com>", "Ana"},
        {"<a@x.com", "Ana"},
        {"ok@x.com, bad\x01@x.com", ""},
        {"\"Ana\" <a@x.com\r\n>", ""},
        {"\"Ana\r\n\" <a@x.com>;b@x.com", ""},
        {"Ana\t <a@x.com>, b@x.com", ""},
        {"a@x.test\nRCPT TO:<evil@x.test>", ""},
        {"a<b>@x.test", ""},
        // Headers and the envelope are ASCII: an address cannot be encoded.
        {"jo\xC3\xA3o@x.test", ""},
        {"ana@ex\xFFmple.com", "Ana"},
        // An entry that names no address.
        {"\"Ana auSo\"z <>", ""},
        {"", "Ana"},
    };
    for (const auto& c : cases) {
        Mailer mailer;
        try {
            mailer.addAddress(c.email, c.displayName);
            // Reached only when addAddress did not throw.
            ADD_FAILURE() << "accepted: " << c.email;
        } catch (const Error& error) {
            EXPECT_THAT(error.what(), HasSubstr("Invalid e-mail address")) << c.email;
        }
        // Checked after the throw, so a refused call must not leave part of its input in the list.
        EXPECT_TRUE(mailer.mimeMessage().header().toList().empty()) << c.email;
    }
    Mailer mailer;
    try {
        mailer.setFrom("me@x.com\r\nX-Evil: 1");
        ADD_FAILURE() << "sender accepted";
    } catch (const Error& error) {
        // The error shows the refused sender in quotes, with CR and LF written as \x0D and \x0A.
        EXPECT_THAT(error.what(), HasSubstr("\"me@x.com\\x0D\\x0AX-Evil: 1\""));
    }
    EXPECT_THROW(mailer.setFrom("avisos@ex\xFFmple.com"), Error);
}

// The sender name holds non-ASCII text, so the From header must be encoded. The alternate body
// "Olá" gives the plain-text part a non-ASCII character.
class BuiltMailer : public ::testing::Test {
  protected:
    BuiltMailer() {
        testing::pinSeams(mailer.mimeMessage());
        mailer.setFrom("loja@x.com");
        mailer.setFromName("Loja São José");
        mailer.addAddress("a@x.com");
        mailer.setSubject("Aviso");
        mailer.altBody() = {"Olá", "linha 2"};
    }
    // Returns a copy, so later builds do not change lines a test already holds.
    Lines build() {
        mailer.buildMimeMessage();
        return mailer.messageLines().toVector();
    }
    Mailer mailer;
};

// With both flags on, Return-Receipt-To comes before Disposition-Notification-To. Both carry the
// sender with "São José" Q-encoded as "S=C3=A3o_Jos=C3=A9".
TEST_F(BuiltMailer, ConfirmationLinesComeReturnReceiptFirst) {
    const std::string sender = "=?UTF-8?Q?Loja_S=C3=A3o_Jos=C3=A9?= <loja@x.com>";
    const struct {
        bool reading;
        bool delivery;
        Lines custom;
    } cases[] = {
        {false, false, {}},
        {true, false, {"Disposition-Notification-To: " + sender}},
        {false, true, {"Return-Receipt-To: " + sender}},
        {true, true, {"Return-Receipt-To: " + sender, "Disposition-Notification-To: " + sender}},
    };
    for (const auto& c : cases) {
        // Cleared on every pass so each case's expected list covers only that build.
        mailer.mimeMessage().header().customHeaders().clear();
        mailer.setReadingConfirmation(c.reading);
        mailer.setDeliveryConfirmation(c.delivery);
        mailer.buildMimeMessage();
        EXPECT_THAT(mailer.mimeMessage().header().customHeaders(), ElementsAreArray(c.custom));
    }
}

// CR LF is removed and the rest stays inside the quoted name, so "Bcc:" never starts a header of
// its own. A name of blanks falls back to the bare address.
TEST_F(BuiltMailer, SenderNameWithoutControlsOrBlankIsDropped) {
    mailer.setFromName("Loja\r\nBcc: z@y.com");
    EXPECT_EQ(build()[0], "From: \"LojaBcc: z@y.com\" <loja@x.com>");
    mailer.clear();
    mailer.setFromName("   ");
    EXPECT_EQ(build()[0], "From: loja@x.com");
}

// With no HTML, the root is Multipart/mixed holding one text/plain part. The decoded body begins
// with a UTF-8 BOM (EF BB BF) and ends every line, including the last, with CR LF.
TEST_F(BuiltMailer, PlainTextIsAMixedRootWithOneBase64Utf8Part) {
    const Lines lines = build();
    EXPECT_THAT(contentTypes(mailer.messageLines()), ElementsAre("Multipart/mixed", "text/plain"));
    const auto body = std::find(lines.begin(), lines.end(), "Content-Description: Message text");
    ASSERT_NE(body, lines.end());
    EXPECT_THAT(lines, ::testing::Contains("Content-type: text/plain; charset=UTF-8"));
    // The Base64 text is taken from two lines after the description line.
    EXPECT_EQ(textutil::base64Decode(*(body + 2)), "\xEF\xBB\xBFOl\xC3\xA1\r\nlinha 2\r\n");
}

// The before-process hook, recorded as -1, runs before any status. The statuses then arrive as
// start, headers, MIME parts.
TEST_F(BuiltMailer, ProgressIsReportedInOrder) {
    std::vector<int> seen;
    mailer.onBeforeMailProcess = [&](Mailer&) { seen.push_back(-1); };
    mailer.onMailProcess = [&](Mailer&, MailStatus status) { seen.push_back(int(status)); };
    mailer.buildMimeMessage();
    EXPECT_THAT(seen,
                ElementsAre(-1, int(MailStatus::pmsStartProcess), int(MailStatus::pmsConfigHeaders),
                            int(MailStatus::pmsAddingMimeParts)));
}

// HTML with an alternate body gives an alternative root whose plain part comes first, then a
// related part holding the HTML and both attachments. Only the inline attachment gets a
// Content-ID.
TEST_F(BuiltMailer, HtmlWithPlainTextIsAlternativeWithRelatedHtmlAndAttachments) {
    mailer.setIsHTML(true);
    mailer.body() = {"<p>Olá <img src=\"cid:Logo.png\"></p>"};
    mailer.addAttachmentBytes("\x89PNG", "logo.png", AttachmentDisposition::adInline);
    mailer.addAttachmentBytes("%PDF", "boleto.pdf", AttachmentDisposition::adAttachment);
    const Lines lines = build();
    EXPECT_THAT(contentTypes(mailer.messageLines()),
                ElementsAre("Multipart/alternative", "text/plain", "Multipart/related", "text/html",
                            "image/PNG", "application/PDF"));
    EXPECT_THAT(lines, ::testing::Contains("Content-ID: <logo.png>"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Content-ID"); }),
              1);
    EXPECT_THAT(lines,
                ::testing::Contains("Content-Disposition: attachment; FileName=\"boleto.pdf\""));
}

// The Content-ID carries an HTML reference's name in ASCII lines, whatever the name holds.
TEST_F(BuiltMailer, ContentIdIsAsciiWhateverTheNameHolds) {
    // " <" plus 995 characters plus ">" is 998 characters, the longest line the message standard
    // allows. One more character cannot fit, so no Content-ID is written.
    const std::string fits(995, 'x');  // folded onto a line of its own: " <" + 995 + ">"
    // Bytes outside printable ASCII, CR and LF included, are written as uppercase %XX, so
    // "a\r\nBcc: x@y" stays inside one Content-ID line.
    const struct {
        std::string name;
        Lines field;  // the Content-ID line and its continuations; none when the name can't fit
    } cases[] = {
        {"logo.png", {"Content-ID: <logo.png>"}},
        {"a\xFFlogo.png", {"Content-ID: <a%FFlogo.png>"}},
        {"log\xC3\xB3.png", {"Content-ID: <log%C3%B3.png>"}},
        {"a\r\nBcc: x@y", {"Content-ID: <a%0D%0ABcc: x@y>"}},
        {fits, {"Content-ID:", " <" + fits + ">"}},
        {fits + "x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(textutil::printableText(c.name.substr(0, 40)));
        mailer.clearAttachments();
        mailer.setIsHTML(true);
        // Joined with CR LF, these two lines refer to a name holding a line break.
        const std::size_t lineBreak = c.name.find("\r\n");
        mailer.body() = lineBreak == std::string::npos
                            ? Lines{"<img src=\"cid:" + c.name + "\">"}
                            : Lines{"<img src=\"cid:" + c.name.substr(0, lineBreak),
                                    c.name.substr(lineBreak + 2) + "\">"};
        mailer.addAttachmentBytes("\x89PNG", c.name, AttachmentDisposition::adInline);
        const Lines lines = build();
        Lines field;
        // Collects the Content-ID line and the continuation lines after it, which start with a
        // space. If no Content-ID line exists, the loop stops at once and field stays empty.
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("Content-ID"); });
        for (; line != lines.end() && (field.empty() || line->starts_with(" ")); ++line) {
            field.push_back(*line);
        }
        EXPECT_EQ(field, c.field);
    }
}

// A file attachment keeps its bytes, NUL included, is described by its file name and is inline by
// default. The stream's content is all of "already read" even though ">>" consumed "already", so
// it is read from its start. With no name, the description is "file_" plus nine digits and the
// file name matches it.
TEST_F(BuiltMailer, AttachmentsFromFilesAndStreams) {
    TempDir dir;
    const std::string path = dir.file("dados.csv", std::string("a;b\0c", 5));
    mailer.addAttachment(path);
    std::istringstream stream("already read");
    std::string skipped;
    stream >> skipped;
    mailer.addAttachment(&stream, "", AttachmentDisposition::adAttachment);
    ASSERT_EQ(mailer.attachments().size(), 2U);
    EXPECT_EQ(mailer.attachments()[0].description(), "dados.csv");
    EXPECT_EQ(mailer.attachments()[0].content(), std::string("a;b\0c", 5));
    EXPECT_EQ(mailer.attachments()[0].disposition(), AttachmentDisposition::adInline);
    EXPECT_EQ(mailer.attachments()[1].content(), "already read");
    EXPECT_TRUE(
        std::regex_match(mailer.attachments()[1].description(), std::regex("file_[0-9]{9}")));
    EXPECT_EQ(mailer.attachments()[1].fileName(), mailer.attachments()[1].description());
    mailer.clearAttachments();
    EXPECT_TRUE(mailer.attachments().empty());
}

// Without a hook, the failure is thrown as Error with the exact text. With a hook that sets
// throwIt to false, the hook gets the same text and SilentAbort is thrown instead. Neither failed
// add leaves an attachment.
TEST_F(BuiltMailer, AttachmentErrorsGoThroughTheErrorHook) {
    const auto addMissing = [](Mailer& m) { m.addAttachment("/nonexistent/dir/file.pdf"); };
    const auto addNull = [](Mailer& m) { m.addAttachment(static_cast<std::istream*>(nullptr)); };
    const struct {
        std::function<void(Mailer&)> add;
        const char* text;
    } cases[] = {{addMissing, "Add Attachment: File not Exists."},
                 {addNull, "Add Attachment: Access Violation."}};
    for (const auto& c : cases) {
        // Reset on each pass so the first half always runs without a hook.
        mailer.onMailException = nullptr;
        try {
            c.add(mailer);
            ADD_FAILURE() << c.text;
        } catch (const SilentAbort&) {
            ADD_FAILURE() << "silent without a hook";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), c.text);
        }

        std::string seen;
        mailer.onMailException = [&](Mailer&, const Error& error, bool& throwIt) {
            seen = error.what();
            throwIt = false;
        };
        EXPECT_THROW(c.add(mailer), SilentAbort);
        EXPECT_EQ(seen, c.text);
    }
    EXPECT_TRUE(mailer.attachments().empty());
}

// clear empties the recipients, BCC, Reply-To, attachments, alternate body and subject. It keeps
// the host, the sender, the sender name and the confirmation flag.
TEST_F(BuiltMailer, ClearKeepsSettingsSenderAndOptions) {
    mailer.setHost("smtp.x.com");
    mailer.setReadingConfirmation(true);
    mailer.addBCC("b@x.com");
    mailer.addReplyTo("r@x.com");
    mailer.addAttachmentBytes("x", "x.txt");
    mailer.clear();
    EXPECT_TRUE(mailer.mimeMessage().header().toList().empty());
    EXPECT_TRUE(mailer.bcc().empty() && mailer.replyTo().empty() && mailer.attachments().empty());
    EXPECT_TRUE(mailer.altBody().empty() && mailer.subject().empty());
    EXPECT_EQ(mailer.host(), "smtp.x.com");
    EXPECT_EQ(mailer.from(), "loja@x.com");
    EXPECT_EQ(mailer.fromName(), "Loja São José");
    EXPECT_TRUE(mailer.readingConfirmation());
}

// Each line, including the last, ends with CR LF. After saving, the header's To list is empty, but
// messageLines still holds the built lines, so saveToStream can write the same bytes again. A
// stream that was never opened makes saveToStream return false.
TEST_F(BuiltMailer, SavedFileAndStreamHoldTheBuiltLinesWithCrLf) {
    TempDir dir;
    const std::string path = dir.path("message.eml");
    mailer.saveToFile(path);
    std::string expected;
    // Built after saveToFile, so these are the lines that were just saved.
    for (std::string_view line : mailer.messageLines()) {
        expected.append(line).append("\r\n");
    }
    EXPECT_EQ(testsupport::readFileBytes(path), expected);
    EXPECT_TRUE(mailer.mimeMessage().header().toList().empty()) << "saving clears the message";
    std::ostringstream out;
    EXPECT_TRUE(mailer.saveToStream(out));
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(mailer.messageLines().octetsWithCrLf(), expected.size());
    std::ofstream closed;
    EXPECT_FALSE(mailer.saveToStream(closed));
}

}  // namespace
}  // namespace lembrix::mail
