// The mail component's send sequence against a scripted server: each case lists the server's
// replies and the commands the component must send, the error text it must end with, and what
// it must have cleared.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mail/background_sender.h"
#include "mail/mailer.h"
#include "mail/send_script.h"
#include "mime/pinned_seams.h"
#include "support/casename.h"
#include "support/scriptedserver.h"

namespace lembrix::mail {
namespace {

using namespace scripted;

// One row of the send table: the parameterized test configures a mailer with it, plays its script
// once per expected connection, then checks the thrown text, the lines the server received and,
// optionally, the raw bytes.
struct SendCase {
    const char* name;
    // Runs twice per case: once inside composedMessage to build the expected message, and once on
    // the real mailer after fillMessage and connectTo. Both messages therefore carry the same
    // changes.
    std::function<void(Mailer&)> configure;
    std::vector<Exchange> script;
    // Zero means the test expects no connection. The script is then never played, and the server
    // must have received no lines at all.
    int connections;    // how many times the client connects (and the script is played)
    // May contain kServerName, which the test replaces with the live server's host and port before
    // comparing.
    std::string error;  // the exact error text; empty when the send succeeds
    // Optional: the bytes the server received and the message the component composed.
    std::function<void(const std::string& received, const std::string& composed)> checkReceived;
    // Passed to playScript so the server hangs up after its last scripted reply rather than
    // waiting for the client.
    bool serverCloses = false;  // after its last answer, instead of waiting for the client
};

// Stands for the server's "host:port" in an expected error text.
constexpr std::string_view kServerName = "<server>";

// Google Test prints the parameter with this when a case fails. Only the name is written, so the
// callables and the script are not dumped.
void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds the whole table. plain, sameMessage and noData are shared by several rows as the no-op
// setup and the two common byte checks.
std::vector<SendCase> sendCases() {
    const auto plain = [](Mailer&) {};
    // The server got the composed message, byte for byte.
    const auto sameMessage = [](const std::string& received, const std::string& composed) {
        // Compares what receivedMessage takes out of the server's raw bytes with the locally
        // composed message. Any extra or missing byte in the data phase fails here.
        EXPECT_EQ(receivedMessage(received), composed);
    };
    const auto noData = [](const std::string& received, const std::string&) {
        // Searches the whole raw transcript, so any occurrence of "DATA" counts. A pass means the
        // component stopped before the data phase.
        EXPECT_EQ(received.find("DATA"), std::string::npos);
    };
    // Each row lists name, setup, script, connections, error text and byte check, in that order.
    // serverCloses is given only where it is true.
    return {
        {"delivered and cleared", plain, deliveringScript(), 1, "", sameMessage},
        {"recipient refused with one attempt: no data, the reply on the next line",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, "550 5.1.1 <cliente@example.test>: Recipient address rejected\r\n"},
          kQuitStep},
         1,
         "SMTP Error: Unable to send MailTo.\r\n"
         "550 5.1.1 <cliente@example.test>: Recipient address rejected",
         noData},
        {"a refused greeting is the login's: tried once even with three attempts",
         [](Mailer& m) { m.setAttempts(3); },
         {{{}, "554 5.3.2 Service busy\r\n"}},
         1,
         "SMTP Error: Unable to Login.\r\n554 5.3.2 Service busy",
         nullptr},
        {"a server that closes at once, three times with three attempts: the cause once",
         [](Mailer& m) { m.setAttempts(3); },
         {},
         3,
         "SMTP Error: Unable to Login.\r\nO servidor <server> encerrou a conexão sem responder.",
         nullptr,
         true},
        {"recipient refused twice with two attempts: the retry is a new transaction, both "
         "distinct replies in order",
         [](Mailer& m) { m.setAttempts(2); },
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, "450 4.2.1 Try later\r\n"},
          {"RSET", kOk},
          {kMailFrom, kOk},
          {kRcptTo, "550 5.1.1 No such user\r\n"},
          kQuitStep},
         1,
         "SMTP Error: Unable to send MailTo.\r\n450 4.2.1 Try later\r\n550 5.1.1 No such user",
         noData},
        {"a named To entry gives the bare address; CC and BCC follow in order",
         [](Mailer& m) {
             // fillMessage leaves the To list holding kRecipient, as the background test's final
             // check shows. Clearing it lets the named entry below be the only To recipient, and
             // the script still expects the plain kRcptTo command.
             m.mimeMessage().header().toList().clear();
             m.addAddress(kRecipient, "Mercado São João");
             m.addCC("\"Financeiro\" <fin@example.test>");
             m.addBCC("arquivo@lembrix.test");
         },
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, kOk},
          {"RCPT TO:<fin@example.test>", kOk},
          {"RCPT TO:<arquivo@lembrix.test>", kOk},
          kDataStep,
          {kData, kOk},
          kQuitStep},
         1,
         "",
         sameMessage},
        {"copy recipient refused",
         [](Mailer& m) { m.addCC("fin@example.test"); },
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, kOk},
          {"RCPT TO:<fin@example.test>", "450 4.2.0 Mailbox busy\r\n"},
          kQuitStep},
         1,
         "SMTP Error: Unable to send CC list.\r\n450 4.2.0 Mailbox busy",
         noData},
        {"blind-copy recipient refused",
         [](Mailer& m) { m.addBCC("arquivo@lembrix.test"); },
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, kOk},
          {"RCPT TO:<arquivo@lembrix.test>", "550 5.7.1 Not here\r\n"},
          kQuitStep},
         1,
         "SMTP Error: Unable to send BCC list.\r\n550 5.7.1 Not here",
         noData},
        {"a wrong password is a failed login, tried once even with three attempts",
         [](Mailer& m) {
             // Three attempts are allowed, yet the row expects one connection: a refused AUTH ends
             // the send without a retry.
             m.setAttempts(3);
             m.setUsername("user@lembrix.test");
             m.setPassword("wrong");
         },
         {kGreetingStep,
          {"EHLO client.test", "250-server.test\r\n250 AUTH PLAIN LOGIN CRAM-MD5\r\n"},
          {"AUTH PLAIN AHVzZXJAbGVtYnJpeC50ZXN0AHdyb25n", "535 5.7.8 Authentication failed\r\n"},
          kQuitStep},
         1,
         "SMTP Error: Unable to Login.\r\n535 5.7.8 Authentication failed\r\n"
         "O servidor recusou o usuário ou a senha do e-mail: confira os dois.",
         noData},
        {"credentials set but no AUTH offered: relay by address",
         [](Mailer& m) {
             m.setUsername("user@lembrix.test");
             m.setPassword("secret");
         },
         deliveringScript(), 1, "", sameMessage},
        {"sender refused until STARTTLS: the fix follows the reply",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, "530 5.7.0 Must issue a STARTTLS command first\r\n"},
          kQuitStep},
         1,
         "SMTP Error: Unable to send MailFrom.\r\n530 5.7.0 Must issue a STARTTLS command first\r\n"
         "O servidor exige STARTTLS antes do envio: marque TLS.",
         noData},
        {"data refused",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, kOk},
          kDataStep,
          {kData, "552 5.3.4 Message too big\r\n"},
          kQuitStep},
         1,
         "SMTP Error: Unable to send Mail data.\r\n552 5.3.4 Message too big",
         nullptr},
        {"logout refused after the data was accepted: the message was taken, no error",
         plain,
         {kGreetingStep,
          kEhloStep,
          {kMailFrom, kOk},
          {kRcptTo, kOk},
          kDataStep,
          {kData, "250 2.0.0 queued as 4711\r\n"},
          {"QUIT", "451 4.3.0 Try again\r\n"}},
         1,
         "",
         sameMessage},
        {"SIZE announced: MAIL FROM declares the octets the data carries",
         plain,
         {kGreetingStep,
          {"EHLO client.test", "250-server.test\r\n250 SIZE 10240000\r\n"},
          {kMailFrom + " SIZE=" + kSize, kOk},
          {kRcptTo, kOk},
          kDataStep,
          {kData, kOk},
          kQuitStep},
         1,
         "",
         [](const std::string& received, const std::string& composed) {
             // Locates the SIZE parameter in the raw bytes. stoul reads the digits after the five
             // characters of "SIZE=" and stops at the first non-digit, so the declared number must
             // equal the length of the message the server actually received.
             const std::size_t at = received.find("SIZE=");
             ASSERT_NE(at, std::string::npos);
             EXPECT_EQ(std::stoul(received.substr(at + 5)), receivedMessage(received).size());
             EXPECT_EQ(receivedMessage(received), composed);
         }},
        {"delivery confirmation with DSN offered: RET, NOTIFY and ORCPT",
         [](Mailer& m) { m.setDeliveryConfirmation(true); },
         {kGreetingStep,
          {"EHLO client.test", "250-server.test\r\n250 DSN\r\n"},
          {kMailFrom + " RET=FULL", kOk},
          {kRcptTo + " NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;cliente@example.test", kOk},
          kDataStep,
          {kData, kOk},
          kQuitStep},
         1,
         "",
         sameMessage},
        {"delivery confirmation without DSN: QUIT right after EHLO",
         [](Mailer& m) { m.setDeliveryConfirmation(true); },
         {kGreetingStep, kEhloStep, kQuitStep},
         1,
         "SMTP Error: The SMTP Server does not support Delivery Status Notification",
         nullptr},
        {"STARTTLS asked for but not offered: the client's reason, no AUTH",
         [](Mailer& m) {
             // TLS is demanded while the EHLO reply below offers only AUTH PLAIN. The script has
             // no AUTH or QUIT step, so the client must stop right after EHLO.
             m.setSetTLS(true);
             m.setUsername("user@lembrix.test");
             m.setPassword("secret");
         },
         {kGreetingStep, {"EHLO client.test", "250-server.test\r\n250 AUTH PLAIN\r\n"}},
         1,
         "SMTP Error: Unable to Login.\r\nO servidor não oferece STARTTLS; o login parou para "
         "que nada seja enviado sem proteção.",
         nullptr},
        {"no host: nothing is sent",
         [](Mailer& m) { m.setHost(""); },
         {kGreetingStep, kEhloStep, {kMailFrom, kOk}},
         0,
         "SMTP Error: Server not informed",
         nullptr},
        {"a recipient outside ASCII is refused before anything is sent",
         // The component refuses it already; the send checks the envelope again.
         [](Mailer& m) { m.mimeMessage().header().toList().push_back("joão@example.test"); },
         {kGreetingStep, kEhloStep, {kMailFrom, kOk}, {kRcptTo, kOk}},
         0,
         "SMTP Error: Unable to send MailTo.\r\nAddress refused, nothing sent: "
         "\"joão@example.test\" holds characters outside ASCII",
         nullptr},
    };
}

