// Exact SMTP dialogues against a scripted server: each case lists the server's replies and the
// lines the client must send, and checks what the client made of the replies.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "net/tcpsocket.h"
#include "net/tlsopenssl.h"
#include "smtp/smtpclient.h"
#include "support/casename.h"
#include "support/scriptedserver.h"
#include "support/testca.h"
#include "textutil/codecs.h"

namespace lembrix::smtp {
namespace {

using testsupport::ScriptedServer;
using testsupport::TestCa;

// Runs SmtpClient against ScriptedServer and checks the exact bytes the client sends and what it
// makes of each reply. Each DialogueCase holds Exchange steps plus configure and act callbacks;
// the parameterised test turns the steps into server actions and an expected byte stream, runs
// configure then act on a fresh client and, once that client is destroyed, compares all received
// bytes and scans the trace for credentials. Cases come from hand-written dialogues and from
// generators for AUTH refusals, one reply at every step, OAuth2 tokens, refused passwords and
// groups sent ahead. Separate tests cover trace masking, bounds under TLS, an unreachable server
// and the EHLO name.
constexpr const char* kUser = "user@example.test";
// Neither this password, its Base64 form nor the PLAIN payload built from it may appear in any
// trace line; the test body checks that after every dialogue.
constexpr const char* kPassword = "s3cr3t-pa55";
// Long enough for a loaded machine; only the silent-server case waits for it to pass.
constexpr int kReplyTimeout = 3000;
// Used where the server stays silent, so those cases end fast; the client writes these 300 ms as
// "0,3 s" in its time-out messages.
constexpr int kShortTimeout = 300;
// A server that sends one reply line every kTrickleGap ms, to a client waiting kTrickleTimeout.
constexpr int kTrickleTimeout = 400;
constexpr int kTrickleGap = 100;

// One step of a dialogue: the line the client must send (none for the greeting, or for more
// than one reply in a row) and the bytes the server answers with ("" for none).
struct Exchange {
    // nullopt means the server sends without reading a line first; an empty string differs, it
    // requires the client to send an empty line, as XOAUTH2 does to answer an error challenge.
    std::optional<std::string> client;
    // Sent verbatim, so one step may carry several reply lines, as the pipelined replies do, or
    // bytes with no line end at all.
    std::string server;
    bool startTls = false;  // the server starts TLS after its answer
    int pauseMs = 0;        // the server waits after its answer
    bool close = false;     // the server closes the connection after its answer
};

// configure and act run one after the other on the same client, after prepareClient and after the
// test CA is set, so configure may override those settings.
struct DialogueCase {
    std::string name;
    std::function<void(SmtpClient&)> configure;
    std::vector<Exchange> script;
    std::function<void(SmtpClient&)> act;
};

// Names the case in test listings (instead of its bytes).
void PrintTo(const DialogueCase& c, std::ostream* os) {
    *os << c.name;
}

std::string b64(std::string_view value) {
    return textutil::base64Encode(value);
}

// The PLAIN initial response: an empty authorization identity, then user and password, each after
// a NUL byte, in Base64.
std::string plainPayload() {
    return b64(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword);
}

// The XOAUTH2 initial response in password mode: the password takes the bearer token's place
// between the SOH separators.
std::string xoauth2Payload() {
    return b64(std::string("user=") + kUser + "\x01" + "auth=Bearer " + kPassword + "\x01\x01");
}

// An access token, given through the password field in AuthMode::OAuth2.
constexpr const char* kToken = "ya29.a0AfB_t0k3n-v4lue";

// The same layout with kToken, as sent in AuthMode::OAuth2.
std::string xoauth2TokenPayload() {
    return b64(std::string("user=") + kUser + "\x01" + "auth=Bearer " + kToken + "\x01\x01");
}

// Stands for the OAUTHBEARER initial response in a script's client line: it names the server's
// host and port, known once the server listens.
const std::string kBearerPayload = "<OAUTHBEARER payload>";

// A header naming the user, then host, port and auth fields each after a SOH, closed by two SOH
// bytes, all in Base64; because it holds the port it can only be built once the server listens.
std::string oauthBearerPayload(const std::string& host, const std::string& port) {
    const std::string soh(1, '\x01');
    return b64(std::string("n,a=") + kUser + "," + soh + "host=" + host + soh + "port=" + port +
               soh + "auth=Bearer " + kToken + soh + soh);
}

// A function-local static: the CA and its files are made on first use and shared by every test in
// the process.
TestCa& testCa() {
    static TestCa ca;
    return ca;
}

// Offers neither AUTH, STARTTLS nor SIZE, so a login against it ends right after EHLO, with
// credentials set or not.
const std::string kEhloReply =
    "250-server.test greets client.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";

// EHLO answered by server.test with these capability lines.
Exchange ehloOffering(const std::vector<std::string>& capabilities) {
    std::string reply = "250-server.test\r\n";
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        reply += (i + 1 < capabilities.size() ? "250-" : "250 ") + capabilities[i] + "\r\n";
    }
    return {"EHLO client.test", reply};
}

// While it lives the crypto library offers no MD5, as in a FIPS-only setup.
class WithoutMd5 {
  public:
    // Sets the default library context's property query to fips=yes, so a fetch needs an
    // implementation with that property; the EXPECT checks the call succeeded.
    WithoutMd5() { EXPECT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1); }
    // Clears the query again, so later cases fetch MD5 as before.
    ~WithoutMd5() { EVP_set_default_properties(nullptr, ""); }
    // Not copyable, so the query is reset exactly once.
    WithoutMd5(const WithoutMd5&) = delete;
    WithoutMd5& operator=(const WithoutMd5&) = delete;
};

void withCredentials(SmtpClient& client) {
    client.setUserName(kUser);
    client.setPassword(kPassword);
}

// The token travels through the password field; only the OAuth2 mode makes the client treat it as
// a token.
void withToken(SmtpClient& client) {
    client.setUserName(kUser);
    client.setPassword(kToken);
    client.setAuthMode(AuthMode::OAuth2);
}

// The operation failed, and the client judged it at step as verdict. Compared by name, so that
// a failure reads as the words a log would show.
void expectRefused(const SmtpClient& c, bool succeeded, SmtpStep step, Verdict verdict,
                   bool timedOut = false) {
    // timedOut defaults to false, so each call that omits it also asserts the refusal was no
    // time-out; the reply text follows scope and kind mismatches to show what the client read.
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(stepName(c.failedStep()), stepName(step));
    EXPECT_EQ(scopeName(c.lastVerdict().scope), scopeName(verdict.scope)) << c.resultString();
    EXPECT_EQ(kindName(c.lastVerdict().kind), kindName(verdict.kind)) << c.resultString();
    EXPECT_EQ(c.timedOut(), timedOut);
}

// Each verdict pairs the part that failed with how it failed; the default-constructed verdicts in
// kAuthRefusals are never compared, as those cases succeed.
constexpr Verdict kLoginPermanent{FailureScope::Login, FailureKind::Permanent};
constexpr Verdict kLoginTemporary{FailureScope::Login, FailureKind::Temporary};
constexpr Verdict kThrottled{FailureScope::Session, FailureKind::Throttled};
constexpr Verdict kReminderPermanent{FailureScope::Reminder, FailureKind::Permanent};
constexpr Verdict kReminderTemporary{FailureScope::Reminder, FailureKind::Temporary};
constexpr Verdict kTransportTemporary{FailureScope::Transport, FailureKind::Temporary};
constexpr Verdict kTransportPermanent{FailureScope::Transport, FailureKind::Permanent};
constexpr Verdict kSessionTemporary{FailureScope::Session, FailureKind::Temporary};

// Whether the next mechanism follows a refused one depends on what the refusal says: only a
// mechanism the server cannot use lets the client go on; a verdict on the credentials ends the
// login, so that a wrong password is offered once.
struct AuthRefusal {
    const char* reply;
    bool nextFollows;
    Verdict verdict;  // when the login ends
};
// 504, 534 and 538 let LOGIN follow PLAIN; 535, 454 and 550 end the login, each with the verdict
// listed.
constexpr AuthRefusal kAuthRefusals[] = {
    {"504 5.5.4 Unrecognized authentication type", true, {}},
    {"534 5.7.9 Authentication mechanism is too weak", true, {}},
    {"538 5.7.11 Encryption required for requested authentication mechanism", true, {}},
    {"535 5.7.8 Authentication credentials invalid", false, kLoginPermanent},
    {"535 Error: authentication failed", false, kLoginPermanent},
    {"454 4.7.0 Temporary authentication failure", false, kLoginTemporary},
    {"550 5.7.1 Access denied", false, kLoginPermanent},
};

