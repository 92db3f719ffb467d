// One SMTP session across several messages, against the aiosmtpd capture server: the messages
// share one connection and one login, RSET goes between them, and a failed message or a server
// that closed the connection makes the next message connect and log in again. With PIPELINING
// offered and asked for, the transaction leaves in one write and a refused recipient is still
// reported as a recipient's failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mailer.h"
#include "mail/smtpsession.h"
#include "mime/pinned_seams.h"
#include "net/tlsopenssl.h"
#include "support/captureserver.h"
#include "support/testca.h"

namespace lembrix::mail {
namespace {

using testsupport::CaptureServer;
using Lines = std::vector<std::string>;

constexpr const char* kUser = "cobranca@lembrix.test";
constexpr const char* kPassword = "senha-da-sessao";
constexpr const char* kRefused = "recusado@example.test";

testsupport::TestCa& testCa() {
    static testsupport::TestCa ca;
    return ca;
}

class RegisterOpenSsl : public ::testing::Environment {
  public:
    void SetUp() override { net::TlsOpenSsl::registerAsDefault(); }
};
const auto* const kOpenSsl = ::testing::AddGlobalTestEnvironment(new RegisterOpenSsl);

struct SessionCase {
    std::string mode;  // the capture server's mode: "plain", "starttls", "tls"
    bool pipelining;   // offered by the server and asked for by the session
};

class SmtpSessionTest : public ::testing::TestWithParam<SessionCase> {
  protected:
    CaptureServer::Settings serverSettings() const {
        CaptureServer::Settings settings;
        settings.mode = GetParam().mode;
        settings.user = kUser;
        settings.password = kPassword;
        settings.identity = &testCa().localhost();
        settings.refused = {kRefused};
        settings.pipelining = GetParam().pipelining;
        return settings;
    }

    std::shared_ptr<SmtpSession> newSession() {
        auto session = std::make_shared<SmtpSession>(GetParam().pipelining);
        session->client().sock().ssl().setCertCAFile(testCa().caFile());
        session->client().setTraceHook(
            [this](smtp::TraceDirection direction, std::string_view line) {
                if (direction == smtp::TraceDirection::Sent) {
                    sent_.emplace_back(line);
                }
            });
        return session;
    }

    // One reminder through the session; the error text, or "" when the server took it.
    std::string send(const CaptureServer& server, const std::shared_ptr<SmtpSession>& session,
                     const std::string& to) {
        Mailer mailer;
        testing::pinSeams(mailer.mimeMessage());
        mailer.setSession(session);
        mailer.setHost("localhost");
        mailer.setPort(server.port());
        mailer.setUsername(kUser);
        mailer.setPassword(kPassword);
        mailer.setSetSSL(GetParam().mode == "tls");
        mailer.setSetTLS(GetParam().mode == "starttls");
        mailer.setTimeOut(5000);
        mailer.setFrom(kUser);
        mailer.setSubject("Lembrete para " + to);
        mailer.addAddress(to);
        mailer.altBody() = {"Prezado cliente,", "Obrigado."};
        try {
            mailer.send(false);
            return {};
        } catch (const Error& error) {
            lastOutcome_ = mailer.lastOutcome();
            return error.what();
        }
    }

    [[nodiscard]] long count(std::string_view prefix) const {
        return std::count_if(sent_.begin(), sent_.end(), [prefix](const std::string& line) {
            return line.starts_with(prefix);
        });
    }

    // The client port of each delivered message: one per connection.
    static Lines peers(const CaptureServer& server) {
        Lines peers;
        for (int i = 1; i <= server.count(); ++i) {
            peers.push_back(server.envelope(i, "peer").at(0));
        }
        return peers;
    }