// Empty fixture. It exists only to carry SendCase as the parameter type.
class MailerSend : public ::testing::TestWithParam<SendCase> {};

// One dialogue per row: script the server, run a synchronous send, check the outcome and the
// cleared state, then compare what the server saw with the script.
TEST_P(MailerSend, SendsTheseCommandsAndEndsAsExpected) {
    const SendCase& c = GetParam();
    // Composed before the server is scripted, because playScript needs the exact message to expect
    // in the data phase.
    const std::string composed = composedMessage(c.configure);
    // Counted once here and handed to foldData at the end, together with the server's received
    // lines.
    const std::size_t dataLines = lineCount(composed);

    ScriptedServer server;
    // playScript returns the lines expected from the client for one connection. The server is
    // started only after the script is loaded.
    const Lines expected = playScript(server, c.script, composed, c.serverCloses);
    server.start();

    {
        // The inner block ends the Mailer's lifetime before the test waits on the server and reads
        // its lines.
        Mailer mailer;
        fillMessage(mailer);
        connectTo(mailer, server);
        // Runs after fillMessage and connectTo so the row's settings override the defaults. For
        // example, setHost("") replaces the host that connectTo set.
        c.configure(mailer);
        std::string error = c.error;
        if (const std::size_t at = error.find(kServerName); at != std::string::npos) {
            error.replace(at, kServerName.size(), server.host() + ":" + server.portText());
        }

        // An empty expected text marks a successful send: nothing may be thrown and the last SMTP
        // error must be empty.
        if (error.empty()) {
            EXPECT_NO_THROW(mailer.send(false));
            EXPECT_EQ(mailer.getLastSmtpError(), "");
        } else {
            // SilentAbort is caught before Error. No error hook is installed in these rows, so a
            // silent abort counts as a failure of its own.
            try {
                mailer.send(false);
                ADD_FAILURE() << "the send did not fail";
            } catch (const SilentAbort&) {
                ADD_FAILURE() << "SilentAbort without an error hook";
            } catch (const Error& thrown) {
                // The exception text and getLastSmtpError must both equal the expected text
                // exactly, including the CRLF between the summary and the server's reply.
                EXPECT_EQ(thrown.what(), error);
                EXPECT_EQ(mailer.getLastSmtpError(), error);
            }
        }
        // Checked on both paths, so success and failure both leave the mailer cleared.
        expectCleared(mailer);
    }
    // A failed send has said QUIT wherever the server still listened (part of the script).
    server.waitFinished(c.connections);
    // One connection's expected lines, repeated once per connection. The row that closes three
    // times gives three copies, and connections of 0 give an empty list, so the server must have
    // seen nothing.
    Lines expectedEveryTime;
    for (int i = 0; i < c.connections; ++i) {
        expectedEveryTime.insert(expectedEveryTime.end(), expected.begin(), expected.end());
    }
    EXPECT_EQ(foldData(server.lines(), dataLines), expectedEveryTime);
    // Mismatches the scripted server recorded between the script and what it got must be none.
    EXPECT_EQ(server.failures(), Lines{});
    // Only rows that supply a byte check run one. Rows with nullptr rely on the line comparison
    // alone.
    if (c.checkReceived) {
        c.checkReceived(server.received(), composed);
    }
}