std::vector<DialogueCase> authRefusalCases() {
    std::vector<DialogueCase> cases;
    for (const AuthRefusal& refusal : kAuthRefusals) {
        // The same refused PLAIN step opens both kinds of case; the EHLO offers PLAIN before LOGIN
        // and PLAIN is tried first.
        const Exchange plain{"AUTH PLAIN " + plainPayload(), std::string(refusal.reply) + "\r\n"};
        if (refusal.nextFollows) {
            // LOGIN's user name and password are answered with prompts and then 235, so the login
            // as a whole succeeds after the refusal.
            cases.push_back({std::string("PLAIN answered ") + refusal.reply + ": LOGIN follows",
                             withCredentials,
                             {{{}, "220 ready\r\n"},
                              ehloOffering({"AUTH PLAIN LOGIN"}),
                              plain,
                              {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
                              {b64(kUser), "334 UGFzc3dvcmQ6\r\n"},
                              {b64(kPassword), "235 2.7.0 ok\r\n"}},
                             [](SmtpClient& c) {
                                 EXPECT_TRUE(c.login());
                                 EXPECT_TRUE(c.authDone());
                                 EXPECT_FALSE(c.authFailed());
                             }});
        } else {
            // The script stops at PLAIN's refusal: any further line, LOGIN or QUIT, would be extra
            // bytes and fail the comparison with what the server received.
            cases.push_back(
                {std::string("PLAIN answered ") + refusal.reply + ": the login ends",
                 withCredentials,
                 {{{}, "220 ready\r\n"}, ehloOffering({"AUTH PLAIN LOGIN"}), plain},
                 [reply = std::string(refusal.reply), verdict = refusal.verdict](SmtpClient& c) {
                     expectRefused(c, c.login(), SmtpStep::Auth, verdict);
                     EXPECT_FALSE(c.authDone());
                     EXPECT_TRUE(c.authFailed());
                     // resultString holds the server's reply line without its CR LF.
                     EXPECT_EQ(c.resultString(), reply);
                 }});
        }
    }
    return cases;
}

// One step of the dialogue reached with every earlier step accepted: the exchanges that lead to
// it, the client's line the reply under test answers, and the operations that get there (the
// last one fails).
struct StepUnderTest {
    SmtpStep step;
    std::vector<Exchange> before;
    std::string command;
    std::function<void(SmtpClient&)> configure;
    std::function<bool(SmtpClient&)> run;
};

std::vector<StepUnderTest> stepsUnderTest() {
    const Exchange ready{{}, "220 ready\r\n"};
    const Exchange ehlo{"EHLO client.test", kEhloReply};
    const auto none = [](SmtpClient&) {};
    // Wraps a step operation: login must first succeed over the earlier exchanges, and the
    // operation's own result is what the refusal check judges.
    const auto loggedIn = [](const std::function<bool(SmtpClient&)>& then) {
        return [then](SmtpClient& c) {
            EXPECT_TRUE(c.login());
            return then(c);
        };
    };
    // StartTls needs setAutoTLS and Auth needs credentials to reach their command at all; the
    // others need only the plain EHLO. EndOfData's script already holds DATA answered 354 and the
    // data line x, so the reply under test answers the end marker.
    return {
        {SmtpStep::Greeting, {}, "", none, [](SmtpClient& c) { return c.login(); }},
        {SmtpStep::Ehlo,
         {ready},
         "EHLO client.test",
         none,
         [](SmtpClient& c) { return c.login(); }},
        {SmtpStep::StartTls,
         {ready, ehloOffering({"STARTTLS"})},
         "STARTTLS",
         [](SmtpClient& c) { c.setAutoTLS(true); },
         [](SmtpClient& c) { return c.login(); }},
        {SmtpStep::Auth,
         {ready, ehloOffering({"AUTH PLAIN"})},
         "AUTH PLAIN " + plainPayload(),
         withCredentials,
         [](SmtpClient& c) { return c.login(); }},
        {SmtpStep::MailFrom,
         {ready, ehlo},
         "MAIL FROM:<a@b.test>",
         none,
         loggedIn([](SmtpClient& c) { return c.mailFrom("a@b.test", 0); })},
        {SmtpStep::Recipient,
         {ready, ehlo},
         "RCPT TO:<c@d.test>",
         none,
         loggedIn([](SmtpClient& c) { return c.mailTo("c@d.test"); })},
        {SmtpStep::Data, {ready, ehlo}, "DATA", none, loggedIn([](SmtpClient& c) {
             return c.mailData({"x"});
         })},
        {SmtpStep::EndOfData,
         {ready, ehlo, {"DATA", "354 go on\r\n"}, {"x", ""}},
         ".",
         none,
         loggedIn([](SmtpClient& c) { return c.mailData({"x"}); })},
        {SmtpStep::Reset, {ready, ehlo}, "RSET", none, loggedIn([](SmtpClient& c) {
             return c.reset();
         })},
        {SmtpStep::Quit, {ready, ehlo}, "QUIT", none, loggedIn([](SmtpClient& c) {
             return c.logout();
         })},
    };
}

// The same reply at every step, and what each step makes of it: the exact dialogue up to the
// refused command, nothing sent after it, and the verdict at that step.
std::vector<DialogueCase> stepRefusalCases() {
    struct Reply {
        const char* line;
        std::function<Verdict(SmtpStep)> verdict;
    };
    const Reply replies[] = {
        // The server closes the channel: throttled wherever it comes.
        {"421 4.7.0 Too many messages, closing connection", [](SmtpStep) { return kThrottled; }},
        // A sender-level limit where the sender is judged; elsewhere the step's own failure.
        {"450 4.7.1 Error: too much mail from 192.0.2.7",
         [](SmtpStep step) {
             // 450 names a limit on the sender: at StartTls, Auth, Recipient, Data, Reset and Quit
             // the client keeps that step's own failure, with Recipient and Data counted against
             // the reminder.
             switch (step) {
                 case SmtpStep::StartTls:
                     return kTransportTemporary;
                 case SmtpStep::Auth:
                     return kLoginTemporary;
                 case SmtpStep::Recipient:
                 case SmtpStep::Data:
                     return kReminderTemporary;
                 case SmtpStep::Reset:
                 case SmtpStep::Quit:
                     return kSessionTemporary;
                 // Greeting, Ehlo, MailFrom and EndOfData read the 450 as throttling; at Ehlo that
                 // also means no HELO follows.
                 default:
                     return kThrottled;
             }
         }},
    };
    std::vector<DialogueCase> cases;
    for (const Reply& reply : replies) {
        // Two replies over the ten steps give twenty cases.
        for (const StepUnderTest& at : stepsUnderTest()) {
            // Nothing follows the refused command in the script, so HELO, QUIT or any other line
            // after the refusal would break the received-bytes comparison.
            std::vector<Exchange> script = at.before;
            const std::string answer = std::string(reply.line) + "\r\n";
            // The greeting answers no command, so its step has no client line.
            if (at.command.empty()) {
                script.push_back({{}, answer});
            } else {
                script.push_back({at.command, answer});
            }
            // run, step and verdict are copied into the closure: the vector from stepsUnderTest is
            // a temporary gone once this loop ends.
            cases.push_back({std::string(stepName(at.step)) + " answered " + reply.line,
                             at.configure, std::move(script),
                             [run = at.run, step = at.step, verdict = reply.verdict(at.step)](
                                 SmtpClient& c) { expectRefused(c, run(c), step, verdict); }});
        }
    }
    return cases;
}

// The error challenges of OAUTHBEARER (RFC 7628 §3.2.2) and of XOAUTH2 as one provider sends it.
const std::string kBearerChallenge =
    "334 " +
    b64(R"({"status":"invalid_token","scope":"https://outlook.office.com/SMTP.Send",)"
        R"("openid-configuration":"https://login.example.test/.well-known/openid-configuration"})") +
    "\r\n";
// Both challenges keep their CR LF; the trace test strips the last two characters to get the line
// as traced.
const std::string kXOAuth2Challenge =
    "334 " + b64(R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})") +
    "\r\n";

// The login in AuthMode::OAuth2 failed in AUTH with verdict, after the server's reply; neither
// the token nor its payloads reach the reply fields.
void expectTokenLoginRefused(SmtpClient& c, Verdict verdict, const std::string& reply,
                             bool tokenRefused) {
    // The scripts that use this end with QUIT answered 221, which the logout at the end must meet.
    expectRefused(c, c.login(), SmtpStep::Auth, verdict);
    EXPECT_FALSE(c.authDone());
    EXPECT_TRUE(c.authFailed());
    EXPECT_EQ(c.resultString(), reply);
    // In token mode passwordsRefused stays false whatever the reply.
    EXPECT_EQ(c.tokenRefused(), tokenRefused);
    EXPECT_FALSE(c.passwordsRefused());
    // Only the raw token is searched here; its payloads are checked in the trace, which the test
    // body scans for every case.
    for (const std::string& line : c.fullResult()) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
    EXPECT_TRUE(c.logout());
}

// AuthMode::OAuth2: which mechanism gets the token, the error challenge and its answer, and what
// the client makes of the refusal. A password mechanism never sees the token.
std::vector<DialogueCase> oauthCases() {
    const Exchange ready{{}, "220 ready\r\n"};
    // kBearerPayload is replaced by the real payload once the server's port is known.
    const Exchange bearer{"AUTH OAUTHBEARER " + kBearerPayload, "235 2.7.0 Accepted\r\n"};
    const Exchange xoauth2{"AUTH XOAUTH2 " + xoauth2TokenPayload(), "235 2.7.0 Accepted\r\n"};
    const Exchange quit{"QUIT", "221 bye\r\n"};
    // Success with no trace of refusal: no token refused and no challenge kept.
    const auto loggedInWith = [](SmtpClient& c) {
        EXPECT_TRUE(c.login()) << c.resultString();
        EXPECT_TRUE(c.authDone());
        EXPECT_FALSE(c.tokenRefused());
        EXPECT_FALSE(c.oauthChallenge().has_value());
    };
    std::vector<DialogueCase> cases;
    // From the offers: OAUTHBEARER gets the token whenever it is named, in any position; the AUTH=
    // form and lower-case names are read too.
    struct Offer {
        const char* capability;
        bool bearer;  // OAUTHBEARER gets the token, else XOAUTH2
    };
    for (const Offer& offer :
         {Offer{"AUTH OAUTHBEARER", true}, Offer{"AUTH XOAUTH2", false},
          Offer{"AUTH LOGIN XOAUTH2", false}, Offer{"AUTH LOGIN PLAIN XOAUTH2 OAUTHBEARER", true},
          Offer{"AUTH=XOAUTH2 OAUTHBEARER", true}, Offer{"auth plain xoauth2", false}}) {
        cases.push_back({std::string("token, offered ") + offer.capability + ": " +
                             (offer.bearer ? "OAUTHBEARER" : "XOAUTH2"),
                         withToken,
                         {ready, ehloOffering({offer.capability}), offer.bearer ? bearer : xoauth2},
                         loggedInWith});
    }
    // Without either token mechanism the login fails inside the client: only logout's QUIT follows
    // EHLO, resultCode stays 0, and the reason names what was offered, or that no AUTH was.
    for (const auto& [capability, named] : std::vector<std::pair<std::string, std::string>>{
             {"AUTH PLAIN LOGIN", "oferece: PLAIN LOGIN"},
             // Whole names only: Google's older XOAUTH is not XOAUTH2.
             {"AUTH XOAUTH CRAM-MD5 XOAUTH2X", "oferece: XOAUTH CRAM-MD5 XOAUTH2X"},
             {"SIZE 1000", "não oferece AUTH"}}) {
        cases.push_back({"token, offered " + capability + ": nothing but QUIT after EHLO",
                         withToken,
                         {ready, ehloOffering({capability}), quit},
                         [reason = "O servidor não oferece OAUTHBEARER nem XOAUTH2 (" + named +
                                   ")."](SmtpClient& c) {
                             expectRefused(c, c.login(), SmtpStep::Auth, kLoginPermanent);
                             EXPECT_TRUE(c.authFailed());
                             EXPECT_FALSE(c.tokenRefused());
                             EXPECT_EQ(c.resultCode(), 0);
                             EXPECT_EQ(c.lastFailure(), reason);
                             EXPECT_EQ(c.resultString(), reason);
                             EXPECT_TRUE(c.logout());
                         }});
    }
    // Tokens the client refuses before AUTH: empty, holding SOH, which would add fields to the
    // payload, or holding a line break, which would add a command.
    for (const auto& [name, token] : std::vector<std::pair<std::string, std::string>>{
             {"an empty token", ""},
             {"a token holding SOH", std::string("abc\x01") + "auth=Bearer forged"},
             {"a token holding a line break", "abc\r\nMAIL FROM:<x@y>"}}) {
        cases.push_back({"token: " + name + " is refused before anything is sent",
                         [token = token](SmtpClient& c) {
                             withToken(c);
                             c.setPassword(token);
                         },
                         {ready, ehloOffering({"AUTH OAUTHBEARER XOAUTH2"}), quit},
                         [](SmtpClient& c) {
                             // A Local verdict: the server never saw the token, so no token was
                             // refused.
                             expectRefused(c, c.login(), SmtpStep::Auth,
                                           {FailureScope::Local, FailureKind::Permanent});
                             EXPECT_FALSE(c.tokenRefused());
                             EXPECT_NE(c.lastFailure().find("OAuth 2.0"), std::string::npos);
                             EXPECT_TRUE(c.logout());
                         }});
    }
    // 504 to OAUTHBEARER says the server cannot use it, so XOAUTH2 follows with the same token, as
    // LOGIN follows PLAIN in kAuthRefusals.
    cases.push_back({"token: OAUTHBEARER the server cannot use, XOAUTH2 follows",
                     withToken,
                     {ready,
                      ehloOffering({"AUTH OAUTHBEARER XOAUTH2"}),
                      {"AUTH OAUTHBEARER " + kBearerPayload, "504 5.5.4 Unrecognized\r\n"},
                      xoauth2},
                     loggedInWith});

    // The error challenge: answered with the mechanism's error response, never "*"; the final
    // reply ends the login, and no other mechanism gets the token.
    cases.push_back({"token: OAUTHBEARER error challenge answered with AQ==",
                     withToken,
                     {ready,
                      ehloOffering({"AUTH LOGIN XOAUTH2 OAUTHBEARER"}),
                      {"AUTH OAUTHBEARER " + kBearerPayload, kBearerChallenge},
                      {"AQ==", "535 5.7.8 Authentication unsuccessful\r\n"},
                      quit},
                     [](SmtpClient& c) {
                         // tokenRefused comes from the challenge's status invalid_token, and the
                         // challenge's scope is kept for the caller.
                         expectTokenLoginRefused(c, kLoginPermanent,
                                                 "535 5.7.8 Authentication unsuccessful", true);
                         ASSERT_TRUE(c.oauthChallenge().has_value());
                         EXPECT_EQ(c.oauthChallenge()->status, "invalid_token");
                         EXPECT_EQ(c.oauthChallenge()->scope, "https://outlook.office.com/SMTP.Send");
                     }});
    cases.push_back({"token: XOAUTH2 error challenge answered with an empty line",
                     withToken,
                     {ready,
                      ehloOffering({"AUTH LOGIN PLAIN XOAUTH2"}),
                      {"AUTH XOAUTH2 " + xoauth2TokenPayload(), kXOAuth2Challenge},
                      {"", "535-5.7.8 Username and Password not accepted.\r\n535 5.7.8 more\r\n"},
                      quit},
                     [](SmtpClient& c) {
                         // Here the final reply has two lines and resultString keeps the last one.
                         expectTokenLoginRefused(c, kLoginPermanent, "535 5.7.8 more", true);
                         ASSERT_TRUE(c.oauthChallenge().has_value());
                         EXPECT_EQ(c.oauthChallenge()->status, "401");
                         EXPECT_EQ(c.oauthChallenge()->schemes, "bearer");
                         EXPECT_EQ(c.oauthChallenge()->scope, "https://mail.google.com/");
                     }});
    // Whether the token itself was refused: the challenge's status when it gives one, else only
    // a 535 with 5.7.8.
    struct Refusal {
        // challenge answers AUTH when given, and reply then answers the client's empty line.
        const char* name;
        std::string challenge;  // "" for none
        const char* reply;
        Verdict verdict;
        bool tokenRefused;
    };
    // A challenge's status decides tokenRefused, even against 535 5.7.8 (400, insufficient_scope)
    // or with a temporary 454 (invalid_token). A challenge without a status, or none at all,
    // leaves it to the reply, where only 535 with 5.7.8 counts. In every row the verdict follows
    // the reply's code.
    const Refusal refusals[] = {
        {"status 400", "334 " + b64(R"({"status":"400","schemes":"Bearer"})") + "\r\n",
         "535 5.7.8 Username and Password not accepted", kLoginPermanent, false},
        {"status insufficient_scope",
         "334 " + b64(R"({"status":"insufficient_scope","scope":"mail"})") + "\r\n",
         "535 5.7.8 Authentication unsuccessful", kLoginPermanent, false},
        {"a challenge without a status", "334 " + b64(R"({"scope":"mail"})") + "\r\n",
         "535 5.7.8 Authentication unsuccessful", kLoginPermanent, true},
        {"a challenge that is not JSON", "334 bm90IGpzb24=\r\n",
         "535 5.7.3 Authentication unsuccessful", kLoginPermanent, false},
        {"no challenge, 535 5.7.8", "", "535 5.7.8 Authentication credentials invalid",
         kLoginPermanent, true},
        {"no challenge, 535 5.7.3", "", "535 5.7.3 Authentication unsuccessful", kLoginPermanent,
         false},
        {"no challenge, 535 without enhanced status", "", "535 Authentication failed",
         kLoginPermanent, false},
        {"no challenge, 454 4.7.0", "", "454 4.7.0 Temporary authentication failure",
         kLoginTemporary, false},
        {"a temporary reply after status invalid_token", kBearerChallenge,
         "454 4.7.0 Temporary authentication failure", kLoginTemporary, true},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<Exchange> script{ready, ehloOffering({"AUTH XOAUTH2"})};
        const std::string reply = std::string(refusal.reply) + "\r\n";
        // With no challenge the reply answers AUTH directly; otherwise the challenge does and the
        // reply answers the client's empty line.
        if (refusal.challenge.empty()) {
            script.push_back({"AUTH XOAUTH2 " + xoauth2TokenPayload(), reply});
        } else {
            script.push_back({"AUTH XOAUTH2 " + xoauth2TokenPayload(), refusal.challenge});
            script.push_back({"", reply});
        }
        // QUIT is the logout at the end of expectTokenLoginRefused.
        script.push_back(quit);
        cases.push_back({std::string("token refused: ") + refusal.name, withToken,
                         std::move(script), [refusal](SmtpClient& c) {
                             expectTokenLoginRefused(c, refusal.verdict, refusal.reply,
                                                     refusal.tokenRefused);
                         }});
    }
    // After the error response the server prompts again; the client cancels with "*", the 501
    // becomes the result, and the earlier invalid_token still marks the token refused.
    cases.push_back({"token: a prompt after the error response is cancelled",
                     withToken,
                     {ready,
                      ehloOffering({"AUTH OAUTHBEARER"}),
                      {"AUTH OAUTHBEARER " + kBearerPayload, kBearerChallenge},
                      {"AQ==", "334 \r\n"},
                      {"*", "501 5.7.0 Auth aborted\r\n"},
                      quit},
                     [](SmtpClient& c) {
                         expectTokenLoginRefused(c, kLoginPermanent, "501 5.7.0 Auth aborted",
                                                 true);
                     }});
    // With a password, XOAUTH2 answers the error challenge the same way; no token was given, so
    // none was refused.
    cases.push_back({"password: XOAUTH2 error challenge answered with an empty line",
                     withCredentials,
                     {ready,
                      ehloOffering({"AUTH XOAUTH2"}),
                      {"AUTH XOAUTH2 " + xoauth2Payload(), kXOAuth2Challenge},
                      {"", "535 5.7.8 Username and Password not accepted\r\n"}},
                     [](SmtpClient& c) {
                         // The 535 5.7.8 that refuses a token refuses nothing in password mode,
                         // and 5.7.8 does not mark passwords refused either.
                         expectRefused(c, c.login(), SmtpStep::Auth, kLoginPermanent);
                         EXPECT_FALSE(c.tokenRefused());
                         EXPECT_FALSE(c.passwordsRefused());
                     }});
    return cases;
}

// AuthMode::Password: a refusal that says the provider takes no password at all, by code and
// enhanced status only, however the login went on after it.
std::vector<DialogueCase> passwordsRefusedCases() {
    const Exchange ready{{}, "220 ready\r\n"};
    struct Refusal {
        const char* reply;
        bool passwordsRefused;
    };
    // Only 535 5.7.139 and 550 5.7.30 say so; 5.7.8, a reply without enhanced status, the
    // temporary 454 4.7.139 and 5.7.13 do not.
    const Refusal refusals[] = {
        {"535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled", true},
        {"550 5.7.30 Basic authentication is not supported for Client Submission", true},
        {"535 5.7.8 Authentication credentials invalid", false},
        {"535 Authentication failed", false},
        {"454 4.7.139 Temporary", false},  // not a permanent status
        {"535 5.7.13 disabled account", false},
    };
    std::vector<DialogueCase> cases;
    for (const Refusal& refusal : refusals) {
        // Each of these replies ends the login at PLAIN, so the script stops there.
        cases.push_back({std::string("password refused: ") + refusal.reply,
                         withCredentials,
                         {ready,
                          ehloOffering({"AUTH PLAIN LOGIN"}),
                          {"AUTH PLAIN " + plainPayload(), std::string(refusal.reply) + "\r\n"}},
                         [refusal](SmtpClient& c) {
                             EXPECT_FALSE(c.login());
                             EXPECT_TRUE(c.authFailed());
                             EXPECT_EQ(c.passwordsRefused(), refusal.passwordsRefused);
                             EXPECT_FALSE(c.tokenRefused());
                         }});
    }
    // An application-specific password required: 534 5.7.9 lets the next mechanism follow,
    // which may end the login another way; the first refusal still says why.
    cases.push_back({"password refused: 534 5.7.9 to PLAIN, then LOGIN refused",
                     withCredentials,
                     {ready,
                      ehloOffering({"AUTH LOGIN PLAIN XOAUTH2"}),
                      {"AUTH PLAIN " + plainPayload(),
                       "534-5.7.9 Application-specific password required.\r\n534 5.7.9 more\r\n"},
                      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
                      {b64(kUser), "334 UGFzc3dvcmQ6\r\n"},
                      {b64(kPassword), "535 5.7.8 Username and Password not accepted\r\n"}},
                     [](SmtpClient& c) {
                         EXPECT_FALSE(c.login());
                         // Kept from the first refusal, 534 5.7.9, while the result code is the
                         // last reply's 535.
                         EXPECT_TRUE(c.passwordsRefused());
                         EXPECT_EQ(c.resultCode(), 535);
                     }});
    cases.push_back({"password: 534 5.7.9 to PLAIN, LOGIN accepted",
                     withCredentials,
                     {ready,
                      ehloOffering({"AUTH PLAIN LOGIN"}),
                      {"AUTH PLAIN " + plainPayload(), "534 5.7.9 too weak\r\n"},
                      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
                      {b64(kUser), "334 UGFzc3dvcmQ6\r\n"},
                      {b64(kPassword), "235 2.7.0 ok\r\n"}},
                     [](SmtpClient& c) {
                         EXPECT_TRUE(c.login());
                         // LOGIN accepted after the 534 5.7.9 leaves passwordsRefused false.
                         EXPECT_FALSE(c.passwordsRefused());
                     }});
    return cases;
}

// A session's next transaction goes behind the end of the message before it: the end marker and
// the next group (RSET, MAIL, RCPT, DATA) leave in one write, since the server answers only once
// all of it arrived. The end's reply decides the first message; the group's replies are the next
// transaction's, whose data waits for its commit gate.
std::vector<DialogueCase> groupAheadCases() {
    const Exchange ready{{}, "220 ready\r\n"};
    const Exchange ehlo{"EHLO client.test", kEhloReply};
    // The first message's group and data, then its end with the next group behind it, answered
    // with endReply and then groupReplies.
    const auto twoMessages = [&](const std::string& endReply, const std::string& groupReplies) {
        // The first message's MAIL, RCPT and DATA are answered together after DATA. The end marker
        // gets nothing in its own step, because its reply arrives only after the next group's
        // DATA, ahead of the group's replies.
        return std::vector<Exchange>{ready,
                                     ehlo,
                                     {"MAIL FROM:<a@b.test>", ""},
                                     {"RCPT TO:<c@d.test>", ""},
                                     {"DATA", "250 ok\r\n250 ok\r\n354 go on\r\n"},
                                     {"first", ""},
                                     {".", ""},
                                     {"RSET", ""},
                                     {"MAIL FROM:<a@b.test>", ""},
                                     {"RCPT TO:<e@f.test>", ""},
                                     {"DATA", endReply + groupReplies}};
    };
    const auto sendFirst = [](SmtpClient& c) {
        // The next message's envelope, sent as a group right behind the first one's end.
        const SmtpClient::NextEnvelope next{"a@b.test", {"e@f.test"}};
        // Size 0 and the fifth argument false, so no RSET goes before MAIL; AfterData::Stay keeps
        // the session open and next is the group sent ahead.
        return c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"first"}, false,
                                      SmtpClient::AfterData::Stay, &next);
    };
    const auto sendSecond = [](SmtpClient& c) {
        // Same sender and recipient as the group sent ahead and RSET first as in it, so only its
        // data is left to send.
        return c.pipelinedTransaction("a@b.test", 0, {"e@f.test"}, {"second"}, true);
    };
    // Replies to the group's RSET, MAIL, RCPT and DATA, in that order.
    const std::string groupTaken = "250 flushed\r\n250 ok\r\n250 ok\r\n354 go on\r\n";

    // What the client did, in order, with each time the gate was asked.
    auto events = std::make_shared<std::vector<std::string>>();
    // Every case built here shares events through the pointer, so configure clears it first; the
    // gate opens on its first call and afterwards only when secondGateOpens.
    const auto recordEvents = [events](bool secondGateOpens) {
        return [events, secondGateOpens](SmtpClient& c) {
            events->clear();
            c.setTraceHook([events](TraceDirection direction, std::string_view line) {
                events->push_back((direction == TraceDirection::Sent ? "C: " : "S: ") +
                                  std::string(line));
            });
            c.setCommitGate([events, secondGateOpens] {
                // The first call is the one that finds no gate entry yet.
                const bool first = std::count(events->begin(), events->end(), "gate") == 0;
                events->push_back("gate");
                return first || secondGateOpens;
            });
        };
    };
    // The events from the first one equal to from.
    const auto eventsFrom = [events](const std::string& from) {
        // From the first event equal to from up to the end; empty when no event matches.
        const auto at = std::find(events->begin(), events->end(), from);
        return std::vector<std::string>(at, events->end());
    };

    // After the group, the second message's data and end follow, then logout's QUIT.
    std::vector<Exchange> taken = twoMessages("250 2.0.0 queued first\r\n", groupTaken);
    taken.insert(taken.end(),
                 {{"second", ""}, {".", "250 2.0.0 queued second\r\n"}, {"QUIT", "221 bye\r\n"}});
    std::vector<Exchange> firstRefused = twoMessages("554 5.6.0 content refused\r\n", groupTaken);
    firstRefused.insert(
        firstRefused.end(),
        {{"second", ""}, {".", "250 2.0.0 queued second\r\n"}, {"QUIT", "221 bye\r\n"}});
    // The group's RCPT is refused and its DATA with it; QUIT comes from endDialogue.
    std::vector<Exchange> recipientRefused = twoMessages(
        "250 2.0.0 queued first\r\n",
        "250 flushed\r\n250 ok\r\n550 5.1.1 no such user\r\n554 5.5.1 no valid recipients\r\n");
    recipientRefused.push_back({"QUIT", "221 bye\r\n"});

    return {
        {"next group behind the end of data: the end's reply decides, the data after the gate",
         recordEvents(true), taken,
         [=](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(sendFirst(c));
             EXPECT_EQ(c.resultString(), "250 2.0.0 queued first");
             // The group went out behind the first message's end; the second call uses it, and
             // then no group is pending.
             EXPECT_TRUE(c.groupSentAhead());
             EXPECT_TRUE(sendSecond(c));
             EXPECT_EQ(c.resultString(), "250 2.0.0 queued second");
             EXPECT_FALSE(c.groupSentAhead());
             // The second message's gate opened after its group was answered and before any
             // of its data.
             EXPECT_EQ(eventsFrom("S: 250 2.0.0 queued first"),
                       (std::vector<std::string>{"S: 250 2.0.0 queued first", "S: 250 flushed",
                                                 "S: 250 ok", "S: 250 ok", "S: 354 go on", "gate",
                                                 "C: (message data: 1 lines)", "C: .",
                                                 "S: 250 2.0.0 queued second"}));
             EXPECT_TRUE(c.logout());
         }},
        {"next group behind the end of data: a closed gate sends none of its data and drops the "
         "connection",
         recordEvents(false), twoMessages("250 2.0.0 queued first\r\n", groupTaken),
         [=](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(sendFirst(c));
             expectRefused(c, sendSecond(c), SmtpStep::EndOfData,
                           {FailureScope::Local, FailureKind::Permanent});
             // The message is held back, counted against DATA, and the connection is dropped,
             // since the server is waiting for data.
             EXPECT_TRUE(c.heldBack());
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Data);
             EXPECT_FALSE(c.connected());
             // The last thing traced is the held-back note, not an end marker.
             EXPECT_EQ(eventsFrom("S: 354 go on").back(), "C: (message held back before its end)");
             // Nothing more reaches the server: no QUIT that would read as message data.
             c.endDialogue();
         }},
        {"next group behind the end of data: its refused recipient is its own, with no data",
         [](SmtpClient&) {}, recipientRefused,
         [=](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(sendFirst(c));
             EXPECT_EQ(c.resultString(), "250 2.0.0 queued first");
             expectRefused(c, sendSecond(c), SmtpStep::Recipient, kReminderPermanent);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Recipient);
             // Index 0 of the second call's own recipient list.
             EXPECT_EQ(c.failedRecipient(), 0u);
             EXPECT_EQ(c.resultString(), "550 5.1.1 no such user");
             // Every reply was read and DATA refused: the dialogue is in step.
             EXPECT_TRUE(c.connected());
             c.endDialogue();
         }},
        {"next group behind the end of data: a refused end fails the first, the next goes on",
         [](SmtpClient&) {}, firstRefused,
         [=](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // The first message fails on its 554, but its group is already sent and answered, so
             // groupSentAhead stays true and the second goes on.
             EXPECT_FALSE(sendFirst(c));
             EXPECT_EQ(c.failedStep(), SmtpStep::EndOfData);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Data);
             EXPECT_EQ(c.resultString(), "554 5.6.0 content refused");
             EXPECT_TRUE(c.groupSentAhead());
             EXPECT_TRUE(sendSecond(c));
             EXPECT_EQ(c.resultString(), "250 2.0.0 queued second");
             EXPECT_TRUE(c.logout());
         }},
        {"next group behind the end of data: a transaction it does not fit drops it first",
         [](SmtpClient&) {}, twoMessages("250 2.0.0 queued first\r\n", groupTaken),
         [=](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(sendFirst(c));
             // Another recipient than the group named: the server waits for data, so nothing
             // may be sent on this connection any more.
             expectRefused(c, c.pipelinedTransaction("a@b.test", 0, {"g@h.test"}, {"x"}, true),
                           SmtpStep::Reset, {FailureScope::Session, FailureKind::Temporary});
             // As for a dialogue the server closed while idle: the caller logs in again.
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Reset);
             EXPECT_FALSE(c.connected());
             // The group is dropped with the connection.
             EXPECT_FALSE(c.groupSentAhead());
         }},
    };
}

