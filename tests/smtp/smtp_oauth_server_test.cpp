// The client against a real submission server that takes OAuth 2.0 access tokens
// (tests/support/services/smtp_oauth.sh: Postfix with Dovecot SASL checking each token by
// introspection at tests/support/introspection_stub.py): the token as the password logs in with
// XOAUTH2 and the message lands in the recipient's maildir; a token the authorization server
// does not vouch for ends the login.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "smtp/smtpclient.h"
#include "support/files.h"
#include "support/serviceenv.h"
#include "textutil/codecs.h"

namespace lembrix::smtp {
namespace {

namespace fs = std::filesystem;
using testsupport::ServiceEnv;

constexpr int kReplyTimeout = 30000;
// Dovecot's answer to an XOAUTH2 token it refuses, before the final reply (RFC 7628 style).
constexpr const char* kXOAuth2ErrorChallenge =
    R"({"status":"401","schemes":"bearer","scope":"mail"})";

struct Trace {
    std::vector<std::string> sent;
    std::vector<std::string> received;
};

class SmtpOAuthServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = testsupport::readServiceEnv("LEMBRIX_SMTP_OAUTH_ENV");
        if (const auto skip = server_.find("LEMBRIX_SMTP_OAUTH_SKIP"); skip != server_.end()) {
            GTEST_SKIP() << skip->second;
        }
        // The introspection endpoint's settings, which the server was started with.
        tokens_ = testsupport::readServiceEnvFile(server("LEMBRIX_SMTP_OAUTH_SETTINGS"));
    }

    [[nodiscard]] const std::string& server(const char* key) const { return server_.at(key); }
    [[nodiscard]] const std::string& tokens(const char* key) const { return tokens_.at(key); }

    // A client for the server, its every line kept in trace.
    std::unique_ptr<SmtpClient> clientFor(const std::string& user, const std::string& token,
                                          Trace& trace) const {
        auto client = std::make_unique<SmtpClient>();
        client->setTargetHost(server("LEMBRIX_SMTP_OAUTH_HOST"));
        client->setTargetPort(server("LEMBRIX_SMTP_OAUTH_PORT"));
        client->setTimeout(kReplyTimeout);
        client->setSystemName("estacao.lembrix.test");
        client->setUserName(user);
        client->setPassword(token);
        client->setTraceHook([&trace](TraceDirection direction, std::string_view line) {
            (direction == TraceDirection::Sent ? trace.sent : trace.received).emplace_back(line);
        });
        return client;
    }

    // The messages in the maildir of local@domain, waiting for the first to arrive: delivery
    // goes on after the server has taken the message.
    [[nodiscard]] std::vector<std::string> delivered(const std::string& domain,
                                                     const std::string& local) const {
        const fs::path box =
            fs::path(server("LEMBRIX_SMTP_OAUTH_MAILDIR")) / domain / local / "new";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> messages;
        while (messages.empty() && std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(box, error)) {
                messages.push_back(testsupport::readFileBytes(entry.path()));
            }
            if (messages.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return messages;
    }

    // The introspection requests the stub answered for token, as logged (one JSON line each).
    [[nodiscard]] std::vector<std::string> introspectionsOf(const std::string& token) const {
        std::ifstream in(tokens("LEMBRIX_OAUTH_STUB_LOG"));
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("\"token\": \"" + token + "\"") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

  private:
    ServiceEnv server_;
    ServiceEnv tokens_;
};

long countStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [prefix](const std::string& line) { return line.starts_with(prefix); });
}

// The message with a dot line and a dot-led line, which the server must unstuff.
StringList reminder(const std::string& recipient) {
    return {"From: Lembrix <cobranca@lembrix.test>",
            "To: <" + recipient + ">",
            "Subject: Lembrete de vencimento",
            "MIME-Version: 1.0",
            "Content-Type: text/plain; charset=utf-8",
            "",
            "Sua fatura vence amanha.",
            ".",
            ".linha com ponto",
            "fim"};
}