// Generates one test per row, named from each row's description through caseName.
INSTANTIATE_TEST_SUITE_P(Dialogues, MailerSend, ::testing::ValuesIn(sendCases()),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                             return testsupport::caseName(info.param.name);
                         });

// The error hook sees every SMTP failure; when it swallows it, the send ends with SilentAbort.
TEST(MailerSendErrorHook, DecidesBetweenTheErrorAndSilentAbort) {
    // Runs the same refused MAIL FROM twice, with a fresh server and mailer each time, so one loop
    // covers both hook answers.
    for (const bool swallow : {false, true}) {
        SCOPED_TRACE(swallow ? "hook swallows" : "hook lets it through");
        const std::string refusal = "550 5.7.1 Sender rejected";
        ScriptedServer server;
        playScript(server, {kGreetingStep, kEhloStep, {kMailFrom, refusal + "\r\n"}, kQuitStep},
                   {});
        server.start();
        {
            Mailer mailer;
            fillMessage(mailer);
            connectTo(mailer, server);
            std::vector<std::string> seen;
            std::vector<MailStatus> statuses;
            // Collects every status the mailer reports, so the last one can be checked after the
            // failure.
            mailer.onMailProcess = [&statuses](Mailer&, MailStatus status) {
                statuses.push_back(status);
            };
            // The hook must receive throwIt already true and the very mailer being sent. Setting
            // throwIt false makes the send end with SilentAbort instead of the Error.
            mailer.onMailException = [&](Mailer& m, const Error& error, bool& throwIt) {
                EXPECT_TRUE(throwIt);
                EXPECT_EQ(&m, &mailer);
                seen.emplace_back(error.what());
                throwIt = !swallow;
            };
            const std::string expected = "SMTP Error: Unable to send MailFrom.\r\n" + refusal;
            try {
                mailer.send(false);
                ADD_FAILURE() << "the send did not fail";
            } catch (const SilentAbort&) {
                EXPECT_TRUE(swallow);
            } catch (const Error& error) {
                EXPECT_FALSE(swallow);
                EXPECT_EQ(error.what(), expected);
            }
            // The hook ran exactly once, with the same text that is thrown or stored.
            EXPECT_EQ(seen, Lines{expected});
            ASSERT_FALSE(statuses.empty());
            // Whether the error is thrown or swallowed, the last reported status is pmsError.
            EXPECT_EQ(statuses.back(), MailStatus::pmsError);
            // getLastSmtpError is kept even when the hook swallows the error.
            EXPECT_EQ(mailer.getLastSmtpError(), expected);
            expectCleared(mailer);
        }
        server.waitFinished();
    }
}