std::vector<DialogueCase> dialogueCases() {
    const auto none = [](SmtpClient&) {};
    // For cases whose login must end authenticated.
    const auto loginAuthenticated = [](SmtpClient& c) {
        EXPECT_TRUE(c.login());
        EXPECT_TRUE(c.authDone());
    };
    // The greeting and the plain EHLO most dialogues start with.
    const Exchange ready{{}, "220 ready\r\n"};
    const Exchange ehlo{"EHLO client.test", kEhloReply};
    std::vector<DialogueCase> cases{
        {"greeting 554: nothing is sent",
         withCredentials,
         {{{}, "554 5.3.2 No service here\r\n"}},
         [](SmtpClient& c) {
             // The script holds only the greeting, so nothing, not even EHLO, may follow a 554
             // greeting.
             expectRefused(c, c.login(), SmtpStep::Greeting, kLoginPermanent);
             EXPECT_EQ(c.resultCode(), 554);
             EXPECT_EQ(c.resultString(), "554 5.3.2 No service here");
             // From 5.3.2: enhCode1 is the first part, enhCode3 the third.
             EXPECT_EQ(c.enhCode1(), 5);
             EXPECT_EQ(c.enhCode3(), 2);
         }},
        {"EHLO refused, HELO accepted: no AUTH, no SIZE even with credentials",
         withCredentials,
         {ready,
          {"EHLO client.test", "502 5.5.2 Not implemented\r\n"},
          {"HELO client.test", "250 server.test\r\n"},
          {"MAIL FROM:<a@b.test>", "250 ok\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // After HELO the client is not in ESMTP and has no capabilities: no AUTH despite the
             // credentials and, below, no SIZE parameter on MAIL.
             EXPECT_FALSE(c.esmtp());
             EXPECT_TRUE(c.esmtpCap().empty());
             EXPECT_FALSE(c.authDone());
             EXPECT_FALSE(c.esmtpSize());
             EXPECT_TRUE(c.mailFrom("a@b.test", 1234));
         }},
        {"EHLO and HELO refused",
         none,
         {ready, {"EHLO client.test", "554 5.7.1 no\r\n"}, {"HELO client.test", "501 no\r\n"}},
         [](SmtpClient& c) {
             expectRefused(c, c.login(), SmtpStep::Ehlo, kLoginPermanent);
             // The failure is counted at Ehlo, but the result text is HELO's reply, the last one
             // read.
             EXPECT_EQ(c.resultString(), "501 no");
         }},
        {"EHLO throttled: no HELO, the server would meet it the same way",
         none,
         {ready, {"EHLO client.test", "450 4.7.1 Client host rejected: too many connections\r\n"}},
         [](SmtpClient& c) { expectRefused(c, c.login(), SmtpStep::Ehlo, kThrottled); }},
        {"STARTTLS answered 454",
         withCredentials,
         {ready,
          ehloOffering({"AUTH PLAIN", "STARTTLS"}),
          {"STARTTLS", "454 4.7.0 TLS not available\r\n"}},
         [](SmtpClient& c) {
             c.setAutoTLS(true);
             expectRefused(c, c.login(), SmtpStep::StartTls, kTransportTemporary);
             EXPECT_EQ(c.resultCode(), 454);
             // lastFailure stays empty: the refusal is the server's reply, not a reason the client
             // wrote.
             EXPECT_EQ(c.lastFailure(), "");
         }},
        {"after STARTTLS the second EHLO is refused: the login fails, nothing more is sent",
         withCredentials,
         {ready,
          ehloOffering({"SIZE 1000", "STARTTLS", "AUTH PLAIN"}),
          {"STARTTLS", "220 go ahead\r\n", true},
          {"EHLO client.test", "554 5.7.1 not now\r\n"},
          {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             c.setAutoTLS(true);
             expectRefused(c, c.login(), SmtpStep::Ehlo, kLoginPermanent);
             // The handshake did happen; only the EHLO after it was refused, and no HELO followed.
             EXPECT_TRUE(c.sock().ssl().sslEnabled());
             EXPECT_FALSE(c.authDone());
             EXPECT_EQ(c.resultString(), "554 5.7.1 not now");
             // endDialogue sends the script's QUIT and leaves the EHLO refusal as the result.
             c.endDialogue();
             EXPECT_EQ(c.resultString(), "554 5.7.1 not now");
         }},
        {"after STARTTLS the second EHLO is answered 421: throttled, no HELO",
         withCredentials,
         {ready,
          ehloOffering({"STARTTLS"}),
          {"STARTTLS", "220 go ahead\r\n", true},
          {"EHLO client.test", "421 4.7.0 Try again later\r\n"}},
         [](SmtpClient& c) {
             c.setAutoTLS(true);
             expectRefused(c, c.login(), SmtpStep::Ehlo, kThrottled);
         }},
        {"STARTTLS, then the capabilities of the second EHLO count",
         withCredentials,
         {ready,
          ehloOffering({"STARTTLS"}),
          {"STARTTLS", "220 go ahead\r\n", true},
          ehloOffering({"AUTH PLAIN", "SIZE 2000"}),
          {"AUTH PLAIN " + plainPayload(), "235 ok\r\n"}},
         [](SmtpClient& c) {
             c.setAutoTLS(true);
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(c.authDone());
             // 2000 comes from the EHLO after TLS; the first EHLO offered no SIZE.
             EXPECT_EQ(c.maxSize(), 2000);
         }},
        {"plaintext sent behind the STARTTLS reply fails the handshake",
         withCredentials,
         {ready,
          ehloOffering({"STARTTLS"}),
          {"STARTTLS", "220 go ahead\r\n250-server.test\r\n250 AUTH PLAIN\r\n", true}},
         [](SmtpClient& c) {
             c.setAutoTLS(true);
             EXPECT_FALSE(c.login());
             // The plaintext after 220 sits ahead of the handshake, so TLS never starts, the
             // socket reports an error, and no AUTH goes over the plain channel.
             EXPECT_FALSE(c.sock().ssl().sslEnabled());
             EXPECT_NE(c.sock().lastError(), 0);
             EXPECT_FALSE(c.authDone());
             EXPECT_NE(c.resultString().find("texto simples antes do início do TLS"),
                       std::string::npos)
                 << c.resultString();
         }},
        {"a certificate refused after STARTTLS: the verdict, never the go-ahead",
         [](SmtpClient& c) {
             withCredentials(c);
             // Runs after the test body set the test CA, so the empty path replaces it and the
             // server's certificate has no known issuer.
             c.sock().ssl().setCertCAFile("");
         },
         {ready,
          ehloOffering({"STARTTLS"}),
          {"STARTTLS", "220 2.0.0 Ready to start TLS\r\n", true}},
         [](SmtpClient& c) {
             c.setAutoTLS(true);
             expectRefused(c, c.login(), SmtpStep::StartTls, kTransportPermanent);
             EXPECT_EQ(c.resultCode(), 0);
             // The client's reason replaces the server's 220, which must not appear in the result
             // text.
             EXPECT_EQ(c.resultString().find("220"), std::string::npos) << c.resultString();
             EXPECT_NE(c.resultString().find("autoridade desconhecida"), std::string::npos)
                 << c.resultString();
         }},
        {"no STARTTLS offered while TLS was asked for: nothing more is sent",
         withCredentials,
         {ready, ehloOffering({"AUTH PLAIN LOGIN"})},
         [](SmtpClient& c) {
             c.setAutoTLS(true);
             // Asking for TLS with no STARTTLS offered stops after EHLO; the client's reason is
             // the whole result, with code 0.
             expectRefused(c, c.login(), SmtpStep::StartTls, kTransportPermanent);
             EXPECT_EQ(c.resultCode(), 0);
             EXPECT_NE(c.lastFailure().find("STARTTLS"), std::string::npos);
             EXPECT_EQ(c.resultString(), c.lastFailure());
             EXPECT_EQ(c.fullResult(), StringList{c.lastFailure()});
             EXPECT_FALSE(c.authDone());
         }},
        {"HELO only while TLS was asked for: nothing more is sent",
         withCredentials,
         {ready, {"EHLO client.test", "502 no\r\n"}, {"HELO client.test", "250 server.test\r\n"}},
         [](SmtpClient& c) {
             c.setAutoTLS(true);
             EXPECT_FALSE(c.login());
             // After HELO there are no capabilities, so STARTTLS cannot be offered and the login
             // fails the same way.
             EXPECT_NE(c.lastFailure().find("STARTTLS"), std::string::npos);
         }},
        {"without any TLS option the dialogue stays in plaintext",
         withCredentials,
         {ready,
          ehloOffering({"AUTH PLAIN LOGIN"}),
          {"AUTH PLAIN " + plainPayload(), "235 2.7.0 ok\r\n"}},
         loginAuthenticated},
        {"user name refused in LOGIN: the login ends, no other mechanism gets the password",
         withCredentials,
         {ready,
          ehloOffering({"AUTH LOGIN XOAUTH2"}),
          {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
          {b64(kUser), "535 5.7.8 no such user\r\n"}},
         [](SmtpClient& c) {
             // The 535 to the user name ends the login; XOAUTH2, offered too, does not get the
             // password.
             EXPECT_FALSE(c.login());
             EXPECT_FALSE(c.authDone());
             EXPECT_TRUE(c.authFailed());
             EXPECT_EQ(c.resultString(), "535 5.7.8 no such user");
         }},
        {"AUTH with only mechanisms the client does not know: the dialogue goes on",
         withCredentials,
         {ready, ehloOffering({"AUTH GSSAPI NTLM"}), {"MAIL FROM:<a@b.test>", "250 ok\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // Offered mechanisms the client does not know neither authenticate nor fail the
             // login.
             EXPECT_FALSE(c.authDone());
             EXPECT_FALSE(c.authFailed());
             EXPECT_TRUE(c.mailFrom("a@b.test", 0));
         }},
        {"no AUTH offered though credentials are set: relay by address",
         withCredentials,
         {ready, ehloOffering({"SIZE 1000"}), {"MAIL FROM:<a@b.test> SIZE=10", "250 ok\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_FALSE(c.authDone());
             // SIZE=10 is added since the server offered SIZE.
             EXPECT_TRUE(c.mailFrom("a@b.test", 10));
         }},
        {"no answer to AUTH: the login fails with the cause, no other mechanism follows",
         [](SmtpClient& c) {
             withCredentials(c);
             // Overrides prepareClient's time-out, as configure runs after it.
             c.setTimeout(kShortTimeout);
         },
         {ready, ehloOffering({"AUTH PLAIN LOGIN"}), {"AUTH PLAIN " + plainPayload(), ""}},
         [](SmtpClient& c) {
             expectRefused(c, c.login(), SmtpStep::Auth, kTransportTemporary, true);
             EXPECT_TRUE(c.authFailed());
             EXPECT_EQ(c.resultCode(), 0);
             // kShortTimeout, 300 ms, written as 0,3 s; resultCode stays 0 since no reply came,
             // and no LOGIN follows the silence.
             EXPECT_EQ(c.resultString(), "O servidor " + c.targetHost() + ":" + c.targetPort() +
                                             " não respondeu em 0,3 s.");
         }},
        {"only AUTH=LOGIN announced",
         withCredentials,
         {ready,
          ehloOffering({"AUTH=LOGIN"}),
          {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
          {b64(kUser), "334 UGFzc3dvcmQ6\r\n"},
          {b64(kPassword), "235 ok\r\n"}},
         loginAuthenticated},
        {"AUTH XPLAIN: the name found inside makes the client try PLAIN",
         withCredentials,
         {ready,
          ehloOffering({"AUTH XPLAIN"}),
          {"AUTH PLAIN " + plainPayload(), "504 5.5.4 Unrecognized\r\n"}},
         [](SmtpClient& c) {
             // A known mechanism was offered and none succeeded: not logged in.
             EXPECT_FALSE(c.login());
             EXPECT_FALSE(c.authDone());
             // resultCode keeps the 504 from PLAIN.
             EXPECT_EQ(c.resultCode(), 504);
         }},
        {"CRAM-MD5 answers the challenge",
         [](SmtpClient& c) {
             // A fixed user, password and challenge, so the one expected response checks the
             // client's keyed MD5 digest byte for byte.
             c.setUserName("tim");
             c.setPassword("tanstaaftanstaaf");
         },
         {ready,
          ehloOffering({"AUTH CRAM-MD5"}),
          {"AUTH CRAM-MD5", "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"},
          {"dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", "235 ok\r\n"}},
         loginAuthenticated},
        {"CRAM-MD5 without MD5 in the crypto library is cancelled, the next mechanism follows",
         withCredentials,
         {ready,
          ehloOffering({"AUTH CRAM-MD5 XOAUTH2"}),
          {"AUTH CRAM-MD5", "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"},
          {"*", "501 5.7.0 Auth aborted\r\n"},
          {"AUTH XOAUTH2 " + xoauth2Payload(), "235 ok\r\n"}},
         [](SmtpClient& c) {
             // Created inside act, so MD5 is missing only during this login: the challenge is
             // cancelled with "*" and XOAUTH2 with the password follows, with no exception.
             const WithoutMd5 noMd5;
             bool loggedIn = false;
             EXPECT_NO_THROW(loggedIn = c.login());
             EXPECT_TRUE(loggedIn);
             EXPECT_TRUE(c.authDone());
         }},
        {"endless 334 prompts end the exchange",
         withCredentials,
         {ready,
          ehloOffering({"AUTH PLAIN LOGIN CRAM-MD5"}),
          {"AUTH PLAIN " + plainPayload(), "334 \r\n"},
          {"*", "334 more?\r\n"},
          {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             // PLAIN gets a prompt, the client cancels with "*", gets another prompt and stops;
             // LOGIN and CRAM-MD5 are not tried, and logout's QUIT is still accepted.
             EXPECT_FALSE(c.login());
             EXPECT_FALSE(c.authDone());
             EXPECT_TRUE(c.authFailed());
             EXPECT_TRUE(c.logout());
         }},
        {"a prompt after the password is cancelled and ends the login",
         withCredentials,
         {ready,
          ehloOffering({"AUTH LOGIN XOAUTH2"}),
          {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
          {b64(kUser), "334 UGFzc3dvcmQ6\r\n"},
          {b64(kPassword), "334 UGFzc3dvcmQ6\r\n"},
          {"*", "501 5.7.0 Auth aborted\r\n"}},
         [](SmtpClient& c) {
             EXPECT_FALSE(c.login());
             EXPECT_TRUE(c.authFailed());
             // The cancel's 501 becomes the result; XOAUTH2 is not tried with the password.
             EXPECT_EQ(c.resultString(), "501 5.7.0 Auth aborted");
         }},
        {"no credentials: no AUTH",
         none,
         {ready, ehloOffering({"AUTH PLAIN LOGIN"})},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // No credentials, so no AUTH though the server offers it.
             EXPECT_FALSE(c.authDone());
         }},
        {"SIZE with a number",
         none,
         {ready,
          ehloOffering({"SIZE 35882577"}),
          {"MAIL FROM:<a@b.test> SIZE=1234", "250 ok\r\n"},
          {"MAIL FROM:<a@b.test>", "250 ok\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(c.esmtpSize());
             EXPECT_EQ(c.maxSize(), 35882577);
             // SIZE=1234 goes with a known size; with size 0 MAIL FROM has no parameter.
             EXPECT_TRUE(c.mailFrom("a@b.test", 1234));
             EXPECT_TRUE(c.mailFrom("a@b.test", 0));
         }},
        {"SIZE without a number",
         none,
         {ready, ehloOffering({"size"}), {"MAIL FROM:<a@b.test> SIZE=99", "250 ok\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(c.esmtpSize());
             // A lower-case SIZE with no number still counts: maxSize is 0 and SIZE=99 is still
             // sent.
             EXPECT_EQ(c.maxSize(), 0);
             EXPECT_TRUE(c.mailFrom("a@b.test", 99));
         }},
        {"DSN parameters in both commands, ORCPT as xtext",
         [](SmtpClient& c) {
             // SUCCESS and FAILURE become NOTIFY on RCPT, MAIL gets RET=FULL, and ORCPT carries
             // the address as xtext, its '+' written as +2B.
             c.setDeliveryStatusNotification({DsnEvent::dsnSuccess, DsnEvent::dsnFailure});
         },
         {ready,
          ehloOffering({"DSN", "SIZE"}),
          {"MAIL FROM:<a@b.test> SIZE=10 RET=FULL", "250 ok\r\n"},
          {"RCPT TO:<name+tag@c.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;name+2Btag@c.test",
           "250 ok\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // findCap matches the lower-case name and returns it as announced.
             EXPECT_EQ(c.findCap("dsn"), "DSN");
             EXPECT_TRUE(c.mailFrom("a@b.test", 10));
             EXPECT_TRUE(c.mailTo("name+tag@c.test"));
         }},
        {"RCPT answered 251 accepted, 450 and 550 refused",
         none,
         {ready,
          ehlo,
          {"RCPT TO:<a@b.test>", "251 2.1.5 will forward\r\n"},
          {"RCPT TO:<c@d.test>", "450 4.2.1 try later\r\n"},
          {"RCPT TO:<e@f.test>", "550 5.1.1 User unknown\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(c.mailTo("a@b.test"));
             // 251 accepts; 450 and 550 refuse, and enhCodeString spells out the enhanced status
             // 5.1.1.
             EXPECT_FALSE(c.mailTo("c@d.test"));
             EXPECT_EQ(c.resultString(), "450 4.2.1 try later");
             EXPECT_FALSE(c.mailTo("e@f.test"));
             EXPECT_EQ(c.enhCodeString(), "Permanent Failure-Bad destination mailbox address");
         }},
        {"DATA answered 503: no line of the message is sent",
         none,
         {ready, ehlo, {"DATA", "503 5.5.1 need RCPT first\r\n"}, {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // DATA refused, so none of the three message lines is sent; only logout's QUIT
             // follows.
             EXPECT_FALSE(c.mailData({"Subject: x", "", "body"}));
             EXPECT_EQ(c.resultCode(), 503);
             EXPECT_TRUE(c.logout());
         }},
        {"dot lines are stuffed, an empty message is only the end marker",
         none,
         {ready,
          ehlo,
          {"DATA", "354 go on\r\n"},
          {"..", ""},
          {"...", ""},
          {" .", ""},
          {"", ""},
          {".", "250 2.0.0 queued\r\n"},
          {"DATA", "354 go on\r\n"},
          {".", "250 2.0.0 queued\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // A line starting with '.' gets one more; " ." and the empty line pass as they are,
             // and an empty message is DATA and the end marker only.
             EXPECT_TRUE(c.mailData({".", "..", " .", ""}));
             EXPECT_TRUE(c.mailData({}));
         }},
        // PIPELINING: MAIL, the RCPTs and DATA leave in one write; each reply is its command's.
        {"pipelined transaction: replies read in order, then the data",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"RCPT TO:<e@f.test>", ""},
          {"DATA", "250 2.1.0 ok\r\n250 2.1.5 ok\r\n250 2.1.5 ok\r\n354 go on\r\n"},
          {"Subject: x", ""},
          {"", ""},
          {"..body", ""},
          {".", "250 2.0.0 queued\r\n"},
          {"RSET", "250 2.0.0 flushed\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // MAIL, both RCPTs and DATA go out before any reply is read; the four replies are
             // matched to them in order, then the data goes with ".body" stuffed.
             EXPECT_TRUE(c.pipelinedTransaction("a@b.test", 0, {"c@d.test", "e@f.test"},
                                                {"Subject: x", "", ".body"}));
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::None);
             EXPECT_EQ(c.resultString(), "250 2.0.0 queued");
             EXPECT_TRUE(c.reset());
             EXPECT_TRUE(c.connected());
         }},
        {"pipelined: a 550 on the second RCPT among 250s is that recipient's, DATA's 554 is not",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"RCPT TO:<e@f.test>", ""},
          {"RCPT TO:<g@h.test>", ""},
          {"DATA",
           "250 ok\r\n250 ok\r\n550 5.1.1 no such user\r\n250 ok\r\n554 5.5.1 no valid "
           "recipients\r\n"},
          {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             expectRefused(
                 c,
                 c.pipelinedTransaction("a@b.test", 0, {"c@d.test", "e@f.test", "g@h.test"}, {"x"}),
                 SmtpStep::Recipient, kReminderPermanent);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Recipient);
             EXPECT_EQ(c.failedRecipient(), 1u);
             EXPECT_EQ(c.resultCode(), 550);
             EXPECT_EQ(c.resultString(), "550 5.1.1 no such user");
             EXPECT_EQ(c.enhCode3(), 1);
             // Every reply was read: the dialogue is in step and ends with QUIT.
             EXPECT_TRUE(c.connected());
             c.endDialogue();
             // endDialogue's QUIT leaves the 550 as the result.
             EXPECT_EQ(c.resultCode(), 550);
         }},
        {"pipelined with RSET first: the open dialogue's reset goes in the same write",
         none,
         {ready,
          ehlo,
          {"RSET", ""},
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 2.0.0 flushed\r\n250 ok\r\n250 ok\r\n354 go on\r\n"},
          {"x", ""},
          {".", "250 queued\r\n"},
          {"RSET", ""},
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "500 5.5.1 what?\r\n250 ok\r\n250 ok\r\n354 go on\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // The fifth argument puts RSET ahead of MAIL in the same write; its 250 is read
             // first.
             EXPECT_TRUE(c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}, true));
             // A refused RSET is reported as such, and no data follows the DATA accepted after
             // it: the connection is dropped.
             expectRefused(c, c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}, true),
                           SmtpStep::Reset, {FailureScope::Session, FailureKind::Permanent});
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Reset);
             EXPECT_EQ(c.resultString(), "500 5.5.1 what?");
             EXPECT_FALSE(c.connected());
         }},
        {"a closed commit gate holds the message back: its data without the end, then the "
         "connection dropped",
         [](SmtpClient& c) {
             auto asked = std::make_shared<int>(0);
             // The counter is shared through a pointer, as the stored gate may be copied; the gate
             // opens only the first time it is asked.
             c.setCommitGate([asked] { return ++*asked == 1; });
         },
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", "250 ok\r\n"},
          {"RCPT TO:<c@d.test>", "250 ok\r\n"},
          {"DATA", "354 go on\r\n"},
          {"first", ""},
          {".", "250 queued\r\n"},
          {"MAIL FROM:<a@b.test>", "250 ok\r\n"},
          {"RCPT TO:<c@d.test>", "250 ok\r\n"},
          {"DATA", "354 go on\r\n"},
          {"second", ""}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(c.mailFrom("a@b.test", 0) && c.mailTo("c@d.test") &&
                         c.mailData({"first"}));
             EXPECT_FALSE(c.heldBack());
             EXPECT_TRUE(c.mailFrom("a@b.test", 0) && c.mailTo("c@d.test"));
             expectRefused(c, c.mailData({"second"}), SmtpStep::EndOfData,
                           {FailureScope::Local, FailureKind::Permanent});
             // The second message's data went out but not its end marker, and the connection was
             // dropped; resultCode is 0 as the hold is the client's.
             EXPECT_TRUE(c.heldBack());
             EXPECT_EQ(c.resultCode(), 0);
             EXPECT_FALSE(c.connected());
             // Nothing more reaches the server: no QUIT that would read as message data.
             c.endDialogue();
         }},
        {"a closed commit gate holds a pipelined message back as well",
         [](SmtpClient& c) { c.setCommitGate([] { return false; }); },
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 ok\r\n250 ok\r\n354 go on\r\n"},
          {"x", ""}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // Same hold in a pipelined transaction: the data line x goes, the end marker does
             // not.
             EXPECT_FALSE(c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}));
             EXPECT_TRUE(c.heldBack());
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Data);
             EXPECT_FALSE(c.connected());
         }},
        {"pipelined: a refused MAIL is reported, not the 503s that follow from it",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "553 5.7.1 sender refused\r\n503 5.5.1 need MAIL\r\n503 5.5.1 need RCPT\r\n"},
          {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // The 503s after the 553 follow from the refused MAIL and are not reported;
             // endDialogue sends QUIT.
             expectRefused(c, c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}),
                           SmtpStep::MailFrom, kReminderPermanent);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::MailFrom);
             EXPECT_EQ(c.resultString(), "553 5.7.1 sender refused");
             c.endDialogue();
         }},
        {"pipelined: DATA taken after a refused RCPT drops the connection, no byte of data sent",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"RCPT TO:<e@f.test>", ""},
          {"DATA", "250 ok\r\n452 4.2.2 mailbox full\r\n250 ok\r\n354 go on\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             expectRefused(
                 c, c.pipelinedTransaction("a@b.test", 0, {"c@d.test", "e@f.test"}, {"secret"}),
                 SmtpStep::Recipient, kReminderTemporary);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Recipient);
             EXPECT_EQ(c.failedRecipient(), 0u);
             EXPECT_EQ(c.resultString(), "452 4.2.2 mailbox full");
             // DATA was accepted after a refused recipient, so the server waits for data: the
             // client sends none and drops the connection instead of sending QUIT.
             EXPECT_FALSE(c.connected());
         }},
        {"pipelined: the DATA reply and the final reply are DATA's",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 ok\r\n250 ok\r\n354 go on\r\n"},
          {"x", ""},
          {".", "552 5.3.4 too big\r\n"},
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 ok\r\n250 ok\r\n451 4.3.0 try later\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             expectRefused(c, c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}),
                           SmtpStep::EndOfData, kReminderPermanent);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Data);
             // 552 after the end marker counts at EndOfData, while in the next transaction 451 to
             // DATA counts at Data; both are DATA's.
             EXPECT_EQ(c.resultCode(), 552);
             expectRefused(c, c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}),
                           SmtpStep::Data, kReminderTemporary);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Data);
             EXPECT_EQ(c.resultCode(), 451);
         }},
        {"pipelined: a server that closes after 421 leaves the 421",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "421 4.7.0 too many messages, closing\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // One 421 answers the whole group and the server sends nothing more; the client
             // reports it at MAIL, throttled.
             expectRefused(c, c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}),
                           SmtpStep::MailFrom, kThrottled);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::MailFrom);
             EXPECT_EQ(c.resultCode(), 421);
         }},
        // A connection of one message: QUIT rides behind the end marker. In each script the
        // server answers only once the whole group is in, so a client that waited for a reply
        // inside a group would stall.
        {"pipelined then QUIT: the end marker's reply decides, QUIT's is read apart",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 2.1.0 ok\r\n250 2.1.5 ok\r\n354 go on\r\n"},
          {"Subject: x", ""},
          {"", ""},
          {"..body", ""},
          {".", ""},
          {"QUIT", "250 2.0.0 queued as 7F3A\r\n221 2.0.0 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // AfterData::Quit sends QUIT behind the end marker; both replies arrive together and
             // the first decides the message.
             EXPECT_TRUE(c.pipelinedTransaction("a@b.test", 0, {"c@d.test"},
                                                {"Subject: x", "", ".body"}, false,
                                                SmtpClient::AfterData::Quit));
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::None);
             EXPECT_EQ(c.resultCode(), 250);
             EXPECT_EQ(c.resultString(), "250 2.0.0 queued as 7F3A");
             EXPECT_TRUE(c.quitSent());
             EXPECT_TRUE(c.quitAccepted());
             // QUIT's reply is kept apart from the message's result.
             EXPECT_EQ(c.quitResult(), "221 2.0.0 bye");
             // After QUIT the connection is closed, so endDialogue has nothing to send.
             EXPECT_FALSE(c.connected());
             // The dialogue is over: nothing more is sent.
             c.endDialogue();
         }},
        {"pipelined then QUIT: a refused QUIT or none at all leaves the message taken",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 ok\r\n250 ok\r\n354 go on\r\n"},
          {"x", ""},
          {".", ""},
          {"QUIT", "250 queued\r\n", false, 0, true}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}, false,
                                                SmtpClient::AfterData::Quit));
             EXPECT_EQ(c.resultString(), "250 queued");
             EXPECT_TRUE(c.quitSent());
             // The server closed after its 250 without answering QUIT: the message counts as
             // taken, QUIT as not accepted, and lastFailure stays empty.
             EXPECT_FALSE(c.quitAccepted());
             EXPECT_NE(c.quitResult().find("encerrou a conexão sem responder"), std::string::npos)
                 << c.quitResult();
             EXPECT_EQ(c.lastFailure(), "");
         }},
        {"pipelined then QUIT: a refused end of data is the end's, not QUIT's",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 ok\r\n250 ok\r\n354 go on\r\n"},
          {"x", ""},
          {".", ""},
          {"QUIT", "554 5.7.1 rejected as spam\r\n221 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             expectRefused(c,
                           c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}, false,
                                                  SmtpClient::AfterData::Quit),
                           SmtpStep::EndOfData, kReminderPermanent);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Data);
             EXPECT_EQ(c.resultString(), "554 5.7.1 rejected as spam");
             // QUIT went out with the end marker, so the connection is closed and endDialogue
             // sends nothing; the 554 stays the result.
             EXPECT_TRUE(c.quitSent());
             EXPECT_FALSE(c.connected());
             c.endDialogue();
             EXPECT_EQ(c.resultCode(), 554);
         }},
        // Refusals before the end marker: no QUIT went yet, the dialogue is in step and the
        // caller ends it (endDialogue) as after any refusal.
        {"pipelined then QUIT: the only recipient refused, no data and QUIT after the replies",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 ok\r\n550 5.1.1 no such user\r\n554 5.5.1 no valid recipients\r\n"},
          {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             expectRefused(c,
                           c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"secret"}, false,
                                                  SmtpClient::AfterData::Quit),
                           SmtpStep::Recipient, kReminderPermanent);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Recipient);
             EXPECT_EQ(c.failedRecipient(), 0u);
             EXPECT_EQ(c.resultString(), "550 5.1.1 no such user");
             // A refusal before the end marker leaves QUIT unsent; the dialogue is in step and
             // endDialogue sends it.
             EXPECT_FALSE(c.quitSent());
             EXPECT_TRUE(c.connected());
             c.endDialogue();
             EXPECT_EQ(c.resultCode(), 550);
         }},
        {"pipelined then QUIT: DATA refused, no data and QUIT after the replies",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 ok\r\n250 ok\r\n451 4.3.0 try later\r\n"},
          {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             expectRefused(c,
                           c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"secret"}, false,
                                                  SmtpClient::AfterData::Quit),
                           SmtpStep::Data, kReminderTemporary);
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Data);
             EXPECT_EQ(c.resultString(), "451 4.3.0 try later");
             // DATA's 451 stops the transaction before any data; QUIT comes only from endDialogue.
             EXPECT_FALSE(c.quitSent());
             c.endDialogue();
             EXPECT_EQ(c.resultCode(), 451);
         }},
        {"pipelined then QUIT: a closed commit gate sends neither the end marker nor QUIT",
         [](SmtpClient& c) { c.setCommitGate([] { return false; }); },
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", ""},
          {"RCPT TO:<c@d.test>", ""},
          {"DATA", "250 ok\r\n250 ok\r\n354 go on\r\n"},
          {"x", ""}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_FALSE(c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x"}, false,
                                                 SmtpClient::AfterData::Quit));
             EXPECT_TRUE(c.heldBack());
             // heldBack is set and quitSent false; endDialogue then sends nothing, as the script
             // ends at the data line.
             EXPECT_FALSE(c.quitSent());
             c.endDialogue();
         }},
        {"pipelined: hostile addresses and lines are refused before any byte is sent",
         none,
         {ready, ehlo},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_FALSE(
                 c.pipelinedTransaction("a@b.test", 0, {"c@d.test", "e@f.test>\r\nRSET"}, {"x"}));
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Recipient);
             EXPECT_EQ(c.failedRecipient(), 1u);
             EXPECT_FALSE(c.pipelinedTransaction("a@b.test", 0, {"c@d.test"}, {"x\r\n.\r\nQUIT"}));
             EXPECT_EQ(c.failedCommand(), SmtpClient::Command::Data);
             // A data line holding CR LF is refused the same way, as DATA's, with no reply code;
             // the script shows no byte of either attempt reached the server.
             EXPECT_EQ(c.resultCode(), 0);
         }},
        {"a 1500-character line goes out whole",
         none,
         {ready,
          ehlo,
          {"DATA", "354 go on\r\n"},
          {"first", ""},
          {std::string(1500, 'x'), ""},
          {"last", ""},
          {".", "250 queued\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // The 1500-character line goes out as one line, with no folding or split.
             EXPECT_TRUE(c.mailData({"first", std::string(1500, 'x'), "last"}));
         }},
        {"hostile addresses and message lines never reach the wire",
         none,
         {ready, ehlo, {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             expectRefused(c, c.mailFrom("a@b.test>\r\nRCPT TO:<x@y.test", 10), SmtpStep::MailFrom,
                           kReminderPermanent);
             EXPECT_EQ(c.resultCode(), 0);
             // The result quotes the address with CR and LF written as the text escapes \r and \n.
             EXPECT_NE(c.resultString().find("a@b.test>\\r\\nRCPT"), std::string::npos);
             EXPECT_EQ(c.resultString(), c.lastFailure());
             // A non-ASCII address is refused too, and below so are a control byte in an address,
             // CR LF inside a data line, reported by its 1-based number, and a bare CR.
             expectRefused(c, c.mailTo("jo\xC3\xA3o@c.test"), SmtpStep::Recipient,
                           kReminderPermanent);
             EXPECT_FALSE(c.mailTo("x\x01@c.test"));
             expectRefused(c, c.mailData({"fine", "a\r\n.\r\nMAIL FROM:<z@z.test>"}),
                           SmtpStep::Data, kReminderPermanent);
             EXPECT_NE(c.lastFailure().find("line 2"), std::string::npos);
             EXPECT_FALSE(c.mailData({"bare\rcr"}));
             EXPECT_TRUE(c.logout());
             // A successful logout clears lastFailure.
             EXPECT_EQ(c.lastFailure(), "");
         }},
        {"a refused recipient ends with QUIT; the refusal stays in the fields",
         none,
         {ready,
          ehlo,
          {"RCPT TO:<e@f.test>", "550 5.1.1 User unknown\r\n"},
          {"QUIT", "221 bye\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_FALSE(c.mailTo("e@f.test"));
             c.endDialogue();
             EXPECT_EQ(c.resultString(), "550 5.1.1 User unknown");
             EXPECT_EQ(c.enhCode3(), 1);
             // endDialogue closes the socket after QUIT.
             EXPECT_EQ(c.sock().socket(), -1);
         }},
        {"no QUIT after a reply that never came: the connection is out of step",
         [](SmtpClient& c) { c.setTimeout(kShortTimeout); },
         {ready, ehlo, {"DATA", ""}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_FALSE(c.mailData({"x"}));
             // After a time-out the dialogue is out of step, so endDialogue closes without QUIT;
             // the script has nothing after DATA.
             c.endDialogue();
             EXPECT_EQ(c.sock().socket(), -1);
         }},
        {"a silent greeting with STARTTLS asked for: the port may expect TLS from the first byte",
         [](SmtpClient& c) {
             c.setTimeout(kShortTimeout);
             c.setAutoTLS(true);
         },
         {},
         [](SmtpClient& c) {
             // An empty script: the server sends nothing and waits for the close. With TLS asked
             // for, the message adds a hint about ports expecting TLS from the first byte.
             expectRefused(c, c.login(), SmtpStep::Greeting, kTransportTemporary, true);
             EXPECT_EQ(c.resultString(),
                       "O servidor " + c.targetHost() + ":" + c.targetPort() +
                           " não respondeu em 0,3 s. A porta pode esperar TLS desde o primeiro "
                           "byte (em geral a 465): marque SSL.");
         }},
        {"a reply that never came to RCPT: the transport's time-out, in seconds",
         [](SmtpClient& c) { c.setTimeout(kShortTimeout); },
         {ready, ehlo, {"RCPT TO:<c@d.test>", ""}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             expectRefused(c, c.mailTo("c@d.test"), SmtpStep::Recipient, kTransportTemporary, true);
             // The 300 ms time-out is again written as 0,3 s.
             EXPECT_NE(c.resultString().find(" não respondeu em 0,3 s."), std::string::npos)
                 << c.resultString();
         }},
        {"a connection closed in the middle: the session's, temporary",
         none,
         {ready,
          ehlo,
          {"MAIL FROM:<a@b.test>", "250 ok\r\n"},
          {"RCPT TO:<c@d.test>", "", false, 0, true}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             EXPECT_TRUE(c.mailFrom("a@b.test", 0));
             // A close without reply counts against the session, temporary, and not as a time-out.
             expectRefused(c, c.mailTo("c@d.test"), SmtpStep::Recipient, kSessionTemporary);
             EXPECT_EQ(c.resultString(), "O servidor " + c.targetHost() + ":" + c.targetPort() +
                                             " encerrou a conexão sem responder.");
         }},
        {"QUIT answered 250: false, and the connection is closed",
         none,
         {ready, ehlo, {"QUIT", "250 ok\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // QUIT answered with anything but 221 makes logout false; the socket is closed
             // anyway.
             EXPECT_FALSE(c.logout());
             EXPECT_EQ(c.sock().socket(), -1);
         }},
        {"a multi-line reply cut by silence",
         [](SmtpClient& c) { c.setTimeout(kShortTimeout); },
         {ready, {"EHLO client.test", "250-server.test\r\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // The cut reply keeps the line read plus an empty entry; login still succeeds with
             // code 250, and neither result text nor failure is set.
             EXPECT_EQ(c.fullResult(), (StringList{"250-server.test", ""}));
             EXPECT_EQ(c.resultCode(), 250);
             EXPECT_EQ(c.resultString(), "");
             EXPECT_EQ(c.lastFailure(), "");
         }},
        {"a reply trickling in line by line fails within its total time",
         [](SmtpClient& c) { c.setTimeout(kTrickleTimeout); },
         [&ready] {
             // Called at once, while ready is still in scope.
             std::vector<Exchange> script{ready, {"EHLO client.test", ""}};
             // Each line comes well within the time-out; all of them take far longer than the
             // bound of the whole reply.
             const int lines = 4 * SmtpClient::kReplyTimeFactor * kTrickleTimeout / kTrickleGap;
             for (int i = 0; i < lines; ++i) {
                 script.push_back(
                     {{}, "250-line " + std::to_string(i) + "\r\n", false, kTrickleGap});
             }
             script.push_back({{}, "250 last\r\n"});
             return script;
         }(),
         [](SmtpClient& c) {
             expectRefused(c, c.login(), SmtpStep::Ehlo, kTransportTemporary, true);
             EXPECT_EQ(c.resultCode(), 0);
             // The whole reply's bound: three times the wait for each line.
             EXPECT_NE(c.lastFailure().find("não chegou inteira em 1,2 s."), std::string::npos)
                 << c.lastFailure();
             // The socket is closed once the reply's bound passes.
             EXPECT_EQ(c.sock().socket(), -1);
         }},
        {"lines ended by LF alone",
         none,
         {{{}, "220 ready\n"},
          {"EHLO client.test", "250-server.test\n250 SIZE 10\n"},
          {"QUIT", "221 bye\n"}},
         [](SmtpClient& c) {
             EXPECT_TRUE(c.login());
             // Lines ended by LF alone are read as lines: SIZE 10 is taken from the EHLO reply.
             EXPECT_EQ(c.maxSize(), 10);
             EXPECT_TRUE(c.logout());
         }},
        {"an endless greeting line fails within the line bound",
         none,
         {{{}, "220 " + std::string(SmtpClient::kMaxReplyLineLength + 4096, 'x')}},
         [](SmtpClient& c) {
             // A greeting line past kMaxReplyLineLength with no line end fails the login with the
             // client's own reason and code 0.
             EXPECT_FALSE(c.login());
             EXPECT_EQ(c.resultCode(), 0);
             EXPECT_NE(c.lastFailure(), "");
             EXPECT_EQ(c.sock().socket(), -1);
         }},
        {"an overlong EHLO reply line: its reason survives the HELO fallback",
         none,
         {ready,
          {"EHLO client.test", "250-" + std::string(SmtpClient::kMaxReplyLineLength + 4096, 'x')}},
         [](SmtpClient& c) {
             EXPECT_FALSE(c.login());
             EXPECT_EQ(c.resultCode(), 0);
             // The reason naming the exceeded bound is the result text; no HELO line reaches the
             // server, as the script holds none.
             EXPECT_NE(c.resultString().find("exceeds"), std::string::npos);
             EXPECT_EQ(c.resultString(), c.lastFailure());
         }},
        {"endless continuation lines fail within the reply bound",
         none,
         {ready,
          {"EHLO client.test",
           [] {
               std::string flood;
               // Repeats a continuation line until the reply passes kMaxReplySize by 4096 bytes,
               // never sending a final line.
               while (flood.size() <= SmtpClient::kMaxReplySize + 4096) {
                   flood += "250-AUTH PLAIN LOGIN CRAM-MD5 XOAUTH2\r\n";
               }
               return flood;
           }()}},
         [](SmtpClient& c) {
             EXPECT_FALSE(c.login());
             EXPECT_EQ(c.resultCode(), 0);
             // At most one line of the flood is kept.
             EXPECT_LE(c.fullResult().size(), 1u);
             EXPECT_NE(c.lastFailure(), "");
             EXPECT_EQ(c.sock().socket(), -1);
         }},
    };
    // Generated cases follow the hand-written ones; each name becomes a test name through
    // caseName, and gtest refuses two equal test names.
    for (DialogueCase& c : authRefusalCases()) {
        cases.push_back(std::move(c));
    }
    for (DialogueCase& c : stepRefusalCases()) {
        cases.push_back(std::move(c));
    }
    for (DialogueCase& c : oauthCases()) {
        cases.push_back(std::move(c));
    }
    for (DialogueCase& c : passwordsRefusedCases()) {
        cases.push_back(std::move(c));
    }
    for (DialogueCase& c : groupAheadCases()) {
        cases.push_back(std::move(c));
    }
    return cases;
}

// The factory SmtpClient calls to put its TLS layer over its own socket.
std::unique_ptr<net::TlsBase> openSsl(net::TcpSocket& socket) {
    return std::make_unique<net::TlsOpenSsl>(socket);
}

// Points client at the scripted server as client.test and records the dialogue in trace, one
// "C: " or "S: " line each.
void prepareClient(SmtpClient& client, const ScriptedServer& server,
                   std::vector<std::string>& trace) {
    // client.test makes the EHLO and HELO lines match the scripts; trace is captured by reference,
    // so it must outlive the client.
    client.setTargetHost(server.host());
    client.setTargetPort(server.portText());
    client.setSystemName("client.test");
    client.setTimeout(kReplyTimeout);
    client.setTraceHook([&trace](TraceDirection direction, std::string_view line) {
        trace.push_back((direction == TraceDirection::Sent ? "C: " : "S: ") + std::string(line));
    });
}

class SmtpDialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(SmtpDialogue, ClientSendsExactlyTheseLines) {
    const DialogueCase& c = GetParam();
    ScriptedServer server;
    std::string expected;
    bool tls = false;
    // Per exchange: read the client's line, send the answer, pause, start TLS, close, in that
    // order, as each Exchange field says it happens after the answer.
    for (const Exchange& step : c.script) {
        if (step.client) {
            server.expectLine();
            // An empty client string adds a bare CR LF.
            expected += *step.client + "\r\n";
        }
        if (!step.server.empty()) {
            server.send(step.server);
        }
        if (step.pauseMs > 0) {
            server.pause(step.pauseMs);
        }
        if (step.startTls) {
            server.startTls();
            tls = true;
        }
        if (step.close) {
            server.close();
        }
    }
    // After the script the server waits for the client to close its side.
    server.waitForClose();
    if (tls) {
        // Only a script with a STARTTLS step gets a certificate; false here, while the full-TLS
        // test below passes true.
        server.useTls(testCa().localhost(), false);
    }
    // The port is known only once the server starts, so the OAUTHBEARER placeholder is replaced
    // after this.
    server.start();
    for (std::size_t at = expected.find(kBearerPayload); at != std::string::npos;
         at = expected.find(kBearerPayload, at)) {
        // The search resumes where the Base64 payload went in; Base64 has no '<', so the payload
        // cannot match the placeholder again.
        expected.replace(at, kBearerPayload.size(),
                         oauthBearerPayload(server.host(), server.portText()));
    }

    std::vector<std::string> trace;
    {
        SmtpClient client(openSsl);
        prepareClient(client, server, trace);
        if (tls) {
            // Set before configure, so a case may still replace it.
            client.sock().ssl().setCertCAFile(testCa().caFile());
        }
        c.configure(client);
        c.act(client);
    }
    server.waitFinished();
    // Bytes must match exactly: an extra, missing or reordered line fails the case.
    EXPECT_EQ(server.received(), expected);

    // No trace line shows a credential, whatever the dialogue.
    for (const std::string& line : trace) {
        // Every masked form is searched in every line: the password, its Base64, the Base64 user,
        // each payload and the raw token.
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(b64(kPassword)), std::string::npos) << line;
        EXPECT_EQ(line.find(b64(kUser)), std::string::npos) << line;
        EXPECT_EQ(line.find(plainPayload()), std::string::npos) << line;
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        EXPECT_EQ(line.find(xoauth2TokenPayload()), std::string::npos) << line;
        EXPECT_EQ(line.find(oauthBearerPayload(server.host(), server.portText())),
                  std::string::npos)
            << line;
        // The error responses show as "****" like every AUTH response.
        EXPECT_NE(line, "C: AQ==");
        EXPECT_NE(line, "C: ");
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, SmtpDialogue, ::testing::ValuesIn(dialogueCases()),
                         [](const ::testing::TestParamInfo<DialogueCase>& info) {
                             return testsupport::caseName(info.param.name);
                         });

TEST(SmtpTrace, ShowsTheDialogueWithCredentialsHidden) {
    ScriptedServer server;
    // Greeting, EHLO, PLAIN refused with 504, LOGIN's two prompts and 235, then DATA and two lines
    // read, the data line and the end marker, before the final 250.
    server.send("220 ready\r\n")
        .expectLine()
        .send("250-server.test\r\n250 AUTH PLAIN LOGIN\r\n")
        .expectLine()
        .send("504 5.5.4 no\r\n")
        .expectLine()
        .send("334 VXNlcm5hbWU6\r\n")
        .expectLine()
        .send("334 UGFzc3dvcmQ6\r\n")
        .expectLine()
        .send("235 ok\r\n")
        .expectLine()
        .send("354 go\r\n")
        .expectLine()
        .expectLine()
        .send("250 ok\r\n")
        .waitForClose();
    server.start();

    std::vector<std::string> trace;
    {
        SmtpClient client(openSsl);
        prepareClient(client, server, trace);
        withCredentials(client);
        EXPECT_TRUE(client.login());
        // mailData alone after login: the scripted server answers DATA with no MAIL before it.
        EXPECT_TRUE(client.mailData({"one line"}));
    }
    server.waitFinished();
    const std::vector<std::string> expected{
        "S: 220 ready",
        "C: EHLO client.test",
        "S: 250-server.test",
        "S: 250 AUTH PLAIN LOGIN",
        "C: AUTH PLAIN ****",
        "S: 504 5.5.4 no",
        "C: AUTH LOGIN",
        "S: 334 VXNlcm5hbWU6",
        "C: ****",
        "S: 334 UGFzc3dvcmQ6",
        "C: ****",
        "S: 235 ok",
        "C: DATA",
        "S: 354 go",
        "C: (message data: 1 lines)",
        "C: .",
        "S: 250 ok",
    };
    // AUTH responses show as **** after the command name, LOGIN's answers as **** alone, and the
    // data as a line count.
    EXPECT_EQ(trace, expected);
}

TEST(SmtpTrace, HidesTheTokenAndTheErrorResponse) {
    ScriptedServer server;
    server.send("220 ready\r\n")
        .expectLine()
        .send("250-server.test\r\n250 AUTH PLAIN OAUTHBEARER\r\n")
        .expectLine()
        .send(kBearerChallenge)
        .expectLine()
        .send("535 5.7.8 Authentication unsuccessful\r\n")
        .waitForClose();
    server.start();

    std::vector<std::string> trace;
    {
        SmtpClient client(openSsl);
        prepareClient(client, server, trace);
        withToken(client);
        EXPECT_FALSE(client.login());
    }
    server.waitFinished();
    // The challenge shows as the server sent it minus its CR LF; the client's error response after
    // it shows as ****.
    const std::vector<std::string> expected{
        "S: 220 ready",
        "C: EHLO client.test",
        "S: 250-server.test",
        "S: 250 AUTH PLAIN OAUTHBEARER",
        "C: AUTH OAUTHBEARER ****",
        "S: " + kBearerChallenge.substr(0, kBearerChallenge.size() - 2),
        "C: ****",
        "S: 535 5.7.8 Authentication unsuccessful",
    };
    EXPECT_EQ(trace, expected);
}

TEST(SmtpBounds, AReplyBeyondItsBoundOverTlsLeavesNoTlsOnTheClosedHandle) {
    ScriptedServer server;
    server.send("220-ready\r\n220-" + std::string(SmtpClient::kMaxReplyLineLength + 4096, 'x'))
        .waitForClose();
    // true here: TLS from the first byte, matched by setFullSSL on the client.
    server.useTls(testCa().localhost(), true);
    server.start();

    SmtpClient client(openSsl);
    client.setTargetHost(server.host());
    client.setTargetPort(server.portText());
    client.setTimeout(kReplyTimeout);
    client.setFullSSL(true);
    client.sock().ssl().setCertCAFile(testCa().caFile());
    int handle = -1;
    // The first traced line arrives while the socket is open, so its number is recorded then.
    client.setTraceHook([&client, &handle](TraceDirection, std::string_view) {
        if (handle == -1) {
            handle = client.sock().socket();
        }
    });
    EXPECT_FALSE(client.login());
    // The overlong line fails the login and the client closes its socket.
    EXPECT_EQ(client.sock().socket(), -1);
    ASSERT_NE(handle, -1);

    // The closed handle's number now belongs to another connection: the client must not write
    // to it, neither the QUIT nor a TLS close notification.
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // socketpair may already have reused the freed number; otherwise dup2 puts the new socket on
    // it.
    if (pair[0] != handle) {
        ASSERT_EQ(::dup2(pair[0], handle), handle);
        ::close(pair[0]);
    }
    EXPECT_FALSE(client.logout());
    char byte = 0;
    // A non-blocking read with nothing queued gives -1; any QUIT or TLS close notice written to
    // the old number would have arrived here.
    EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), -1);
    ::close(handle);
    ::close(pair[1]);
}

TEST(SmtpLogin, UnreachableServerNamesTheCauseInTheReplyFields) {
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
        // The probe runs with only a close in its script, leaving a port that is free once it is
        // destroyed at the end of the block.
        ScriptedServer probe;
        probe.close();
        probe.start();
        port = probe.port();
    }
    SmtpClient client(openSsl);
    client.setTargetPort(std::to_string(port));
    client.setTimeout(kReplyTimeout);
    EXPECT_FALSE(client.login());
    EXPECT_EQ(client.resultCode(), 0);
    EXPECT_EQ(client.resultString(),
              "Não foi possível conectar a 127.0.0.1:" + std::to_string(port) +
                  ": conexão recusada (nenhum servidor atende nessa porta).");
    EXPECT_EQ(client.lastFailure(), client.resultString());
    EXPECT_NE(client.sock().lastError(), 0);
}

