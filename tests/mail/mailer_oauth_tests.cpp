// Signing in with OAuth 2.0 through the mail component: the exact dialogue and the one outcome of
// a send whose token is accepted or refused (whether the token itself was refused, and the text
// the operator reads), the password login's hint when the provider takes no passwords, and a
// caller that refreshes a refused token and sends again against a real server.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mail/mailer.h"
#include "mail/send_script.h"
#include "mail/smtpsession.h"
#include "support/captureserver.h"
#include "support/casename.h"
#include "support/scriptedserver.h"
#include "textutil/codecs.h"

namespace lembrix::mail {
namespace {

using namespace scripted;
using testsupport::CaptureServer;

constexpr const char* kUser = "cobranca@lembrix.test";
// The token must not appear in any failure's text; the refusal test searches each message for it.
constexpr const char* kToken = "ya29.m4il-t0k3n_value";
constexpr const char* kPassword = "s3nha";
// Every refusal message below starts with this line, then CRLF, then either the server's last
// reply line or the client's own cause.
const std::string kLogin = "SMTP Error: Unable to Login.";

// The expected SASL lines are built with this, so the scripts can show the plain user, token and
// password.
std::string b64(std::string_view value) {
    return textutil::base64Encode(value);
}

// The XOAUTH2 initial response: "user=" and the user, one 0x01 byte, "auth=Bearer " and the token,
// then two 0x01 bytes. All of it is base64 encoded into the single AUTH line the client must send.
const std::string kXOAuth2 = "AUTH XOAUTH2 " + b64(std::string("user=") + kUser + "\x01" +
                                                   "auth=Bearer " + kToken + "\x01\x01");
// Stands for the OAUTHBEARER command, which names the server's port.
const std::string kOAuthBearer = "<AUTH OAUTHBEARER>";

// Builds the OAUTHBEARER line: the header "n,a=" with the user and a comma, then host, port and
// bearer fields each closed by 0x01, and a last 0x01 ending the message. OneSend calls it only
// after the server has started, since the line carries the server's host and port.
std::string oauthBearerCommand(const ScriptedServer& server) {
    const std::string soh(1, '\x01');
    return "AUTH OAUTHBEARER " +
           b64(std::string("n,a=") + kUser + "," + soh + "host=" + server.host() + soh +
               "port=" + server.portText() + soh + "auth=Bearer " + kToken + soh + soh);
}

// A 334 continuation holding the server's JSON error in base64. In the scripts the client answers
// it with an empty line after XOAUTH2, or with "AQ==" after OAUTHBEARER, and only then gets the
// final 535.
std::string challenge(std::string_view json) {
    return "334 " + b64(json) + "\r\n";
}

// An EHLO reply of two lines with the capability last: ehloOffering("AUTH XOAUTH2") answers
// "250-server.test", then "250 AUTH XOAUTH2".
Exchange ehloOffering(const std::string& capability) {
    return {"EHLO client.test", "250-server.test\r\n250 " + capability + "\r\n"};
}

// The token travels in the password field; the OAuth2 mode makes the client offer it through
// XOAUTH2 or OAUTHBEARER, as the scripts expect.
void withToken(Mailer& mailer) {
    mailer.setUsername(kUser);
    mailer.setPassword(kToken);
    mailer.setAuthMode(AuthMode::OAuth2);
}

// Leaves the auth mode at its default, which the copy test shows to be AuthMode::Password.
void withPassword(Mailer& mailer) {
    mailer.setUsername(kUser);
    mailer.setPassword(kPassword);
}

// Plays script for one send and returns the lines the client sent, kData folding the message.
class OneSend {
  public:
    // composed_ is the first member and is built in the initialiser list, so playScript can
    // already read it. The script is loaded before start(). The OAUTHBEARER placeholder in the
    // expected lines is swapped only after start(), because the real command needs the running
    // server. configure runs last, so a case can override what fillMessage and connectTo set.
    OneSend(const std::vector<Exchange>& script, const std::function<void(Mailer&)>& configure)
        : composed_(composedMessage(configure)) {
        expected_ = playScript(server_, script, composed_);
        server_.start();
        // Only expected lines equal to the whole placeholder are replaced; the script passed in is
        // not changed.
        for (std::string& line : expected_) {
            if (line == kOAuthBearer) {
                line = oauthBearerCommand(server_);
            }
        }
        fillMessage(mailer_);
        connectTo(mailer_, server_);
        configure(mailer_);
    }

    [[nodiscard]] Mailer& mailer() { return mailer_; }
    // Waits for the server's end of the dialogue and checks the client's lines.
    void expectDialogue() {
        // Lines and failures are read only after the server has played its whole script, so none
        // are missed.
        server_.waitFinished();
        // lineCount(composed_) tells foldData how many lines of message data to fold back into the
        // single kData the script uses.
        EXPECT_EQ(foldData(server_.lines(), lineCount(composed_)), expected_);
        EXPECT_EQ(server_.failures(), Lines{});
    }