TEST_F(SmtpOAuthServer, TheTokenLogsInWithXOAuth2AndTheMessageIsDelivered) {
    const std::string local = "cliente-" + std::to_string(getpid());
    const std::string recipient = local + "@example.test";
    const StringList message = reminder(recipient);
    Trace trace;
    {
        auto client =
            clientFor(tokens("LEMBRIX_OAUTH_TEST_USER"), tokens("LEMBRIX_OAUTH_TEST_TOKEN"), trace);
        ASSERT_TRUE(client->login()) << client->resultString();
        EXPECT_TRUE(client->authDone());
        // Only the token mechanisms: the client must not find a password mechanism to use.
        EXPECT_EQ(client->findCap("AUTH"), "AUTH XOAUTH2 OAUTHBEARER");
        EXPECT_TRUE(client->mailFrom("cobranca@lembrix.test", 0)) << client->resultString();
        EXPECT_TRUE(client->mailTo(recipient)) << client->resultString();
        EXPECT_TRUE(client->mailData(message)) << client->resultString();
        EXPECT_TRUE(client->logout());
    }
    EXPECT_EQ(countStartingWith(trace.sent, "AUTH XOAUTH2 "), 1)
        << ::testing::PrintToString(trace.sent);
    EXPECT_EQ(countStartingWith(trace.received, "235 "), 1);

    const std::vector<std::string> arrived = delivered("example.test", local);
    ASSERT_EQ(arrived.size(), 1U);
    // The server's Received: line first, then the message as sent, with LF line ends.
    std::string sent;
    for (const std::string& line : message) {
        sent += line + "\n";
    }
    EXPECT_TRUE(arrived[0].starts_with("Received: from estacao.lembrix.test")) << arrived[0];
    EXPECT_TRUE(arrived[0].ends_with("\n" + sent)) << arrived[0];

    // Dovecot asked the authorization server, as the client registered there.
    const std::vector<std::string> asked = introspectionsOf(tokens("LEMBRIX_OAUTH_TEST_TOKEN"));
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back().find("\"method\": \"POST\""), std::string::npos) << asked.back();
    EXPECT_NE(asked.back().find("\"client\": \"" + tokens("LEMBRIX_OAUTH_CLIENT_ID") + "\""),
              std::string::npos)
        << asked.back();
}

struct RefusalCase {
    const char* name;
    const char* user;   // empty: the token's own user
    const char* token;  // a key of the stub's env, or the token itself
};

class SmtpOAuthServerRefusal : public SmtpOAuthServer,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SmtpOAuthServerRefusal, EndsTheLoginAndTakesNoMail) {
    const RefusalCase& c = GetParam();
    const std::string user = *c.user != '\0' ? c.user : tokens("LEMBRIX_OAUTH_TEST_USER");
    const std::string token =
        std::string_view(c.token).starts_with("LEMBRIX_") ? tokens(c.token) : c.token;
    Trace trace;
    auto client = clientFor(user, token, trace);
    EXPECT_FALSE(client->login());
    EXPECT_FALSE(client->authDone());
    EXPECT_TRUE(client->authFailed());
    EXPECT_EQ(client->resultCode() / 100, 5) << client->resultString();
    EXPECT_EQ(countStartingWith(trace.sent, "AUTH "), 1) << ::testing::PrintToString(trace.sent);
    EXPECT_EQ(
        countStartingWith(trace.received, "334 " + textutil::base64Encode(kXOAuth2ErrorChallenge)),
        1)
        << ::testing::PrintToString(trace.received);

    // The refused dialogue goes on unauthenticated, and nothing is taken without AUTH.
    ASSERT_TRUE(client->connected());
    EXPECT_TRUE(client->mailFrom("cobranca@lembrix.test", 0)) << client->resultString();
    EXPECT_FALSE(client->mailTo("cliente@example.test"));
    EXPECT_EQ(client->resultCode() / 100, 5) << client->resultString();
    client->endDialogue();
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, SmtpOAuthServerRefusal,
    ::testing::Values(RefusalCase{"UnknownToken", "", "nao-e-um-token-emitido"},
                      // Known to the authorization server, but "active": false.
                      RefusalCase{"RevokedToken", "", "LEMBRIX_OAUTH_TEST_REVOKED_TOKEN"},
                      // A valid token names its own user; another user name does not take it.
                      RefusalCase{"AnotherUsersToken", "outro@escritorio.test",
                                  "LEMBRIX_OAUTH_TEST_TOKEN"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lembrix::smtp