TEST(SmtpEhloName, FullyQualifiedNameOrElseTheLocalAddressLiteral) {
    const struct {
        const char* fqdn;
        const char* localIp;
        const char* name;
    } cases[] = {
        {"estacao1.escritorio.com.br", "192.0.2.7", "estacao1.escritorio.com.br"},
        {"", "192.0.2.7", "[192.0.2.7]"},
        {"", "2001:db8::7", "[IPv6:2001:db8::7]"},
        {"", "::1", "[IPv6:::1]"},
        // An IPv4 peer reached over an IPv6 socket, and a link-local scope.
        {"", "::ffff:192.0.2.7", "[192.0.2.7]"},
        {"", "fe80::1%eth0", "[IPv6:fe80::1]"},
    };
    for (const auto& c : cases) {
        // A fully qualified name wins; otherwise the local address as a literal, IPv6 with the
        // IPv6: tag, an IPv4-mapped address as plain IPv4, and a scope id dropped.
        EXPECT_EQ(defaultEhloName(c.fqdn, c.localIp), c.name) << c.fqdn << " " << c.localIp;
    }
    // Never a bare host name that servers requiring a fully qualified one refuse.
    const std::string& fqdn = fullyQualifiedHostName();
    // The host's own name, when found, must carry a dot and not start with localhost.
    if (!fqdn.empty()) {
        EXPECT_NE(fqdn.find('.'), std::string::npos) << fqdn;
        EXPECT_FALSE(fqdn.starts_with("localhost")) << fqdn;
    }
}