    Lines sent_;
    SendOutcome lastOutcome_;
};

TEST_P(SmtpSessionTest, MessagesShareOneLoginWithRsetBetween) {
    CaptureServer server(serverSettings());
    {
        const auto session = newSession();
        for (const char* address : {"ana@example.test", "bia@example.test", "caio@example.test"}) {
            EXPECT_EQ(send(server, session, address), "") << address;
        }
        EXPECT_EQ(session->logins(), 1);
        EXPECT_EQ(session->messages(), 3);
        EXPECT_EQ(count("QUIT"), 0);  // the dialogue stays open until the session ends
    }
    ASSERT_EQ(server.count(), 3);
    const Lines ports = peers(server);
    EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 1u)
        << ::testing::PrintToString(ports);
    EXPECT_EQ(count("AUTH"), 1);
    EXPECT_EQ(count("RSET"), 2);
    EXPECT_EQ(count("QUIT"), 1);
    const char* const to[] = {"ana@example.test", "bia@example.test", "caio@example.test"};
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(server.envelope(i, "login"), Lines{kUser});
        EXPECT_NE(server.message(i).find(std::string("\r\nTo: ") + to[i - 1] + "\r\n"),
                  std::string::npos);
    }
    EXPECT_EQ(server.envelope(2, "rcpt"), Lines{"bia@example.test"});
}

TEST_P(SmtpSessionTest, AFailedMessageInTheMiddleEndsTheDialogueAndTheNextLogsInAgain) {
    CaptureServer server(serverSettings());
    const auto session = newSession();
    EXPECT_EQ(send(server, session, "ana@example.test"), "");
    const std::string error = send(server, session, kRefused);
    EXPECT_TRUE(error.starts_with("SMTP Error: Unable to send MailTo.\r\n550 5.1.1")) << error;
    ASSERT_FALSE(lastOutcome_.isAccepted());
    EXPECT_EQ(lastOutcome_.failure().step, SmtpStep::Recipient);
    EXPECT_EQ(lastOutcome_.failure().replyCode, 550);
    EXPECT_EQ(lastOutcome_.failure().scope, FailureScope::Reminder);
    EXPECT_EQ(lastOutcome_.failure().kind, FailureKind::Permanent);
    EXPECT_EQ(send(server, session, "caio@example.test"), "");
    session->end();

    ASSERT_EQ(server.count(), 2);
    EXPECT_NE(peers(server)[0], peers(server)[1]);
    EXPECT_EQ(session->logins(), 2);
    EXPECT_EQ(count("AUTH"), 2);
    EXPECT_EQ(count("QUIT"), 2);
    EXPECT_EQ(server.envelope(2, "rcpt"), Lines{"caio@example.test"});
}

TEST_P(SmtpSessionTest, AServerThatClosedBetweenMessagesGetsANewConnection) {
    CaptureServer::Settings settings = serverSettings();
    settings.closeAfter = 1;
    CaptureServer server(settings);
    const auto session = newSession();
    for (const char* to : {"ana@example.test", "bia@example.test", "caio@example.test"}) {
        EXPECT_EQ(send(server, session, to), "") << to;
    }
    ASSERT_EQ(server.count(), 3);
    const Lines ports = peers(server);
    EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 3u);
    EXPECT_EQ(session->logins(), 3);
    EXPECT_EQ(session->messages(), 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, SmtpSessionTest,
                         ::testing::Values(SessionCase{"plain", false}, SessionCase{"plain", true},
                                           SessionCase{"starttls", true},
                                           SessionCase{"tls", false}),
                         [](const ::testing::TestParamInfo<SessionCase>& info) {
                             return info.param.mode +
                                    (info.param.pipelining ? "_pipelined" : "_one_by_one");
                         });

