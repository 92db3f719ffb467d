// The client against a real SMTP server (aiosmtpd, tests/support/smtp_server.py) on a free
// loopback port: plaintext, STARTTLS and TLS from the first byte, each AUTH mechanism, and what
// the server received compared byte for byte with what was sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "net/tlsopenssl.h"
#include "smtp/smtpclient.h"
#include "support/captureserver.h"
#include "support/testca.h"

namespace lembrix::smtp {
namespace {

using testsupport::CaptureServer;
using testsupport::TestCa;

// The same user and password go into the capture server's settings and into every client from
// clientFor, so a login succeeds unless a test overrides one of them, as the wrong-password test
// does.
constexpr const char* kUser = "lembrix-test";
constexpr const char* kPassword = "s3nha+de=teste";
constexpr int kReplyTimeout = 10000;

// The capture server in mode, offering mechanisms and presenting ca's localhost certificate.
CaptureServer::Settings captureSettings(const std::string& mode, const std::string& mechanisms,
                                        TestCa& ca) {
    // identity points into ca rather than holding a copy, so ca must outlive any CaptureServer
    // built from these settings; each test declares its TestCa before its server for that reason.
    CaptureServer::Settings settings;
    settings.mode = mode;
    settings.user = kUser;
    settings.password = kPassword;
    settings.mechanisms = mechanisms;
    settings.identity = &ca.localhost();
    return settings;
}

// The factory handed to each SmtpClient, so its TLS layer is TlsOpenSsl over the socket passed in.
std::unique_ptr<net::TlsBase> openSsl(net::TcpSocket& socket) {
    return std::make_unique<net::TlsOpenSsl>(socket);
}

// A client for the server, trusting the test CA.
std::unique_ptr<SmtpClient> clientFor(const CaptureServer& server, const TestCa& ca) {
    // setCertCAFile points verification at the test CA that signed the capture server's localhost
    // certificate; without it STARTTLS and full TLS fail, as the untrusted-certificate test shows
    // by clearing it.
    auto client = std::make_unique<SmtpClient>(openSsl);
    client->setTargetHost("127.0.0.1");
    client->setTargetPort(server.port());
    client->setTimeout(kReplyTimeout);
    client->setUserName(kUser);
    client->setPassword(kPassword);
    client->sock().ssl().setCertCAFile(ca.caFile());
    return client;
}

// A message with dot lines, empty lines, a line of the longest length the server takes, and
// enough lines to need several pieces.
StringList sampleMessage() {
    // ".", ".." and ".leading dot" start with a dot and so need dot-stuffing on the wire, while "
    // ." starts with a space and needs none; 998 is the longest line RFC 5321 allows before the
    // CRLF.
    StringList lines{"From: Lembrix <cobranca@lembrix.test>",
                     "To: Cliente <cliente@example.test>",
                     "Subject: Lembrete de vencimento",
                     "MIME-Version: 1.0",
                     "Content-Type: text/plain; charset=utf-8",
                     "",
                     ".",
                     "..",
                     ".leading dot",
                     " .",
                     "",
                     std::string(998, 'a')};
    // Each line is 68 to 70 characters plus CRLF (for example "Linha 7 " plus 60 x's is 68), so
    // the 120 lines add about 8.5 KB to the body.
    for (int i = 0; i < 120; ++i) {
        lines.push_back("Linha " + std::to_string(i) + " " + std::string(60, 'x'));
    }
    lines.push_back("fim");
    return lines;
}

// The bytes the server should store: each line ended by CRLF, with no dot-stuffing and no final
// dot line. For {"Subject: t", "", "ok"} it gives "Subject: t\r\n\r\nok\r\n", the literal the auth
// tests expect.
std::string wireForm(const StringList& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// mode selects the capture server's behaviour, autoTLS and fullSSL go to the client's setters, and
// tls is compared with the "tls" entry the server records for the message.
struct ModeCase {
    const char* mode;
    bool autoTLS;
    bool fullSSL;
    const char* tls;  // what the server saw
};

// gtest calls this to print a ModeCase in failure output as its mode name.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.mode;
}

class SmtpRealServer : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SmtpRealServer, DeliversTheMessageByteForByte) {
    const ModeCase& c = GetParam();
    TestCa ca;
    CaptureServer server(captureSettings(c.mode, "PLAIN,LOGIN,CRAM-MD5", ca));
    const StringList message = sampleMessage();
    // Computed before the client exists because the same string gives both the SIZE sent with MAIL
    // FROM and the expected stored message.
    const std::string wire = wireForm(message);
    {
        auto client = clientFor(server, ca);
        client->setAutoTLS(c.autoTLS);
        client->setFullSSL(c.fullSSL);
        // Also prints the socket's error text, since TLS setup failures show up there rather than
        // in the SMTP reply.
        ASSERT_TRUE(client->login())
            << client->resultString() << " / " << client->sock().lastErrorDesc();
        EXPECT_TRUE(client->authDone()) << client->resultString();
        EXPECT_TRUE(client->esmtpSize());
        EXPECT_GT(client->maxSize(), 0);
        EXPECT_TRUE(
            client->mailFrom("cobranca@lembrix.test", static_cast<std::int64_t>(wire.size())))
            << client->resultString();
        EXPECT_TRUE(client->mailTo("cliente@example.test")) << client->resultString();
        EXPECT_TRUE(client->mailTo("financeiro+copia@example.test")) << client->resultString();
        EXPECT_TRUE(client->mailData(message)) << client->resultString();
        EXPECT_TRUE(client->logout()) << client->resultString();
        // A descriptor of -1 after logout shows the client closed its connection.
        EXPECT_EQ(client->sock().socket(), -1);
    }
    // Checked only after the block destroys the client; messages are numbered from 1.
    ASSERT_EQ(server.count(), 1);
    EXPECT_EQ(server.message(1), wire);
    EXPECT_EQ(server.envelope(1, "mail_from"), std::vector<std::string>{"cobranca@lembrix.test"});
    EXPECT_EQ(server.envelope(1, "rcpt"),
              (std::vector<std::string>{"cliente@example.test", "financeiro+copia@example.test"}));
    // The SIZE value handed to mailFrom comes back as the single MAIL FROM option, e.g. "SIZE="
    // followed by wire.size().
    EXPECT_EQ(server.envelope(1, "mail_option"),
              std::vector<std::string>{"SIZE=" + std::to_string(wire.size())});
    EXPECT_EQ(server.envelope(1, "login"), std::vector<std::string>{kUser});
    // With PLAIN, LOGIN and CRAM-MD5 all offered, the client is expected to choose PLAIN.
    EXPECT_EQ(server.envelope(1, "mechanism"), std::vector<std::string>{"PLAIN"});
    EXPECT_EQ(server.envelope(1, "tls"), std::vector<std::string>{c.tls});
}

INSTANTIATE_TEST_SUITE_P(Modes, SmtpRealServer,
                         ::testing::Values(ModeCase{"plain", false, false, "no"},
                                           ModeCase{"starttls", true, false, "yes"},
                                           // STARTTLS is not offered and not needed here.
                                           ModeCase{"tls", true, true, "yes"}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             return std::string(info.param.mode);
                         });

class SmtpRealServerAuth : public ::testing::TestWithParam<const char*> {};

// The server offers only the one mechanism under test, so the login can succeed only through it.
TEST_P(SmtpRealServerAuth, EachMechanismLogsIn) {
    const std::string mechanism = GetParam();
    TestCa ca;
    CaptureServer server(captureSettings("starttls", mechanism, ca));
    {
        auto client = clientFor(server, ca);
        client->setAutoTLS(true);
        ASSERT_TRUE(client->login()) << client->resultString();
        EXPECT_TRUE(client->authDone()) << client->resultString();
        EXPECT_TRUE(client->mailFrom("cobranca@lembrix.test", 0));
        EXPECT_TRUE(client->mailTo("cliente@example.test"));
        EXPECT_TRUE(client->mailData({"Subject: t", "", "ok"}));
        EXPECT_TRUE(client->logout());
    }
    ASSERT_EQ(server.count(), 1);
    EXPECT_EQ(server.envelope(1, "mechanism"), std::vector<std::string>{mechanism});
    EXPECT_EQ(server.message(1), "Subject: t\r\n\r\nok\r\n");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, SmtpRealServerAuth,
                         ::testing::Values("PLAIN", "LOGIN", "CRAM-MD5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // gtest test names allow only letters, digits and underscores, so
                             // "CRAM-MD5" becomes "CRAMMD5".
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

// OAuth 2.0 against a server that takes one access token: each mechanism delivers with it, and
// a wrong token goes through the error challenge to the server's 535.
constexpr const char* kToken = "ya29.t3st-acc3ss_t0k3n";

// status is what the test expects in client->oauthChallenge()->status when the token is wrong.
struct OAuthCase {
    const char* mechanism;
    const char* offered;  // what the server offers
    const char* status;   // of its error challenge
};

void PrintTo(const OAuthCase& c, std::ostream* os) {
    *os << c.mechanism;
}

class SmtpRealServerOAuth : public ::testing::TestWithParam<OAuthCase> {
  protected:
    // The capture server in STARTTLS mode, taking kToken for kUser.
    static CaptureServer::Settings settingsFor(const OAuthCase& c, TestCa& ca) {
        // The mechanism list comes from offered, so the XOAUTH2 case runs without OAUTHBEARER on
        // offer.
        CaptureServer::Settings settings = captureSettings("starttls", c.offered, ca);
        settings.oauthToken = kToken;
        return settings;
    }
    // A client logging in with token, its dialogue traced into trace.
    static std::unique_ptr<SmtpClient> tokenClient(const CaptureServer& server, const TestCa& ca,
                                                   const std::string& token,
                                                   std::vector<std::string>& trace) {
        auto client = clientFor(server, ca);
        client->setAutoTLS(true);
        // setPassword replaces the kPassword set by clientFor with the token, while the user name
        // stays kUser, which the server records as the login.
        client->setAuthMode(AuthMode::OAuth2);
        client->setPassword(token);
        // Each line is tagged "C: " or "S: ", the form the assertions below search for.
        client->setTraceHook([&trace](TraceDirection direction, std::string_view line) {
            trace.push_back((direction == TraceDirection::Sent ? "C: " : "S: ") +
                            std::string(line));
        });
        return client;
    }
};

TEST_P(SmtpRealServerOAuth, DeliversWithTheRightToken) {
    const OAuthCase& c = GetParam();
    TestCa ca;
    CaptureServer server(settingsFor(c, ca));
    std::vector<std::string> trace;
    {
        auto client = tokenClient(server, ca, kToken, trace);
        ASSERT_TRUE(client->login()) << client->resultString();
        EXPECT_TRUE(client->authDone());
        EXPECT_TRUE(client->mailFrom("cobranca@lembrix.test", 0));
        EXPECT_TRUE(client->mailTo("cliente@example.test"));
        EXPECT_TRUE(client->mailData({"Subject: t", "", "ok"}));
        EXPECT_TRUE(client->logout());
    }
    ASSERT_EQ(server.count(), 1);
    EXPECT_EQ(server.envelope(1, "mechanism"), std::vector<std::string>{c.mechanism});
    EXPECT_EQ(server.envelope(1, "login"), std::vector<std::string>{kUser});
    EXPECT_EQ(server.message(1), "Subject: t\r\n\r\nok\r\n");
    if (std::string(c.mechanism) == "OAUTHBEARER") {
        EXPECT_EQ(server.envelope(1, "oauth_host"), std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(server.envelope(1, "oauth_port"), std::vector<std::string>{server.port()});
    }
    // The AUTH line appears in the trace with "****" in place of its argument.
    EXPECT_NE(
        std::find(trace.begin(), trace.end(), "C: AUTH " + std::string(c.mechanism) + " ****"),
        trace.end())
        << ::testing::PrintToString(trace);
}

TEST_P(SmtpRealServerOAuth, AWrongTokenGoesThroughTheErrorChallenge) {
    const OAuthCase& c = GetParam();
    TestCa ca;
    CaptureServer server(settingsFor(c, ca));
    const std::string wrongToken = "ya29.expired-t0k3n";
    std::vector<std::string> trace;
    {
        auto client = tokenClient(server, ca, wrongToken, trace);
        EXPECT_FALSE(client->login());
        EXPECT_TRUE(client->authFailed());
        // 501 would mean the server did not get the mechanism's error response.
        EXPECT_EQ(client->resultString(), "535 5.7.8 Authentication credentials invalid");
        EXPECT_EQ(scopeName(client->lastVerdict().scope), scopeName(FailureScope::Login));
        ASSERT_TRUE(client->oauthChallenge().has_value());
        EXPECT_EQ(client->oauthChallenge()->status, c.status);
        EXPECT_TRUE(client->tokenRefused());
        EXPECT_TRUE(client->logout());
    }
    EXPECT_EQ(server.count(), 0);
    // After the TLS upgrade: one AUTH, the error challenge, the hidden error response, 535.
    const auto auth =
        std::find(trace.begin(), trace.end(), "C: AUTH " + std::string(c.mechanism) + " ****");
    ASSERT_NE(auth, trace.end()) << ::testing::PrintToString(trace);
    // Makes sure auth[1] through auth[3] exist before they are read.
    ASSERT_GE(trace.end() - auth, 4) << ::testing::PrintToString(trace);
    // Only the 334 prefix is compared because the challenge text differs per mechanism, its status
    // being "401" or "invalid_token".
    EXPECT_EQ(auth[1].substr(0, 7), "S: 334 ");
    EXPECT_EQ(auth[2], "C: ****");
    EXPECT_EQ(auth[3], "S: 535 5.7.8 Authentication credentials invalid");
    // Exactly one AUTH in the whole dialogue: after the refusal the client tries no other offered
    // mechanism.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& line) { return line.starts_with("C: AUTH"); }),
              1);
    // No traced line, in either direction, holds the wrong token in clear.
    for (const std::string& line : trace) {
        EXPECT_EQ(line.find(wrongToken), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, SmtpRealServerOAuth,
    ::testing::Values(OAuthCase{"XOAUTH2", "PLAIN,LOGIN,XOAUTH2", "401"},
                      // Both offered: OAUTHBEARER goes first.
                      OAuthCase{"OAUTHBEARER", "PLAIN,LOGIN,XOAUTH2,OAUTHBEARER", "invalid_token"}),
    [](const ::testing::TestParamInfo<OAuthCase>& info) {
        return std::string(info.param.mechanism);
    });

// Three mechanisms offered, a wrong password: the login fails on the server's 535 after one
// AUTH, instead of offering the same password through the other two.
TEST(SmtpRealServerRefusals, WrongPasswordFailsTheLoginAfterOneAttempt) {
    TestCa ca;
    CaptureServer server(captureSettings("plain", "PLAIN,LOGIN,CRAM-MD5", ca));
    std::vector<std::string> sent;
    {
        auto client = clientFor(server, ca);
        // Overrides the password clientFor set, leaving the user name right.
        client->setPassword("not the password");
        // Only client lines are kept, since the check counts AUTH commands sent.
        client->setTraceHook([&sent](TraceDirection direction, std::string_view line) {
            if (direction == TraceDirection::Sent) {
                sent.emplace_back(line);
            }
        });
        EXPECT_FALSE(client->login());
        EXPECT_FALSE(client->authDone());
        EXPECT_TRUE(client->authFailed());
        EXPECT_EQ(client->resultCode(), 535);
        // logout still succeeds on the connection left after the refused login.
        EXPECT_TRUE(client->logout());
    }
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& line) { return line.starts_with("AUTH"); }),
              1)
        << ::testing::PrintToString(sent);
    // No message was stored without a successful login.
    EXPECT_EQ(server.count(), 0);
}

TEST(SmtpRealServerRefusals, NoStartTlsOfferedStopsBeforeAuth) {
    TestCa ca;
    CaptureServer server(captureSettings("plain", "PLAIN,LOGIN,CRAM-MD5", ca));
    auto client = clientFor(server, ca);
    // In plain mode the server offers no STARTTLS, so with autoTLS the login stops before any AUTH
    // and the failure text names STARTTLS.
    client->setAutoTLS(true);
    EXPECT_FALSE(client->login());
    EXPECT_FALSE(client->authDone());
    EXPECT_NE(client->lastFailure().find("STARTTLS"), std::string::npos);
}

TEST(SmtpRealServerRefusals, UntrustedCertificateFailsTheStartTls) {
    TestCa ca;
    CaptureServer server(captureSettings("starttls", "PLAIN", ca));
    auto client = clientFor(server, ca);
    // With no CA file the capture server's certificate cannot be verified, so the TLS upgrade
    // fails and leaves a nonzero socket error.
    client->sock().ssl().setCertCAFile("");
    client->setAutoTLS(true);
    EXPECT_FALSE(client->login());
    EXPECT_FALSE(client->authDone());
    EXPECT_NE(client->sock().lastError(), 0);
}

}  // namespace
}  // namespace lembrix::smtp