TEST(SmtpEhloName, WithoutASystemNameEhloAndHeloNameThisHost) {
    for (const auto loopback : {testsupport::Loopback::IPv4, testsupport::Loopback::IPv6}) {
        ScriptedServer server(loopback);
        // EHLO answered 502 and HELO 250, so both lines show the name the client chose.
        server.send("220 ready\r\n")
            .expectLine()
            .send("502 no\r\n")
            .expectLine()
            .send("250 ok\r\n")
            .waitForClose();
        server.start();
        {
            SmtpClient client(openSsl);
            client.setTargetHost(server.host());
            client.setTargetPort(server.portText());
            client.setTimeout(kReplyTimeout);
            EXPECT_TRUE(client.login());
        }
        server.waitFinished();
        // The server's loopback address stands for the client's local one, as both ends share it.
        const std::string name = defaultEhloName(fullyQualifiedHostName(), server.host());
        EXPECT_EQ(server.lines(), (std::vector<std::string>{"EHLO " + name, "HELO " + name}));
        if (fullyQualifiedHostName().empty()) {
            // Without a host name the name is the loopback literal of the family tested.
            EXPECT_EQ(name, loopback == testsupport::Loopback::IPv4 ? "[127.0.0.1]" : "[IPv6:::1]");
        }
    }
}

}  // namespace
}  // namespace lembrix::smtp