// A session that asks for pipelining sends one batch per message when the server offers it,
// and the commands one at a time when it does not.
TEST(SmtpSessionPipelining, OnlyWhenTheServerOffersIt) {
    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "offered" : "not offered");
        CaptureServer::Settings settings;
        settings.user = kUser;
        settings.password = kPassword;
        settings.pipelining = offered;
        CaptureServer server(settings);
        const auto session = std::make_shared<SmtpSession>(true);
        std::vector<std::pair<smtp::TraceDirection, std::string>> trace;
        session->client().setTraceHook(
            [&trace](smtp::TraceDirection direction, std::string_view line) {
                trace.emplace_back(direction, line);
            });
        Mailer mailer;
        mailer.setSession(session);
        mailer.setHost("127.0.0.1");
        mailer.setPort(server.port());
        mailer.setUsername(kUser);
        mailer.setPassword(kPassword);
        mailer.setFrom(kUser);
        mailer.addAddress("ana@example.test, bia@example.test");
        mailer.altBody() = {"x"};
        mailer.send(false);
        session->end();
        ASSERT_EQ(server.count(), 1);
        // Pipelined, the three commands are all sent before the first of their replies.
        const auto mail = std::find_if(trace.begin(), trace.end(), [](const auto& entry) {
            return entry.second.starts_with("MAIL FROM");
        });
        ASSERT_NE(mail, trace.end());
        ASSERT_GE(std::distance(mail, trace.end()), 4);
        const bool batched = (mail + 1)->first == smtp::TraceDirection::Sent &&
                             (mail + 2)->first == smtp::TraceDirection::Sent &&
                             (mail + 3)->second == "DATA";
        EXPECT_EQ(batched, offered);
    }
}

// On a pipelining session each message's end of data carries the next message's group when its
// envelope is known; the next message's data waits for its commit gate. Against aiosmtpd: what
// the server keeps is only what an end of data handed over.
TEST(SmtpSessionGroupAhead, TheNextGroupRidesTheEndOfDataAndWaitsForItsGate) {
    struct Message {
        std::string to;
        bool gateOpen;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<Message> messages;
        Lines delivered;
        int groupsAhead;  // ends of data with a group behind them
    };
    const Case cases[] = {
        {"every message taken on one connection",
         {{"ana@example.test", true, true},
          {"bia@example.test", true, true},
          {"carla@example.test", true, true}},
         {"ana@example.test", "bia@example.test", "carla@example.test"},
         2},
        // The second message's gate closes (the first one's marking failed): its data never
        // leaves, the connection is dropped and the server keeps only the first.
        {"a closed gate drops the connection with the group waiting",
         {{"ana@example.test", true, true}, {"bia@example.test", false, false}},
         {"ana@example.test"},
         1},
        // A recipient refused in the group sent ahead fails that message alone.
        {"a refused recipient in the group is its message's failure",
         {{"ana@example.test", true, true},
          {kRefused, true, false},
          {"carla@example.test", true, true}},
         {"ana@example.test", "carla@example.test"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServer::Settings settings;
        settings.user = kUser;
        settings.password = kPassword;
        settings.pipelining = true;
        settings.refused = {kRefused};
        CaptureServer server(settings);
        const auto session = std::make_shared<SmtpSession>(true);
        Lines trace;
        session->client().setTraceHook(
            [&trace](smtp::TraceDirection direction, std::string_view line) {
                trace.push_back((direction == smtp::TraceDirection::Sent ? "C: " : "S: ") +
                                std::string(line));
            });
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            const Message& message = c.messages[i];
            Mailer mailer;
            mailer.setSession(session);
            mailer.setHost("127.0.0.1");
            mailer.setPort(server.port());
            mailer.setUsername(kUser);
            mailer.setPassword(kPassword);
            mailer.setFrom(kUser);
            mailer.addAddress(message.to);
            mailer.altBody() = {"Prezado cliente,", "Obrigado."};
            mailer.setCommitGate([&message] { return message.gateOpen; });
            if (i + 1 < c.messages.size()) {
                mailer.setNextEnvelope(
                    smtp::SmtpClient::NextEnvelope{kUser, {c.messages[i + 1].to}});
            }
            try {
                mailer.send(false);
            } catch (const Error&) {
            }
            EXPECT_EQ(mailer.lastOutcome().isAccepted(), message.accepted) << message.to;
        }
        session->end();

        Lines delivered;
        for (int i = 1; i <= server.count(); ++i) {
            delivered.push_back(server.envelope(i, "rcpt").at(0));
        }
        EXPECT_EQ(delivered, c.delivered);
        // The end of data and the group behind it leave before the reply to the end.
        int groupsAhead = 0;
        for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
            groupsAhead += trace[i] == "C: ." && trace[i + 1] == "C: RSET" ? 1 : 0;
        }
        EXPECT_EQ(groupsAhead, c.groupsAhead);
        // Without an end of data nothing was handed over, and no QUIT went after a held-back
        // group (it would read as message data).
        if (!c.messages.back().gateOpen) {
            EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                    [](const std::string& line) {
                                        return line.starts_with("C: (message data");
                                    }),
                      1);
            EXPECT_EQ(trace.back(), "C: (message held back before its end)");
            EXPECT_EQ(std::count(trace.begin(), trace.end(), "C: QUIT"), 0);
        }
    }
}