// Progress is reported step by step; the after-send event still sees the message, which is
// cleared only once it has run.
TEST(MailerSendEvents, ReportEveryStepInOrder) {
    // Shared by composedMessage and the live mailer, so the expected message and the sent one
    // carry the same CC and BCC.
    const auto withCopies = [](Mailer& m) {
        m.addCC("fin@example.test");
        m.addBCC("arquivo@lembrix.test");
    };
    const std::string composed = composedMessage(withCopies);
    ScriptedServer server;
    playScript(server,
               {kGreetingStep,
                kEhloStep,
                {kMailFrom, kOk},
                {kRcptTo, kOk},
                {"RCPT TO:<fin@example.test>", kOk},
                {"RCPT TO:<arquivo@lembrix.test>", kOk},
                kDataStep,
                {kData, kOk},
                kQuitStep},
               composed);
    server.start();

    Mailer mailer;
    fillMessage(mailer);
    withCopies(mailer);
    connectTo(mailer, server);
    Lines events;
    mailer.onBeforeMailProcess = [&events](Mailer&) { events.emplace_back("before"); };
    mailer.onMailProcess = [&events](Mailer&, MailStatus status) {
        events.push_back(std::to_string(static_cast<int>(status)));
    };
    mailer.onAfterMailProcess = [&events](Mailer& m) {
        events.push_back("after, subject " + m.subject());
    };
    mailer.send(false);
    // The after event runs while the message is still whole, since it reads the subject. Statuses
    // are recorded as their integer values.
    EXPECT_EQ(events, (Lines{"before", "0", "1", "2", "3", "4", "5", "6", "7", "9", "10", "11",
                             "after, subject Lembrete de vencimento"}));
    // The subject is empty only after the after event has run, showing the message is cleared
    // last.
    EXPECT_EQ(mailer.subject(), "");
    server.waitFinished();
}

