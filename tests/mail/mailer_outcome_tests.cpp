// The one outcome of each send, against a scripted server: which reply to which command makes a
// failure of which scope and kind, what an accepted message carries, that nothing after the
// accepted end of data turns it into a failure, that a retry is always a new transaction, and
// that a session's silent RSET costs one time-out. Then the same verdicts from a real server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mailer.h"
#include "mail/send_script.h"
#include "mail/smtpsession.h"
#include "mime/pinned_seams.h"
#include "net/tlsopenssl.h"
#include "support/captureserver.h"
#include "support/casename.h"
#include "support/scriptedserver.h"
#include "support/testca.h"

namespace lembrix::mail {
namespace {

using namespace scripted;
using testsupport::CaptureServer;
using testsupport::TestCa;

// In milliseconds: the silent-reset test expects a wait of 300 to be reported as "0,3 s".
constexpr int kShortTimeout = 300;

// Built on first use and kept for the whole run, so every TLS case shares one CA and its files.
TestCa& testCa() {
    static TestCa ca;
    return ca;
}

class RegisterOpenSsl : public ::testing::Environment {
  public:
    // Runs once before the tests, so a STARTTLS in a script finds the OpenSSL backend registered
    // as the default.
    void SetUp() override { net::TlsOpenSsl::registerAsDefault(); }
};
// gtest takes ownership of the environment; the constant exists only to make the registration
// happen during static initialisation.
const auto* const kOpenSsl = ::testing::AddGlobalTestEnvironment(new RegisterOpenSsl);

// Compared by name, so that a mismatch reads as a log would show it.
void expectFailure(const SendOutcome& outcome, SmtpStep step, FailureScope scope,
                   FailureKind kind) {
    // An ASSERT here returns only from this helper, so callers test isAccepted again before
    // reading the failure.
    ASSERT_FALSE(outcome.isAccepted()) << outcome.acceptance().reply;
    const Failure& failure = outcome.failure();
    EXPECT_EQ(smtp::stepName(failure.step), smtp::stepName(step));
    EXPECT_EQ(smtp::scopeName(failure.scope), smtp::scopeName(scope)) << failure.message;
    EXPECT_EQ(smtp::kindName(failure.kind), smtp::kindName(kind)) << failure.message;
}

// The Message-ID line of a composed message, angle brackets included.
std::string messageIdOf(const std::string& message) {
    // The leading CRLF anchors the name at the start of a header line. For "...\r\nMessage-ID:
    // <a@b>\r\n..." the result is "<a@b>". With no such header the result is empty, and with no
    // CRLF after it the rest of the text is taken.
    const std::string name = "\r\nMessage-ID: ";
    const std::size_t at = message.find(name);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + name.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

// --- failures -------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::function<void(Mailer&)> configure;
    std::vector<Exchange> script;
    bool serverCloses;  // after its last reply, as a server does after a 421
    SmtpStep step;
    FailureScope scope;
    FailureKind kind;
    // The reply code, 0 when no reply came.
    int code;
    // The reply as the failure keeps it, without its CRLF; empty when no reply came.
    std::string reply;
    // Only the case that waits out the time-out sets it.
    bool timedOut = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<FailureCase> failureCases() {
    using enum FailureScope;
    using enum FailureKind;
    // Returns a configurer that sets the number of tries. attempts(3) lets a case show that it is
    // tried only once even when more tries are allowed.
    const auto attempts = [](std::uint8_t count) {
        return [count](Mailer& m) { m.setAttempts(count); };
    };
    // One try, so any retry would show up in the dialogue as an unexpected line.
    const auto plain = attempts(1);
    const auto credentials = [](Mailer& m) {
        m.setUsername("user@lembrix.test");
        m.setPassword("secret");
    };
    const auto startTls = [](Mailer& m) { m.setSetTLS(true); };
    // The failure keeps the reply without its CRLF; the server sends it with one.
    const std::string tooManyLine = "421 4.7.0 Too many messages, closing connection";
    const std::string tooMany = tooManyLine + "\r\n";
    // Only the client line is used, as the command the 421 answers; the 235 reply is never played.
    const Exchange authPlain{"AUTH PLAIN AHVzZXJAbGVtYnJpeC50ZXN0AHNlY3JldA==", "235 ok\r\n"};
    // The verdicts the cases pin down. A 421 is the session's and throttled at any step, with the
    // server closing. 4.7.x at MAIL is a throttled sender, and at RCPT the reminder's temporary
    // failure. Another 4xx at RCPT is temporary, and 5xx is permanent for the reminder. 530 and a
    // 554 greeting belong to the login. A refused STARTTLS is the transport's. A dropped
    // connection gives code 0, in the session's scope and temporary.
    return {
        // 421: the server closes the channel, at whatever step; tried once whatever the tries.
        {"421 greeting",
         attempts(3),
         {{{}, tooMany}},
         true,
         SmtpStep::Greeting,
         Session,
         Throttled,
         421,
         tooManyLine},
        {"421 to EHLO: no HELO follows",
         attempts(3),
         {kGreetingStep, {"EHLO client.test", tooMany}},
         true,
         SmtpStep::Ehlo,
         Session,
         Throttled,
         421,
         tooManyLine},
        {"421 to AUTH",
         credentials,
         {kGreetingStep,
          {"EHLO client.test", "250-server.test\r\n250 AUTH PLAIN\r\n"},
          {authPlain.client, tooMany}},
         true,
         SmtpStep::Auth,
         Session,
         Throttled,
         421,
         tooManyLine},
        {"421 to MAIL without an enhanced code",
         attempts(3),
         {kGreetingStep, kEhloStep, {kMailFrom, "421 server.test closing\r\n"}},
         true,
         SmtpStep::MailFrom,
         Session,
         Throttled,
         421,
         "421 server.test closing"},
        {"421 to RCPT with three attempts: tried once, the 421 kept",
         attempts(3),
         {kGreetingStep, kEhloStep, {kMailFrom, kOk}, {kRcptTo, tooMany}},
         true,
         SmtpStep::Recipient,
         Session,
         Throttled,
         421,
         tooManyLine},
        {"421 to DATA",
         attempts(3),
         {kGreetingStep, kEhloStep, {kMailFrom, kOk}, {kRcptTo, kOk}, {"DATA", tooMany}},
         true,
         SmtpStep::Data,
         Session,
         Throttled,
         421,
         tooManyLine},
        {"421 after the data's end: not taken, throttled",
         attempts(3),
         {kGreetingStep, kEhloStep, {kMailFrom, kOk}, {kRcptTo, kOk}, kDataStep, {kData, tooMany}},
         true,
         SmtpStep::EndOfData,
         Session,
         Throttled,
         421,
         tooManyLine},
        // 4.7.x: a limit on the sender where the sender is judged, the recipient's own at RCPT.
        {"450 4.7.1 to MAIL: the sender's limit, not tried again",
         attempts(3),
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, "450 4.7.1 Error: too much mail from 192.0.2.7\r\n"},
          kQuitStep},
         false,
         SmtpStep::MailFrom,
         Session,
         Throttled,
         450,
         "450 4.7.1 Error: too much mail from 192.0.2.7"},
        {"451 4.7.1 rate limit to MAIL, connection kept: throttled",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, "451 4.7.1 Sending rate exceeded, try later\r\n"},
          kQuitStep},
         false,
         SmtpStep::MailFrom,
         Session,
         Throttled,
         451,
         "451 4.7.1 Sending rate exceeded, try later"},
        {"450 4.7.1 to RCPT: this recipient's temporary failure",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo,
           "450 4.7.1 <cliente@example.test>: Recipient address rejected: Access denied\r\n"},
          kQuitStep},
         false,
         SmtpStep::Recipient,
         Reminder,
         Temporary,
         450,
         "450 4.7.1 <cliente@example.test>: Recipient address rejected: Access denied"},
        {"450 4.2.1 mailbox busy: transient but not a limit",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, "450 4.2.1 Try later\r\n"},
          kQuitStep},
         false,
         SmtpStep::Recipient,
         Reminder,
         Temporary,
         450,
         "450 4.2.1 Try later"},
        {"550 5.7.1 policy refusal: permanent",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, "550 5.7.1 Relay denied\r\n"},
          kQuitStep},
         false,
         SmtpStep::Recipient,
         Reminder,
         Permanent,
         550,
         "550 5.7.1 Relay denied"},
        {"552 to the data's end: this message's, permanent",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, kOk},
          kDataStep,
          {kData, "552 5.3.4 Message too big\r\n"},
          kQuitStep},
         false,
         SmtpStep::EndOfData,
         Reminder,
         Permanent,
         552,
         "552 5.3.4 Message too big"},
        {"530 to MAIL: the login's, not the message's",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, "530 5.7.0 Authentication required\r\n"},
          kQuitStep},
         false,
         SmtpStep::MailFrom,
         Login,
         Permanent,
         530,
         "530 5.7.0 Authentication required"},
        // The login: greeting, EHLO after STARTTLS, STARTTLS itself.
        {"554 greeting: the login's",
         attempts(3),
         {{{}, "554 5.3.2 No SMTP service here\r\n"}, kQuitStep},
         false,
         SmtpStep::Greeting,
         Login,
         Permanent,
         554,
         "554 5.3.2 No SMTP service here"},
        {"454 to STARTTLS: a TLS failure, nothing more is sent",
         [startTls, credentials](Mailer& m) {
             // Both settings apply. The script ends at STARTTLS's refusal, so no AUTH follows even
             // though credentials are set.
             startTls(m);
             credentials(m);
         },
         {kGreetingStep,
          {"EHLO client.test", "250-server.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"},
          {"STARTTLS", "454 4.7.0 TLS not available due to local problem\r\n"},
          kQuitStep},
         false,
         SmtpStep::StartTls,
         Transport,
         Temporary,
         454,
         "454 4.7.0 TLS not available due to local problem"},
        {"554 to the EHLO after STARTTLS: the login's, no AUTH and no MAIL",
         [startTls, credentials](Mailer& m) {
             // The true in the STARTTLS exchange marks where TLS begins, and it also makes the
             // test give the server a certificate.
             startTls(m);
             credentials(m);
         },
         {kGreetingStep,
          {"EHLO client.test", "250-server.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"},
          {"STARTTLS", "220 2.0.0 Ready to start TLS\r\n", true},
          {"EHLO client.test", "554 5.7.1 Access denied\r\n"},
          kQuitStep},
         false,
         SmtpStep::Ehlo,
         Login,
         Permanent,
         554,
         "554 5.7.1 Access denied"},
        // No reply at all.
        {"a connection closed in the middle: the session's, temporary",
         plain,
         {kGreetingStep, kEhloStep, {kMailFrom, kOk}, {kRcptTo, ""}},
         true,
         SmtpStep::Recipient,
         Session,
         Temporary,
         0,
         ""},
        {"no reply to the data's end: the transport's time-out",
         [](Mailer& m) { m.smtp().setTimeout(kShortTimeout); },
         {kGreetingStep, kEhloStep, {kMailFrom, kOk}, {kRcptTo, kOk}, kDataStep, {kData, ""}},
         false,
         SmtpStep::EndOfData,
         Transport,
         Temporary,
         0,
         "",
         true},
    };
}

class MailerOutcomeOfAFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MailerOutcomeOfAFailure, IsDecidedByTheCommandTheReplyAnswers) {
    const FailureCase& c = GetParam();
    // Composed with the case's own setup, so its line count matches the data the mailer sends.
    const std::string composed = composedMessage(c.configure);
    ScriptedServer server;
    const Lines expected = playScript(server, c.script, composed, c.serverCloses);
    // Only scripts that reach STARTTLS get a TLS server, using the test CA's localhost
    // certificate.
    if (std::any_of(c.script.begin(), c.script.end(),
                    [](const Exchange& step) { return step.startTls; })) {
        server.useTls(testCa().localhost(), false);
    }
    server.start();
    {
        // The mailer lives only in this block, so it is gone before the server is waited on.
        Mailer mailer;
        fillMessage(mailer);
        connectTo(mailer, server);
        // Set for every case; only the STARTTLS cases use it.
        mailer.smtp().sock().ssl().setCertCAFile(testCa().caFile());
        // Runs after connectTo, so a case's own setting, such as the short time-out, wins.
        c.configure(mailer);
        EXPECT_THROW(mailer.send(false), Error);

        const SendOutcome& outcome = mailer.lastOutcome();
        expectFailure(outcome, c.step, c.scope, c.kind);
        // This guard is needed because expectFailure's ASSERT does not stop this test.
        if (!outcome.isAccepted()) {
            const Failure& failure = outcome.failure();
            EXPECT_EQ(failure.replyCode, c.code);
            EXPECT_EQ(failure.reply, c.reply);
            EXPECT_EQ(failure.timedOut, c.timedOut);
            // The whole text the send threw.
            EXPECT_EQ(failure.message, mailer.getLastSmtpError());
            // A case with a reply must show it on its own line after the step's text, e.g.
            // "...\r\n421 4.7.0 Too many messages, closing connection".
            if (!c.reply.empty()) {
                EXPECT_NE(failure.message.find("\r\n" + c.reply), std::string::npos)
                    << failure.message;
            }
        }
    }
    server.waitFinished();
    // The client's side: every line it sent, in order, and nothing beyond the scripted QUIT after
    // the failure.
    EXPECT_EQ(foldData(server.lines(), lineCount(composed)), expected);
    EXPECT_EQ(server.failures(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Replies, MailerOutcomeOfAFailure, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return testsupport::caseName(info.param.name);
                         });

// Failures the component decides before a word reaches the server.
TEST(MailerOutcomeOfAFailure, BeforeAnythingIsSent) {
    // An empty host fails at Connect, with a local and permanent verdict and a fixed text.
    Mailer mailer;
    fillMessage(mailer);
    mailer.setHost("");
    EXPECT_THROW(mailer.send(false), Error);
    expectFailure(mailer.lastOutcome(), SmtpStep::Connect, FailureScope::Local,
                  FailureKind::Permanent);
    EXPECT_EQ(mailer.lastOutcome().failure().message, "SMTP Error: Server not informed");

    // The same Mailer serves a second failure, now with a host set, so the send gets as far as the
    // envelope check.
    fillMessage(mailer);
    mailer.setHost("127.0.0.1");
    // The component refuses such an address already; the send checks the envelope again.
    mailer.mimeMessage().header().ccList().push_back("jo\xC3\xA3o@example.test");
    EXPECT_THROW(mailer.send(false), Error);
    expectFailure(mailer.lastOutcome(), SmtpStep::Recipient, FailureScope::Reminder,
                  FailureKind::Permanent);
    EXPECT_TRUE(mailer.lastOutcome().failure().message.starts_with(
        "SMTP Error: Unable to send CC list.\r\nAddress refused, nothing sent: "))
        << mailer.lastOutcome().failure().message;
    // No reply came, so the code is 0 although the verdict is permanent.
    EXPECT_EQ(mailer.lastOutcome().failure().replyCode, 0);
}

// --- acceptance -----------------------------------------------------------------------------

struct AcceptanceCase {
    const char* name;
    // The server's answer to QUIT ("" for none), and whether it closes without one.
    std::string quitAnswer;
    bool serverCloses;
    // Words the warning must hold; empty when there must be none.
    std::string warning;
};

void PrintTo(const AcceptanceCase& c, std::ostream* os) {
    *os << c.name;
}

class MailerOutcomeOfAnAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

// The server took the message: its final reply, the Message-ID and the recipients are the
// outcome, and what QUIT meets only leaves a warning; nothing is thrown.
TEST_P(MailerOutcomeOfAnAcceptance, NothingAfterTheDataTurnsItIntoAFailure) {
    const AcceptanceCase& c = GetParam();
    // One CC and one BCC, so the outcome must list three recipients. The same lambda composes the
    // expected message and sets up the mailer.
    const auto copies = [](Mailer& m) {
        m.addCC("Financeiro <fin@example.test>");
        m.addBCC("arquivo@lembrix.test");
    };
    const std::string composed = composedMessage(copies);
    // The final reply as the outcome must keep it, without CRLF.
    const std::string queued = "250 2.0.0 Ok: queued as 4Bx3c";
    ScriptedServer server;
    // The RCPTs go in the order To, CC, BCC, each taken, then a single QUIT whose answer the case
    // chooses.
    const Lines expected = playScript(server,
                                      {kGreetingStep,
                                       kEhloStep,
                                       {kMailFrom, kOk},
                                       {kRcptTo, kOk},
                                       {"RCPT TO:<fin@example.test>", kOk},
                                       {"RCPT TO:<arquivo@lembrix.test>", kOk},
                                       kDataStep,
                                       {kData, queued + "\r\n"},
                                       {"QUIT", c.quitAnswer}},
                                      composed, c.serverCloses);
    server.start();
    {
        Mailer mailer;
        fillMessage(mailer);
        copies(mailer);
        connectTo(mailer, server);
        // Three tries are allowed, yet whatever QUIT meets, the message is not sent again.
        mailer.setAttempts(3);
        bool after = false;
        // The after-send event must already see the outcome as accepted.
        mailer.onAfterMailProcess = [&after](Mailer& m) {
            after = true;
            EXPECT_TRUE(m.lastOutcome().isAccepted()) << "decided before the after-send event";
        };
        EXPECT_NO_THROW(mailer.send(false));
        EXPECT_TRUE(after);
        // An accepted send leaves no error text, even when QUIT left a warning.
        EXPECT_EQ(mailer.getLastSmtpError(), "");

        const SendOutcome& outcome = mailer.lastOutcome();
        ASSERT_TRUE(outcome.isAccepted()) << outcome.failure().message;
        const Accepted& accepted = outcome.acceptance();
        EXPECT_EQ(accepted.reply, queued);
        // The outcome's Message-ID is the one in the composed header, brackets included.
        EXPECT_EQ(accepted.messageId, messageIdOf(composed));
        EXPECT_FALSE(accepted.messageId.empty());
        // The recipients are listed in the order their RCPTs were sent.
        EXPECT_EQ(accepted.recipients,
                  (Lines{kRecipient, "fin@example.test", "arquivo@lembrix.test"}));
        // An empty expectation means no warning at all; otherwise the warning need only contain
        // the words.
        if (c.warning.empty()) {
            EXPECT_EQ(accepted.warning, "");
        } else {
            EXPECT_NE(accepted.warning.find(c.warning), std::string::npos) << accepted.warning;
        }
    }
    server.waitFinished();
    // One QUIT, never tried again, and the message sent once.
    EXPECT_EQ(foldData(server.lines(), lineCount(composed)), expected);
}

// Every QUIT outcome, a 421 and a close included, leaves the send accepted; any answer but 221, or
// silence, only adds a warning.
INSTANTIATE_TEST_SUITE_P(
    Quit, MailerOutcomeOfAnAcceptance,
    ::testing::Values(
        AcceptanceCase{"QUIT answered 221", "221 2.0.0 Bye\r\n", false, ""},
        AcceptanceCase{"QUIT refused", "451 4.3.0 Try again\r\n", false, "451 4.3.0 Try again"},
        AcceptanceCase{"QUIT answered 421 after the data was taken: a retry would send it twice",
                       "421 4.7.0 Too many messages, closing connection\r\n", true,
                       "421 4.7.0 Too many messages"},
        AcceptanceCase{"QUIT answered 554", "554 5.5.1 Error\r\n", false, "554 5.5.1 Error"},
        AcceptanceCase{"connection closed without an answer to QUIT", "", true,
                       "encerrou a conexão sem responder"}),
    [](const ::testing::TestParamInfo<AcceptanceCase>& info) {
        return testsupport::caseName(info.param.name);
    });

// --- PIPELINING on a connection of one message -----------------------------------------------

struct PipelinedCase {
    const char* name;
    std::vector<Exchange> script;  // after the greeting
    bool accepted;
    // The failure (when not accepted): its step, verdict, reply and the step's fixed line.
    SmtpStep step;
    FailureScope scope;
    FailureKind kind;
    std::string reply;
    std::string stepText;
    // Accepted: words the warning must hold, empty when there must be none.
    std::string warning;
};

void PrintTo(const PipelinedCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<PipelinedCase> pipelinedCases() {
    using enum FailureScope;
    using enum FailureKind;
    // An EHLO reply offering PIPELINING, without which the mailer sends one command at a time.
    const Exchange offered{"EHLO client.test", "250-server.test\r\n250 PIPELINING\r\n"};
    const std::string queued = "250 2.0.0 Ok: queued as 4Bx3c\r\n";
    const std::string go = "354 go ahead\r\n";
    // MAIL and RCPT get no reply of their own: the server answers the whole group at DATA, with
    // the replies joined in order. For example, kOk + kOk + go answers MAIL, RCPT and DATA.
    const auto group = [&offered](std::string replies) {
        return std::vector<Exchange>{
            offered, {kMailFrom, ""}, {kRcptTo, ""}, {"DATA", std::move(replies)}};
    };
    // Appends more exchanges to a copy of a group and returns it.
    const auto plus = [](std::vector<Exchange> script, const std::vector<Exchange>& more) {
        script.insert(script.end(), more.begin(), more.end());
        return script;
    };
    // In the accepted cases the end of data gets no reply of its own. The QUIT exchange carries
    // the end's reply and then QUIT's, since both were written together. The failure fields of
    // accepted cases are not read.
    return {
        {"all taken: the end of data and QUIT in one write",
         plus(group(kOk + kOk + go), {{kData, ""}, {"QUIT", queued + "221 2.0.0 Bye\r\n"}}), true,
         SmtpStep::Connect, Local, Permanent, "", "", ""},
        {"QUIT refused after the end of data: taken, with a warning",
         plus(group(kOk + kOk + go), {{kData, ""}, {"QUIT", queued + "451 4.3.0 Try again\r\n"}}),
         true, SmtpStep::Connect, Local, Permanent, "", "", "451 4.3.0 Try again"},
        {"the only recipient refused: no data, QUIT, the recipient's failure",
         plus(group(kOk + "550 5.1.1 No such user\r\n" + "554 5.5.1 No valid recipients\r\n"),
              {kQuitStep}),
         false, SmtpStep::Recipient, Reminder, Permanent, "550 5.1.1 No such user",
         "SMTP Error: Unable to send MailTo.", ""},
        {"DATA refused: no data, QUIT, DATA's failure",
         plus(group(kOk + kOk + "554 5.3.0 No data now\r\n"), {kQuitStep}), false, SmtpStep::Data,
         Reminder, Permanent, "554 5.3.0 No data now", "SMTP Error: Unable to send Mail data.", ""},
        {"the end of data refused: its failure, not QUIT's, and no second QUIT",
         plus(group(kOk + kOk + go),
              {{kData, ""}, {"QUIT", "554 5.7.1 Message rejected\r\n221 2.0.0 Bye\r\n"}}),
         false, SmtpStep::EndOfData, Reminder, Permanent, "554 5.7.1 Message rejected",
         "SMTP Error: Unable to send Mail data.", ""},
        {"not offered: one command at a time, as without the setting",
         {kEhloStep, {kMailFrom, kOk}, {kRcptTo, kOk}, kDataStep, {kData, queued}, kQuitStep},
         true,
         SmtpStep::Connect,
         Local,
         Permanent,
         "",
         "",
         ""},
    };
}

class MailerPipelinedConnection : public ::testing::TestWithParam<PipelinedCase> {};

// With pipelining asked for and no session, a server that offers PIPELINING gets the
// transaction in one write and QUIT behind the end of data; each refusal stays its command's.
TEST_P(MailerPipelinedConnection, GroupsTheTransactionAndKeepsEachReplyItsCommands) {
    const PipelinedCase& c = GetParam();
    // Nothing is added to the message, so it matches what fillMessage alone composes.
    const std::string composed = composedMessage([](Mailer&) {});
    // The greeting is common to every case and is put in front here.
    std::vector<Exchange> script{kGreetingStep};
    script.insert(script.end(), c.script.begin(), c.script.end());
    ScriptedServer server;
    const Lines expected = playScript(server, script, composed);
    server.start();
    {
        Mailer mailer;
        fillMessage(mailer);
        connectTo(mailer, server);
        // Asked for on a connection with no session; the last case shows it has no effect unless
        // the server offers PIPELINING.
        mailer.setPipelining(true);
        if (c.accepted) {
            EXPECT_NO_THROW(mailer.send(false));
        } else {
            EXPECT_THROW(mailer.send(false), Error);
        }
        const SendOutcome& outcome = mailer.lastOutcome();
        if (c.accepted) {
            ASSERT_TRUE(outcome.isAccepted()) << outcome.failure().message;
            EXPECT_EQ(outcome.acceptance().reply, "250 2.0.0 Ok: queued as 4Bx3c");
            if (c.warning.empty()) {
                EXPECT_EQ(outcome.acceptance().warning, "");
            } else {
                EXPECT_NE(outcome.acceptance().warning.find(c.warning), std::string::npos)
                    << outcome.acceptance().warning;
            }
        } else {
            expectFailure(outcome, c.step, c.scope, c.kind);
            if (!outcome.isAccepted()) {
                EXPECT_EQ(outcome.failure().reply, c.reply);
                // The message begins with the step's line, CRLF, then the reply the refused
                // command got, not the reply to a later command.
                EXPECT_TRUE(outcome.failure().message.starts_with(c.stepText + "\r\n" + c.reply))
                    << outcome.failure().message;
            }
        }
    }
    server.waitFinished();
    // A refusal before the data leaves a QUIT right behind DATA, which is not message data.
    const bool dataSent = std::find(expected.begin(), expected.end(), kData) != expected.end();
    EXPECT_EQ(dataSent ? foldData(server.lines(), lineCount(composed)) : server.lines(), expected);
    EXPECT_EQ(server.failures(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Replies, MailerPipelinedConnection, ::testing::ValuesIn(pipelinedCases()),
                         [](const ::testing::TestParamInfo<PipelinedCase>& info) {
                             return testsupport::caseName(info.param.name);
                         });

// --- retries --------------------------------------------------------------------------------

struct RetryCase {
    const char* name;
    std::vector<Exchange> script;
    bool accepted;
    // The failure reported: the first of the tries.
    SmtpStep step;
    FailureScope scope;
    FailureKind kind;
    std::string reply;
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

class MailerRetry : public ::testing::TestWithParam<RetryCase> {};

// With three tries, a transaction the server ended is never continued: each retry starts a new
// one after RSET, so no DATA follows a refused one; a sending limit is not tried again.
TEST_P(MailerRetry, IsANewTransactionAndReportsTheFirstRefusal) {
    const RetryCase& c = GetParam();
    const std::string composed = composedMessage([](Mailer&) {});
    ScriptedServer server;
    const Lines expected = playScript(server, c.script, composed);
    server.start();
    {
        Mailer mailer;
        fillMessage(mailer);
        connectTo(mailer, server);
        // Three tries are allowed; the cases show which replies use them.
        mailer.setAttempts(3);
        // Caught rather than expected, since one case is accepted and does not throw.
        try {
            mailer.send(false);
        } catch (const Error&) {
        }
        const SendOutcome& outcome = mailer.lastOutcome();
        EXPECT_EQ(outcome.isAccepted(), c.accepted);
        if (!c.accepted) {
            expectFailure(outcome, c.step, c.scope, c.kind);
            EXPECT_EQ(outcome.failure().reply, c.reply);
        }
    }
    server.waitFinished();
    // The message data is folded, so each send of it shows as one kData line.
    const Lines sent = foldData(server.lines(), lineCount(composed));
    EXPECT_EQ(sent, expected);
    // Every DATA follows its own MAIL FROM.
    std::string last;
    for (const std::string& line : sent) {
        if (line == "DATA") {
            EXPECT_EQ(last.substr(0, 4), "RCPT");
        }
        last = line;
    }
}

// 451 4.7.1 after the data is a limit and is not retried. 451 4.3.0 is retried from RSET and then
// taken. After 450 then 550, the first, temporary refusal is reported. 554 at the end is final.
// The accepted case leaves the failure fields empty.
INSTANTIATE_TEST_SUITE_P(
    Tries, MailerRetry,
    ::testing::Values(RetryCase{"a sending limit after the data: DATA once, its reply kept",
                                {kGreetingStep,
                                 kEhloStep,
                                 {kMailFrom, kOk},
                                 {kRcptTo, kOk},
                                 kDataStep,
                                 {kData, "451 4.7.1 Too many messages, slow down\r\n"},
                                 kQuitStep},
                                false,
                                SmtpStep::EndOfData,
                                FailureScope::Session,
                                FailureKind::Throttled,
                                "451 4.7.1 Too many messages, slow down"},
                      RetryCase{
                          "a temporary refusal of the data: RSET and a new transaction, then taken",
                          {kGreetingStep,
                           kEhloStep,
                           {kMailFrom, kOk},
                           {kRcptTo, kOk},
                           kDataStep,
                           {kData, "451 4.3.0 Queue file write error\r\n"},
                           {"RSET", kOk},
                           {kMailFrom, kOk},
                           {kRcptTo, kOk},
                           kDataStep,
                           {kData, "250 2.0.0 queued\r\n"},
                           kQuitStep},
                          true,
                          {},
                          {},
                          {},
                          ""},
                      RetryCase{"a temporary refusal, then a permanent one: the first is reported",
                                {kGreetingStep,
                                 kEhloStep,
                                 {kMailFrom, kOk},
                                 {kRcptTo, "450 4.2.1 Try later\r\n"},
                                 {"RSET", kOk},
                                 {kMailFrom, kOk},
                                 {kRcptTo, "550 5.1.1 No such user\r\n"},
                                 kQuitStep},
                                false,
                                SmtpStep::Recipient,
                                FailureScope::Reminder,
                                FailureKind::Temporary,
                                "450 4.2.1 Try later"},
                      RetryCase{"a permanent refusal of the data's end: not tried again",
                                {kGreetingStep,
                                 kEhloStep,
                                 {kMailFrom, kOk},
                                 {kRcptTo, kOk},
                                 kDataStep,
                                 {kData, "554 5.7.1 Message rejected\r\n"},
                                 kQuitStep},
                                false,
                                SmtpStep::EndOfData,
                                FailureScope::Reminder,
                                FailureKind::Permanent,
                                "554 5.7.1 Message rejected"}),
    [](const ::testing::TestParamInfo<RetryCase>& info) {
        return testsupport::caseName(info.param.name);
    });

// --- sessions -------------------------------------------------------------------------------

struct SilentResetCase {
    const char* name;
    // Whether the session groups commands, which decides which lines go out before the silence.
    bool pipelining;
};

void PrintTo(const SilentResetCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionSilentReset : public ::testing::TestWithParam<SilentResetCase> {};

// A server that falls silent at the RSET before the second message: that message fails as the
// transport's time-out, at RSET, after one wait; no new connection waits for a greeting.
TEST_P(SessionSilentReset, CostsOneTimeOutAndNoNewLogin) {
    const bool pipelining = GetParam().pipelining;
    const std::string composed = composedMessage([](Mailer&) {});
    // The first message, then the RSET (leading the next group when pipelined) met by silence.
    std::vector<Exchange> script;
    // Pipelined, the first message's replies come together at DATA. After its data the second
    // group, RSET, MAIL, RCPT and DATA, is written at once and answered by nothing. One by one,
    // only the RSET goes out.
    if (pipelining) {
        script = {kGreetingStep,
                  {"EHLO client.test", "250-server.test\r\n250 PIPELINING\r\n"},
                  {kMailFrom, ""},
                  {kRcptTo, ""},
                  {"DATA", kOk + kOk + "354 go ahead\r\n"},
                  {kData, kOk},
                  {"RSET", ""},
                  {kMailFrom, ""},
                  {kRcptTo, ""},
                  {"DATA", ""}};
    } else {
        script = {kGreetingStep, kEhloStep,    {kMailFrom, kOk}, {kRcptTo, kOk},
                  kDataStep,     {kData, kOk}, {"RSET", ""}};
    }
    ScriptedServer server;
    const Lines expected = playScript(server, script, composed);
    server.start();

    // One session for both Mailers, created with or without pipelining.
    const auto session = std::make_shared<SmtpSession>(pipelining);
    // Keeps the text of the last send that threw.
    std::string error;
    {
        const auto send = [&](Mailer& mailer) {
            fillMessage(mailer);
            mailer.setSession(session);
            mailer.setHost(server.host());
            mailer.setPort(server.portText());
            // 300 ms, which the error text must report as "0,3 s".
            mailer.setTimeOut(kShortTimeout);
            // Set on the session's client, the one whose connection sends EHLO client.test.
            session->client().setSystemName("client.test");
            try {
                mailer.send(false);
            } catch (const Error& thrown) {
                error = thrown.what();
            }
        };
        Mailer first;
        send(first);
        EXPECT_TRUE(first.lastOutcome().isAccepted()) << error;
        Mailer second;
        send(second);
        const SendOutcome& outcome = second.lastOutcome();
        // Its time-out flag is read only if the failure check held.
        expectFailure(outcome, SmtpStep::Reset, FailureScope::Transport, FailureKind::Temporary);
        if (!outcome.isAccepted()) {
            EXPECT_TRUE(outcome.failure().timedOut);
        }
        // The text names the step, then the server's host and port and the wait in seconds with a
        // decimal comma.
        EXPECT_EQ(error, "SMTP Error: Unable to Reset.\r\nO servidor " + server.host() + ":" +
                             server.portText() + " não respondeu em 0,3 s.");
    }
    // Still one login and one message: the failed send opened no new connection and is not
    // counted.
    EXPECT_EQ(session->logins(), 1);
    EXPECT_EQ(session->messages(), 1);
    // Ended before the wait, so the server's side of the connection can finish.
    session->end();
    server.waitFinished();
    // One connection: the first message, then RSET met by silence, and nothing more.
    EXPECT_EQ(foldData(server.lines(), lineCount(composed)), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionSilentReset,
                         ::testing::Values(SilentResetCase{"one by one", false},
                                           SilentResetCase{"pipelined", true}),
                         [](const ::testing::TestParamInfo<SilentResetCase>& info) {
                             return testsupport::caseName(info.param.name);
                         });

// On a pipelining session the first message's end of data carries the second's group. A refused
// end fails the first message alone and the second goes on where its group stands, on the same
// connection; a throttled end drops the connection at once (no QUIT, which would read as the
// second message's data), so that the group never waits out the throttle on the server.
TEST(SessionGroupAhead, ARefusedEndKeepsTheNextGroupAThrottledEndDropsIt) {
    struct Case {
        const char* name;
        std::string endReply;
        FailureScope scope;
        FailureKind kind;
        // Whether the second message's group stays on the connection once the first's end is
        // answered.
        bool secondGoesOn;
    };
    const Case cases[] = {
        {"refused", "554 5.6.0 content refused\r\n", FailureScope::Reminder, FailureKind::Permanent,
         true},
        {"throttled", "451 4.7.0 too many messages\r\n", FailureScope::Session,
         FailureKind::Throttled, false},
    };
    const std::string composed = composedMessage([](Mailer&) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After the first data the second group goes out at once. The server answers only at DATA:
        // the first end's reply, then oks for RSET, MAIL and RCPT, then 354.
        std::vector<Exchange> script = {
            kGreetingStep,
            {"EHLO client.test", "250-server.test\r\n250 PIPELINING\r\n"},
            {kMailFrom, ""},
            {kRcptTo, ""},
            {"DATA", kOk + kOk + "354 go ahead\r\n"},
            {kData, ""},
            {"RSET", ""},
            {kMailFrom, ""},
            {kRcptTo, ""},
            {"DATA", c.endReply + kOk + kOk + kOk + "354 go ahead\r\n"}};
        // Only a kept group goes on to the second message's data and QUIT.
        if (c.secondGoesOn) {
            script.insert(script.end(), {{kData, kOk}, kQuitStep});
        }
        ScriptedServer server;
        const Lines expected = playScript(server, script, composed);
        server.start();

        // A pipelining session, needed for the group to be sent ahead.
        const auto session = std::make_shared<SmtpSession>(true);
        const auto send = [&](Mailer& mailer, bool more) {
            fillMessage(mailer);
            mailer.setSession(session);
            mailer.setHost(server.host());
            mailer.setPort(server.portText());
            mailer.setTimeOut(kReplyTimeout);
            session->client().setSystemName("client.test");
            // Giving the next envelope is what lets the client send the second group behind the
            // first data.
            if (more) {
                mailer.setNextEnvelope(smtp::SmtpClient::NextEnvelope{kSender, {kRecipient}});
            }
            try {
                mailer.send(false);
            } catch (const Error&) {
            }
        };
        Mailer first;
        send(first, true);
        expectFailure(first.lastOutcome(), SmtpStep::EndOfData, c.scope, c.kind);
        // Both follow the case: a refused end keeps the group and the connection, and a throttled
        // one keeps neither.
        EXPECT_EQ(session->client().groupSentAhead(), c.secondGoesOn);
        EXPECT_EQ(session->client().connected(), c.secondGoesOn);
        if (c.secondGoesOn) {
            Mailer second;
            // The second message gets no next envelope, so QUIT follows its data.
            send(second, false);
            EXPECT_TRUE(second.lastOutcome().isAccepted());
            // The second message went out on the same login.
            EXPECT_EQ(session->logins(), 1);
        }
        session->end();
        server.waitFinished();
        EXPECT_EQ(foldData(server.lines(), lineCount(composed)), expected);
    }
}

// --- a real server --------------------------------------------------------------------------

constexpr const char* kUser = "cobranca@lembrix.test";
constexpr const char* kPassword = "senha-do-teste";

struct RealReplyCase {
    const char* name;
    std::string reply;  // the server's answer to RCPT TO for the recipient; "" takes it
    bool accepted;
    FailureScope scope;
    FailureKind kind;
};

void PrintTo(const RealReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class MailerOutcomeRealServer : public ::testing::TestWithParam<RealReplyCase> {};

TEST_P(MailerOutcomeRealServer, OfTheReplyToTheRecipient) {
    const RealReplyCase& c = GetParam();
    const std::string recipient = "cliente@example.test";
    CaptureServer::Settings settings;
    settings.user = kUser;
    settings.password = kPassword;
    // Without a reply the recipient is taken as usual; with one, the server answers that
    // recipient's RCPT with it.
    if (!c.reply.empty()) {
        settings.throttled = {{recipient, 1, c.reply}};
    }
    CaptureServer server(settings);

    Mailer mailer;
    testing::pinSeams(mailer.mimeMessage());
    // One try, so the server's refusal is the verdict without a retry.
    mailer.setAttempts(1);
    mailer.setHost("127.0.0.1");
    mailer.setPort(server.port());
    mailer.setUsername(kUser);
    mailer.setPassword(kPassword);
    mailer.setTimeOut(10000);
    mailer.setFrom(kUser);
    mailer.setSubject("Lembrete de vencimento");
    mailer.addAddress(recipient);
    mailer.altBody() = {"Prezado cliente,", "Obrigado."};
    try {
        mailer.send(false);
    } catch (const Error&) {
    }
    const SendOutcome& outcome = mailer.lastOutcome();
    EXPECT_EQ(outcome.isAccepted(), c.accepted);
    if (c.accepted) {
        // The server's final reply, as the outcome keeps it.
        EXPECT_EQ(outcome.acceptance().reply, "250 2.0.0 Message accepted");
        EXPECT_EQ(outcome.acceptance().recipients, Lines{recipient});
        EXPECT_EQ(outcome.acceptance().warning, "");
        ASSERT_EQ(server.count(), 1);
        // The Message-ID the outcome reports is the one in the message the server stored.
        EXPECT_NE(
            server.message(1).find("\r\nMessage-ID: " + outcome.acceptance().messageId + "\r\n"),
            std::string::npos);
    } else {
        expectFailure(outcome, SmtpStep::Recipient, c.scope, c.kind);
        EXPECT_EQ(outcome.failure().reply, c.reply);
        // A refused recipient leaves nothing stored.
        EXPECT_EQ(server.count(), 0);
    }
}

// The real server must give the same verdicts as the scripted one: at RCPT, 450 4.7.1 is temporary
// for the reminder, 550 is permanent, and 421 is a throttled session.
INSTANTIATE_TEST_SUITE_P(
    Replies, MailerOutcomeRealServer,
    ::testing::Values(RealReplyCase{"taken", "", true, {}, {}},
                      RealReplyCase{
                          "450 4.7.1 access denied to the recipient",
                          "450 4.7.1 <cliente@example.test>: Recipient address rejected: Access "
                          "denied",
                          false, FailureScope::Reminder, FailureKind::Temporary},
                      RealReplyCase{"550 mailbox unavailable", "550 5.1.1 Mailbox unavailable",
                                    false, FailureScope::Reminder, FailureKind::Permanent},
                      RealReplyCase{"421 and the connection closed",
                                    "421 4.7.0 Too many messages, closing connection", false,
                                    FailureScope::Session, FailureKind::Throttled}),
    [](const ::testing::TestParamInfo<RealReplyCase>& info) {
        return testsupport::caseName(info.param.name);
    });

}  // namespace
}  // namespace lembrix::mail