// Without a session, pipelining asked for and offered puts MAIL, RCPT and DATA in one write and
// QUIT right behind the end of data: every message still arrives whole, each on its own
// connection, and a refused recipient is still that recipient's failure with no data sent.
TEST(MailerPipelining, AConnectionPerMessageGroupsItsCommandsAndQuitsWithTheData) {
    CaptureServer::Settings settings;
    settings.user = kUser;
    settings.password = kPassword;
    settings.pipelining = true;
    settings.refused = {kRefused};
    CaptureServer server(settings);
    const auto send = [&server](const std::string& to, Lines& trace) {
        Mailer mailer;
        mailer.setPipelining(true);
        mailer.smtp().setTraceHook([&trace](smtp::TraceDirection direction, std::string_view line) {
            trace.push_back((direction == smtp::TraceDirection::Sent ? "C: " : "S: ") +
                            std::string(line));
        });
        mailer.setHost("127.0.0.1");
        mailer.setPort(server.port());
        mailer.setUsername(kUser);
        mailer.setPassword(kPassword);
        mailer.setFrom(kUser);
        mailer.addAddress(to);
        mailer.altBody() = {"Prezado cliente,", ".com ponto", "Obrigado."};
        try {
            mailer.send(false);
        } catch (const Error&) {
        }
        return mailer.lastOutcome();
    };

    Lines first;
    const SendOutcome taken = send("ana@example.test", first);
    ASSERT_TRUE(taken.isAccepted()) << taken.failure().message;
    EXPECT_EQ(taken.acceptance().warning, "");
    // The group, then the data, and the end marker with QUIT before the replies of either.
    const auto at = [&first](const std::string& prefix) {
        return std::find_if(
                   first.begin(), first.end(),
                   [&prefix](const std::string& line) { return line.starts_with(prefix); }) -
               first.begin();
    };
    const auto mail = at("C: MAIL FROM:<" + std::string(kUser) + ">");
    ASSERT_LT(mail + 3, static_cast<long>(first.size()));
    EXPECT_EQ(first[mail + 1], "C: RCPT TO:<ana@example.test>");
    EXPECT_EQ(first[mail + 2], "C: DATA");
    const auto data = at("C: (message data");
    ASSERT_LT(data + 4, static_cast<long>(first.size()));
    EXPECT_EQ(first[data + 1], "C: .");
    EXPECT_EQ(first[data + 2], "C: QUIT");
    EXPECT_TRUE(first[data + 3].starts_with("S: 250")) << first[data + 3];
    EXPECT_TRUE(first[data + 4].starts_with("S: 221")) << first[data + 4];
    EXPECT_EQ(taken.acceptance().reply, first[data + 3].substr(3));

    Lines second;
    const SendOutcome refused = send(kRefused, second);
    ASSERT_FALSE(refused.isAccepted());
    EXPECT_EQ(smtp::stepName(refused.failure().step), smtp::stepName(SmtpStep::Recipient));
    EXPECT_EQ(std::count(second.begin(), second.end(), "C: ."), 0);
    EXPECT_EQ(second.back(), "S: 221 Bye");

    ASSERT_EQ(server.count(), 1);
    EXPECT_EQ(server.envelope(1, "rcpt"), Lines{"ana@example.test"});
}

}  // namespace
}  // namespace lembrix::mail