// --- background sends ---------------------------------------------------------------------

struct Event {
    // Identifies which mailer raised the event, so events from the original and from each
    // background copy can be told apart.
    const Mailer* mailer;
    std::string what;
    // Lets the tests check that each event ran on the test's own thread, not on the sending
    // thread.
    std::thread::id thread;
};

// Records every event of a component as "before", the status number, "after" or "error: text".
void recordEvents(Mailer& mailer, std::vector<Event>& events) {
    // Captures the vector by reference, so the vector must outlive every send whose events it
    // records. Each hook below holds its own copy of add.
    const auto add = [&events](const Mailer& m, std::string what) {
        events.push_back({&m, std::move(what), std::this_thread::get_id()});
    };
    mailer.onBeforeMailProcess = [add](Mailer& m) {
        // The copy gets the fixed clock and boundaries too, so its message compares exactly.
        testing::pinSeams(m.mimeMessage());
        add(m, "before");
    };
    mailer.onMailProcess = [add](Mailer& m, MailStatus status) {
        add(m, std::to_string(static_cast<int>(status)));
    };
    mailer.onAfterMailProcess = [add](Mailer& m) { add(m, "after"); };
    mailer.onMailException = [add](Mailer& m, const Error& error, bool& throwIt) {
        // The "throw " prefix appears only when throwIt arrives true. The background failure test
        // expects no prefix, so there the hook receives false.
        add(m, std::string(throwIt ? "throw " : "") + "error: " + error.what());
        // The send still ends silently, as FailureEndsSilentlyAfterTheErrorHookRan shows.
        throwIt = true;  // a background send ignores the answer
    };
}