  private:
    std::string composed_;
    ScriptedServer server_;
    Lines expected_;
    Mailer mailer_;
};

// One login refusal: how the mailer is set up, the dialogue up to the refusal, and the verdict and
// text the send must leave.
struct RefusalCase {
    const char* name;
    std::function<void(Mailer&)> configure;
    std::vector<Exchange> script;  // up to the failure; QUIT follows a reply the client read
    FailureScope scope;
    FailureKind kind;
    // Whether the failure blames the token itself. It is set for invalid_token, 401 and a bare 535
    // 5.7.8. It is not set for a 400 status, 5.7.3, 454, a missing mechanism or any password case.
    bool tokenRefused;
    std::string message;  // the whole error text
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<RefusalCase> refusalCases() {
    using enum FailureScope;
    using enum FailureKind;
    // Closes each OAuth case refused with 535. It is followed either by the challenge's status,
    // scope and schemes, in that order and only those present, or by a hint to check the user and
    // account when no challenge came.
    const std::string tokenCause = "O servidor recusou o token de acesso OAuth 2.0";
    // Takes the place of the usual hint when a password login meets 5.7.139, 5.7.30, or 5.7.9 from
    // both password mechanisms. A plain 535 5.7.8 keeps the user-and-password hint instead.
    const std::string noPasswords =
        "Login recusado: o provedor não aceita mais senha: use OAuth 2.0 (veja o README).";
    // Traces worth noting. Only the last line of a multi-line reply reaches the text: the 401 case
    // keeps "535 5.7.8 Learn more". JSON fields other than status, scope and schemes, such as
    // openid-configuration, are left out. With no OAuth mechanism offered, the script ends at
    // EHLO. With a password, XOAUTH2 is still tried last, with the password sent as the bearer.
    return {
        {"OAUTHBEARER: invalid_token",
         withToken,
         {kGreetingStep,
          ehloOffering("AUTH LOGIN PLAIN XOAUTH2 OAUTHBEARER"),
          {kOAuthBearer,
           challenge(R"({"status":"invalid_token","scope":"https://outlook.office.com/SMTP.Send",)"
                     R"("openid-configuration":"https://login.example.test/.well-known/x"})")},
          {"AQ==", "535 5.7.8 Authentication unsuccessful\r\n"},
          kQuitStep},
         Login,
         Permanent,
         true,
         kLogin + "\r\n535 5.7.8 Authentication unsuccessful\r\n" + tokenCause +
             " (status: invalid_token; escopo: https://outlook.office.com/SMTP.Send)."},
        {"XOAUTH2: 401",
         withToken,
         {kGreetingStep,
          ehloOffering("AUTH LOGIN PLAIN XOAUTH2"),
          {kXOAuth2,
           challenge(R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})")},
          {"", "535-5.7.8 Username and Password not accepted.\r\n535 5.7.8 Learn more\r\n"},
          kQuitStep},
         Login,
         Permanent,
         true,
         kLogin + "\r\n535 5.7.8 Learn more\r\n" + tokenCause +
             " (status: 401; escopo: https://mail.google.com/; esquemas: bearer)."},
        {"XOAUTH2: 400 is not the token's fault",
         withToken,
         {kGreetingStep,
          ehloOffering("AUTH XOAUTH2"),
          {kXOAuth2, challenge(R"({"status":"400","schemes":"Bearer"})")},
          {"", "535 5.7.8 Username and Password not accepted\r\n"},
          kQuitStep},
         Login,
         Permanent,
         false,
         kLogin + "\r\n535 5.7.8 Username and Password not accepted\r\n" + tokenCause +
             " (status: 400; esquemas: Bearer)."},
        {"XOAUTH2: 535 5.7.8 without a challenge",
         withToken,
         {kGreetingStep,
          ehloOffering("AUTH XOAUTH2"),
          {kXOAuth2, "535 5.7.8 Authentication credentials invalid\r\n"},
          kQuitStep},
         Login,
         Permanent,
         true,
         kLogin + "\r\n535 5.7.8 Authentication credentials invalid\r\n" + tokenCause +
             ": confira o usuário e a conta que autorizou o acesso."},
        {"XOAUTH2: 535 5.7.3 without a challenge",
         withToken,
         {kGreetingStep,
          ehloOffering("AUTH XOAUTH2"),
          {kXOAuth2, "535 5.7.3 Authentication unsuccessful\r\n"},
          kQuitStep},
         Login,
         Permanent,
         false,
         kLogin + "\r\n535 5.7.3 Authentication unsuccessful\r\n" + tokenCause +
             ": confira o usuário e a conta que autorizou o acesso."},
        {"XOAUTH2: 454 is temporary and tried once",
         [](Mailer& m) {
             // The OAuth2 setup is kept and only the number of tries is added.
             withToken(m);
             // Three tries still leave one AUTH in the script: the temporary login refusal is not
             // tried again, and a second try would fail the dialogue check.
             m.setAttempts(3);
         },
         {kGreetingStep,
          ehloOffering("AUTH XOAUTH2"),
          {kXOAuth2, "454 4.7.0 Temporary authentication failure\r\n"},
          kQuitStep},
         Login,
         Temporary,
         false,
         kLogin + "\r\n454 4.7.0 Temporary authentication failure"},
        {"neither OAuth mechanism offered: nothing after EHLO",
         withToken,
         {kGreetingStep, ehloOffering("AUTH PLAIN LOGIN")},
         Login,
         Permanent,
         false,
         kLogin + "\r\nO servidor não oferece OAUTHBEARER nem XOAUTH2 (oferece: PLAIN LOGIN)."},
        // With a password, a refusal that says the provider takes no password at all.
        {"password: 535 5.7.139",
         withPassword,
         {kGreetingStep,
          ehloOffering("AUTH LOGIN XOAUTH2"),
          {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
          {b64(kUser), "334 UGFzc3dvcmQ6\r\n"},
          {b64(kPassword),
           "535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled for "
           "the Tenant.\r\n"},
          kQuitStep},
         Login,
         Permanent,
         false,
         kLogin +
             "\r\n535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled "
             "for the Tenant.\r\n" +
             noPasswords},
        {"password: 550 5.7.30",
         withPassword,
         {kGreetingStep,
          ehloOffering("AUTH PLAIN"),
          {"AUTH PLAIN " + b64(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword),
           "550 5.7.30 Basic authentication is not supported for Client Submission.\r\n"},
          kQuitStep},
         Login,
         Permanent,
         false,
         kLogin +
             "\r\n550 5.7.30 Basic authentication is not supported for Client Submission.\r\n" +
             noPasswords},
        {"password: 534 5.7.9 to PLAIN and LOGIN, then XOAUTH2 refused",
         withPassword,
         {kGreetingStep,
          ehloOffering("AUTH LOGIN PLAIN XOAUTH2"),
          {"AUTH PLAIN " + b64(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword),
           "534-5.7.9 Application-specific password required.\r\n534 5.7.9 Learn more\r\n"},
          {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
          {b64(kUser), "334 UGFzc3dvcmQ6\r\n"},
          {b64(kPassword), "534 5.7.9 Learn more\r\n"},
          {"AUTH XOAUTH2 " +
               b64(std::string("user=") + kUser + "\x01" + "auth=Bearer " + kPassword + "\x01\x01"),
           challenge(R"({"status":"400","schemes":"Bearer"})")},
          {"", "535 5.7.8 Username and Password not accepted\r\n"},
          kQuitStep},
         Login,
         Permanent,
         false,
         kLogin + "\r\n535 5.7.8 Username and Password not accepted\r\n" + noPasswords},
        {"password: 535 5.7.8 keeps its own hint",
         withPassword,
         {kGreetingStep,
          ehloOffering("AUTH PLAIN"),
          {"AUTH PLAIN " + b64(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword),
           "535 5.7.8 Authentication credentials invalid\r\n"},
          kQuitStep},
         Login,
         Permanent,
         false,
         kLogin +
             "\r\n535 5.7.8 Authentication credentials invalid\r\nO servidor recusou o usuário ou "
             "a senha do e-mail: confira os dois."},
    };
}

class MailerLoginRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MailerLoginRefused, SaysWhetherTheTokenWasRefusedAndWhy) {
    const RefusalCase& c = GetParam();
    OneSend send(c.script, c.configure);
    // The send throws, yet its outcome stays readable on the mailer afterwards.
    EXPECT_THROW(send.mailer().send(false), Error);
    const SendOutcome& outcome = send.mailer().lastOutcome();
    ASSERT_FALSE(outcome.isAccepted());
    const Failure& failure = outcome.failure();
    // Compared through their names, so a mismatch prints readable words.
    EXPECT_EQ(smtp::stepName(failure.step), smtp::stepName(SmtpStep::Auth));
    EXPECT_EQ(smtp::scopeName(failure.scope), smtp::scopeName(c.scope));
    EXPECT_EQ(smtp::kindName(failure.kind), smtp::kindName(c.kind));
    EXPECT_EQ(failure.tokenRefused, c.tokenRefused);
    EXPECT_EQ(failure.message, c.message);
    // The outcome's text and getLastSmtpError must be the same string.
    EXPECT_EQ(send.mailer().getLastSmtpError(), c.message);
    // The bearer token must not leak into the text an operator reads.
    EXPECT_EQ(failure.message.find(kToken), std::string::npos);
    // Checked after the send, so the QUIT sent after a refusal is part of what the server
    // recorded.
    send.expectDialogue();
}

// Each test's name comes from its case's name through caseName.
INSTANTIATE_TEST_SUITE_P(Replies, MailerLoginRefused, ::testing::ValuesIn(refusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return testsupport::caseName(info.param.name);
                         });

TEST(MailerOAuth, DeliversWithTheTokenAndNoPasswordMechanism) {
    std::vector<Exchange> script = deliveringScript();
    // Index 1 is the EHLO exchange. The offer puts password mechanisms beside OAUTHBEARER, and the
    // OAuth2 mode must still choose OAUTHBEARER.
    script.at(1) = ehloOffering("AUTH PLAIN LOGIN OAUTHBEARER");
    // The AUTH exchange goes right after EHLO and is accepted at once with 235, with no challenge.
    script.insert(script.begin() + 2, {kOAuthBearer, "235 2.7.0 Accepted\r\n"});
    OneSend send(script, withToken);
    EXPECT_NO_THROW(send.mailer().send(false));
    EXPECT_TRUE(send.mailer().lastOutcome().isAccepted());
    send.expectDialogue();
}

// A background send runs on a copy: it must sign in the same way, or a password mechanism would
// get the token.
TEST(MailerOAuth, ACopyForABackgroundSendKeepsTheMode) {
    Mailer source;
    withToken(source);
    Mailer copy;
    // assign must carry the mode along with the token.
    copy.assign(source);
    EXPECT_EQ(copy.authMode(), AuthMode::OAuth2);
    EXPECT_EQ(copy.password(), kToken);
    // A fresh Mailer defaults to password logins, which withPassword relies on.
    EXPECT_EQ(Mailer().authMode(), AuthMode::Password);
}

// The caller's side of a refused token against a real server: the failure says so, and the send
// with a fresh token logs in again on a new connection of the same session.
TEST(MailerOAuthRealServer, ARefreshedTokenLogsInAgainOnANewConnection) {
    CaptureServer::Settings settings;
    settings.user = kUser;
    // The server's password plays no part here: both sends log in with a token.
    settings.password = "unused";
    // Both OAuth mechanisms are offered beside the password ones; the envelope check below shows
    // which one the client picks.
    settings.mechanisms = "PLAIN,LOGIN,XOAUTH2,OAUTHBEARER";
    // Only this token is accepted, so "ya29.expired" below is refused.
    settings.oauthToken = kToken;
    CaptureServer server(settings);

    // One session for both sends, so its connection state and login count can be read after each.
    const auto session = std::make_shared<SmtpSession>();
    Mailer mailer;
    // Run before each send on the same Mailer. withToken sets kToken, and the next line replaces
    // it with the token under test.
    const auto prepare = [&](const std::string& token) {
        fillMessage(mailer);
        mailer.setHost("127.0.0.1");
        mailer.setPort(server.port());
        mailer.smtp().setSystemName("client.test");
        mailer.setTimeOut(10000);
        mailer.setSession(session);
        withToken(mailer);
        mailer.setPassword(token);
    };

    prepare("ya29.expired");
    EXPECT_THROW(mailer.send(false), Error);
    ASSERT_FALSE(mailer.lastOutcome().isAccepted());
    const Failure& failure = mailer.lastOutcome().failure();
    EXPECT_TRUE(failure.tokenRefused) << failure.message;
    // The refusal keeps the server's 535 code, and its text carries the status and scope from the
    // server's challenge.
    EXPECT_EQ(failure.replyCode, 535) << failure.message;
    EXPECT_NE(failure.message.find("(status: invalid_token; escopo: mail.send)"), std::string::npos)
        << failure.message;
    // After the refused token the session's connection is closed, so the next send must connect
    // and log in anew.
    EXPECT_FALSE(session->client().connected());

    prepare(kToken);
    EXPECT_NO_THROW(mailer.send(false));
    EXPECT_TRUE(mailer.lastOutcome().isAccepted());
    // Only the successful login is counted; the refused one is not.
    EXPECT_EQ(session->logins(), 1);
    ASSERT_EQ(server.count(), 1);
    // The stored envelope shows OAUTHBEARER chosen over XOAUTH2 and the user the server accepted.
    EXPECT_EQ(server.envelope(1, "mechanism"), std::vector<std::string>{"OAUTHBEARER"});
    EXPECT_EQ(server.envelope(1, "login"), std::vector<std::string>{kUser});
}

}  // namespace
}  // namespace lembrix::mail