// Keeps only the event texts, for comparing whole sequences.
Lines whatOf(const std::vector<Event>& events) {
    Lines what;
    for (const Event& event : events) {
        what.push_back(event.what);
    }
    return what;
}

// The sequence for a plain delivered background send. It has no "6" or "7", which the synchronous
// test sees only when CC and BCC are added.
const Lines kDeliveredEvents{"before", "0", "1", "2", "3", "4", "5", "9", "10", "11", "after"};

class BackgroundSend : public ::testing::Test {
  protected:
    // The message for the scripted server, its events relayed through this test's dispatcher.
    void prepare(Mailer& mailer, const ScriptedServer& server) {
        fillMessage(mailer);
        connectTo(mailer, server);
        // Events of background copies are queued on this dispatcher. Without one, send(true)
        // throws, as RefusedWithoutAComponentOrADispatcher checks.
        mailer.setEventDispatcher(dispatcher_);
    }

    // Runs the relayed events on this thread until every background send has ended.
    void runUntilIdle() {
        // Runs queued events on the calling thread until the count of running background sends
        // reaches zero. All recorded events are in the vector once this returns.
        dispatcher_->runUntil([] { return runningBackgroundSends() == 0; });
    }

    // The fixture holds one shared_ptr, and setEventDispatcher receives the same dispatcher
    // through prepare.
    std::shared_ptr<QueuedEventDispatcher> dispatcher_ = std::make_shared<QueuedEventDispatcher>();
};

TEST_F(BackgroundSend, SendsACopyAndRunsItsEventsOnTheCallingThread) {
    const std::string composed = composedMessage([](Mailer&) {});
    ScriptedServer server;
    const Lines expected = playScript(server, deliveringScript(), composed);
    server.start();

    Mailer mailer;
    prepare(mailer, server);
    std::vector<Event> events;
    recordEvents(mailer, events);

    // Events are only queued here. They run inside runUntilIdle, which is why every event reports
    // this thread.
    mailer.send(true);
    runUntilIdle();
    server.waitFinished();

    EXPECT_EQ(whatOf(events), kDeliveredEvents);
    for (const Event& event : events) {
        EXPECT_EQ(event.thread, std::this_thread::get_id()) << event.what;
        // Every event belongs to a copy, never to the mailer the test holds.
        EXPECT_NE(event.mailer, &mailer) << "the events belong to the copy";
    }
    EXPECT_EQ(foldData(server.lines(), lineCount(composed)), expected);
    EXPECT_EQ(receivedMessage(server.received()), composed);
    // The component itself keeps its message: only the copy was sent and cleared.
    EXPECT_EQ(mailer.subject(), "Lembrete de vencimento");
    // The original still has its subject and single recipient, so only the copy was cleared.
    EXPECT_EQ(mailer.mimeMessage().header().toList(), Lines{kRecipient});
}

TEST_F(BackgroundSend, TwoSendsRunOneAfterTheOther) {
    const std::string composed = composedMessage([](Mailer&) {});
    ScriptedServer server;
    const Lines expected = playScript(server, deliveringScript(), composed);
    server.start();

    Mailer mailer;
    prepare(mailer, server);
    std::vector<Event> events;
    recordEvents(mailer, events);

    // Two background sends in a row. The server expects two connections, and waitFinished(2) waits
    // for both.
    mailer.send(true);
    mailer.send(true);
    runUntilIdle();
    server.waitFinished(2);

    // All events of one copy, then all of the other: never interleaved.
    ASSERT_EQ(events.size(), 2 * kDeliveredEvents.size());
    // Events run back to back. With 11 events per send, indices 0 to 10 belong to the first copy
    // and 11 to 21 to the second, and each run repeats kDeliveredEvents.
    const Mailer* first = events.front().mailer;
    const Mailer* second = events.back().mailer;
    EXPECT_NE(first, second);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].mailer, i < kDeliveredEvents.size() ? first : second) << i;
        EXPECT_EQ(events[i].what, kDeliveredEvents[i % kDeliveredEvents.size()]) << i;
    }
    // Both connections must show the full delivering dialogue, one after the other.
    Lines twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(foldData(server.lines(), lineCount(composed)), twice);
}

TEST_F(BackgroundSend, FailureEndsSilentlyAfterTheErrorHookRan) {
    ScriptedServer server;
    playScript(server,
               {kGreetingStep,
                kEhloStep,
                {kMailFrom, kOk},
                {kRcptTo, "550 5.1.1 No such user\r\n"},
                kQuitStep},
               {});
    server.start();

    Mailer mailer;
    prepare(mailer, server);
    std::vector<Event> events;
    recordEvents(mailer, events);

    // Neither the call nor running the events throws. The error reaches only the hook.
    EXPECT_NO_THROW(mailer.send(true));
    EXPECT_NO_THROW(runUntilIdle());
    server.waitFinished();

    // The hook saw the error with throwIt false; no "after" event, nothing thrown.
    EXPECT_EQ(whatOf(events), (Lines{"before", "0", "1", "2", "3", "4", "5", "12",
                                     "error: SMTP Error: Unable to send MailTo.\r\n"
                                     "550 5.1.1 No such user"}));
    for (const Event& event : events) {
        EXPECT_EQ(event.thread, std::this_thread::get_id()) << event.what;
    }
}

TEST_F(BackgroundSend, RefusedWithoutAComponentOrADispatcher) {
    try {
        // A null component is refused with its own message before anything starts.
        startBackgroundSend(nullptr);
        ADD_FAILURE() << "started without a component";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "MailToClone not specified");
    }
    Mailer mailer;
    fillMessage(mailer);
    // A mailer never given a dispatcher cannot start a background send. The throw leaves no send
    // counted as running.
    EXPECT_THROW(mailer.send(true), Error);
    EXPECT_EQ(runningBackgroundSends(), 0U);
}

// Checks that closing a dispatcher releases every waiting caller without running the waiting
// tasks.
TEST(QueuedEventDispatcher, ClosedReleasesCallersWithoutRunningTheirTasks) {
    QueuedEventDispatcher dispatcher;
    bool ran = false;
    // Whether the caller queues its task before or after close(), it returns and the task
    // never runs: nobody runs this dispatcher's queue.
    std::thread caller([&] { dispatcher.invokeAndWait([&ran] { ran = true; }); });
    dispatcher.close();
    caller.join();
    // After close, invokeAndWait returns at once, and this task never runs either.
    dispatcher.invokeAndWait([&ran] { ran = true; });
    EXPECT_FALSE(ran);
}

// Shutdown: once the dispatcher is closed, stopping waits for every send without a handler run.
TEST_F(BackgroundSend, StopEndsEverySendOnceTheDispatcherIsClosed) {
    const std::string composed = composedMessage([](Mailer&) {});
    ScriptedServer server;
    playScript(server, deliveringScript(), composed);
    server.start();

    Mailer mailer;
    prepare(mailer, server);
    int handled = 0;
    // Counts every handler run. Zero at the end shows that no queued event reached a handler.
    mailer.onBeforeMailProcess = [&handled](Mailer&) { ++handled; };
    mailer.onMailProcess = [&handled](Mailer&, MailStatus) { ++handled; };

    mailer.send(true);
    mailer.send(true);
    // Closing first releases the copies waiting on the dispatcher, so stopBackgroundSends can wait
    // for both without a handler ever running.
    dispatcher_->close();
    stopBackgroundSends();
    // After stopBackgroundSends returns, no background send remains.
    EXPECT_EQ(runningBackgroundSends(), 0U);
    EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace lembrix::mail
