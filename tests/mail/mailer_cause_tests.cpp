// The error text of a failed send names its cause: a table of failing peers (a refused port, a
// silent one, an unknown host, each bad certificate, a plaintext server behind TLS from the
// first byte, a server that wants STARTTLS first, a wrong password), each checked against the
// text the operator sees. The described first line stays; the cause follows it, once; no
// positive reply is ever quoted as a reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mailer.h"
#include "mime/pinned_seams.h"
#include "net/tlsopenssl.h"
#include "support/captureserver.h"
#include "support/casename.h"
#include "support/scriptedserver.h"
#include "support/testca.h"

namespace lembrix::mail {
namespace {

using testsupport::CaptureServer;
using testsupport::ScriptedServer;
using testsupport::TestCa;
using testsupport::TlsIdentity;
using Lines = std::vector<std::string>;

constexpr int kReplyTimeout = 3000;
constexpr int kSilentTimeout = 300;
const std::string kLogin = "SMTP Error: Unable to Login.";

TestCa& testCa() {
    static TestCa ca;
    return ca;
}

class RegisterOpenSsl : public ::testing::Environment {
  public:
    void SetUp() override { net::TlsOpenSsl::registerAsDefault(); }
};
const auto* const kOpenSsl = ::testing::AddGlobalTestEnvironment(new RegisterOpenSsl);

void fillMessage(Mailer& mailer) {
    testing::pinSeams(mailer.mimeMessage());
    mailer.setAttempts(1);
    mailer.setFrom("cobranca@lembrix.test");
    mailer.setSubject("Lembrete de vencimento");
    mailer.addAddress("cliente@example.test");
    mailer.altBody() = {"Prezado cliente,", "", "Obrigado."};
    mailer.setTimeOut(kReplyTimeout);
    mailer.smtp().sock().ssl().setCertCAFile(testCa().caFile());
}

// The error text of one send, or "" when it succeeded.
std::string sendError(Mailer& mailer) {
    try {
        mailer.send(false);
    } catch (const Error& error) {
        return error.what();
    }
    return {};
}

Lines linesOf(const std::string& text) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end = text.find("\r\n"); end != std::string::npos;
         start = end + 2, end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// What every failure text holds: the step's fixed line first, then at least one cause, each
// once, and no positive reply (2xx, or the 3xx go-aheads) standing as a reason.
void expectSoundFailureText(const std::string& error, const std::string& step) {
    const Lines lines = linesOf(error);
    ASSERT_GE(lines.size(), 2U) << error;
    EXPECT_EQ(lines.front(), step);
    EXPECT_FALSE(lines[1].empty()) << "no cause after the fixed line";
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size())
        << "a reason stacked twice:\n"
        << error;
    for (const std::string& line : lines) {
        EXPECT_FALSE(line.size() >= 3 && (line[0] == '2' || line[0] == '3') &&
                     std::isdigit(static_cast<unsigned char>(line[1])) != 0)
            << "a positive reply quoted: " << line;
    }
    EXPECT_EQ(error.find("Ready to start TLS"), std::string::npos) << error;
}

// A port nothing listens on: it was free a moment ago.
std::string closedPort() {
    ScriptedServer probe;
    probe.close();
    probe.start();
    return probe.portText();
}

struct CauseCase {
    const char* name;
    // Sets up the scripted server (its script and TLS); nullptr for no server at all.
    std::function<void(ScriptedServer&)> server;
    // Points the component at its peer and sets its options.
    std::function<void(Mailer&, const ScriptedServer&)> configure;
    std::string step;
    std::vector<std::string> causes;  // texts the error must hold, in order
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << c.name;
}

// Implicit TLS with this certificate; the script never gets past the handshake.
std::function<void(ScriptedServer&)> implicitTlsWith(const TlsIdentity& (TestCa::*identity)()) {
    return [identity](ScriptedServer& server) {
        server.send("220 server.test ready\r\n").waitForClose();
        server.useTls((testCa().*identity)(), true);
    };
}

void toServer(Mailer& mailer, const ScriptedServer& server) {
    mailer.setHost(server.host());
    mailer.setPort(server.portText());
}

void toServerWithSsl(Mailer& mailer, const ScriptedServer& server) {
    toServer(mailer, server);
    mailer.setSetSSL(true);
}

std::vector<CauseCase> causeCases() {
    const std::string certificate = "Falha no TLS com 127.0.0.1:";
    return {
        {"refused port",
         nullptr,
         [](Mailer& m, const ScriptedServer&) {
             m.setHost("127.0.0.1");
             m.setPort(closedPort());
         },
         kLogin,
         {"Não foi possível conectar a 127.0.0.1:",
          ": conexão recusada (nenhum servidor atende nessa porta)."}},
        {"silent port",
         [](ScriptedServer& s) { s.stall(); },
         [](Mailer& m, const ScriptedServer& s) {
             toServer(m, s);
             m.setTimeOut(kSilentTimeout);
         },
         kLogin,
         {"O servidor 127.0.0.1:",
          " não respondeu em 0,3 s. A porta pode esperar TLS desde o primeiro byte (em geral a "
          "465): marque SSL."}},
        {"unknown host",
         nullptr,
         [](Mailer& m, const ScriptedServer&) {
             // Under the reserved top-level domain: answered on this machine, never by a name
             // server.
             m.setHost("smtp.lembrix.invalid");
             m.setPort("587");
         },
         kLogin,
         {"Não foi possível conectar a smtp.lembrix.invalid:587: servidor não encontrado (nome "
          "desconhecido)."}},
        {"expired certificate",
         implicitTlsWith(&TestCa::expired),
         toServerWithSsl,
         kLogin,
         {certificate, ": o certificado do servidor expirou."}},
        {"certificate not yet valid",
         implicitTlsWith(&TestCa::notYetValid),
         toServerWithSsl,
         kLogin,
         {certificate,
          ": o certificado do servidor ainda não é válido (confira a data e a hora "
          "deste computador)."}},
        {"certificate of an unknown authority",
         implicitTlsWith(&TestCa::untrustedCa),
         toServerWithSsl,
         kLogin,
         {certificate,
          ": o certificado do servidor é autoassinado ou de uma autoridade "
          "desconhecida."}},
        {"self-signed certificate",
         implicitTlsWith(&TestCa::selfSigned),
         toServerWithSsl,
         kLogin,
         {certificate,
          ": o certificado do servidor é autoassinado ou de uma autoridade "
          "desconhecida."}},
        {"certificate for another name",
         implicitTlsWith(&TestCa::wrongHost),
         toServerWithSsl,
         kLogin,
         {certificate, ": o certificado do servidor não vale para o nome \"127.0.0.1\"."}},
        {"certificate refused after the server's go-ahead to STARTTLS",
         [](ScriptedServer& s) {
             s.send("220 server.test ready\r\n")
                 .expectLine()
                 .send("250-server.test\r\n250 STARTTLS\r\n")
                 .expectLine()
                 .send("220 2.0.0 Ready to start TLS\r\n")
                 .startTls()
                 .waitForClose();
             s.useTls(testCa().expired(), false);
         },
         [](Mailer& m, const ScriptedServer& s) {
             toServer(m, s);
             m.setSetTLS(true);
         },
         kLogin,
         {certificate, ": o certificado do servidor expirou."}},
        {"plaintext server behind the SSL option",
         [](ScriptedServer& s) { s.send("220 server.test ESMTP ready\r\n").waitForClose(); },
         toServerWithSsl,
         kLogin,
         {"O servidor respondeu em texto simples: a porta ",
          " usa STARTTLS — marque TLS, não SSL."}},
        {"530: STARTTLS first",
         [](ScriptedServer& s) {
             s.send("220 server.test ready\r\n")
                 .expectLine()
                 .send("250-server.test\r\n250 SIZE 1000000\r\n")
                 .expectLine()
                 .send("530 5.7.0 Must issue a STARTTLS command first\r\n")
                 .expectLine()
                 .send("221 bye\r\n")
                 .waitForClose();
         },
         toServer,
         "SMTP Error: Unable to send MailFrom.",
         {"530 5.7.0 Must issue a STARTTLS command first\r\n"
          "O servidor exige STARTTLS antes do envio: marque TLS."}},
        {"535: wrong user or password",
         [](ScriptedServer& s) {
             s.send("220 server.test ready\r\n")
                 .expectLine()
                 .send("250-server.test\r\n250 AUTH PLAIN LOGIN\r\n")
                 .expectLine()
                 .send("535 5.7.8 Error: authentication failed\r\n")
                 .expectLine()
                 .send("221 bye\r\n")
                 .waitForClose();
         },
         [](Mailer& m, const ScriptedServer& s) {
             toServer(m, s);
             m.setUsername("cobranca@lembrix.test");
             m.setPassword("errada");
         },
         kLogin,
         {"535 5.7.8 Error: authentication failed\r\n"
          "O servidor recusou o usuário ou a senha do e-mail: confira os dois."}},
    };
}

class MailerFailureCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(MailerFailureCause, TheErrorNamesItAfterTheFixedLine) {
    const CauseCase& c = GetParam();
    ScriptedServer server;
    if (c.server) {
        c.server(server);
        server.start();
    }
    std::string error;
    {
        Mailer mailer;
        fillMessage(mailer);
        c.configure(mailer, server);
        error = sendError(mailer);
    }
    expectSoundFailureText(error, c.step);
    std::size_t at = 0;
    for (const std::string& cause : c.causes) {
        const std::size_t found = error.find(cause, at);
        EXPECT_NE(found, std::string::npos) << "missing \"" << cause << "\" in:\n" << error;
        at = found == std::string::npos ? at : found + cause.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, MailerFailureCause, ::testing::ValuesIn(causeCases()),
                         [](const ::testing::TestParamInfo<CauseCase>& info) {
                             return testsupport::caseName(info.param.name);
                         });

// --- a real server -------------------------------------------------------------------------

constexpr const char* kUser = "lembrix-test";
constexpr const char* kPassword = "s3nha+de=teste";

CaptureServer::Settings captureSettings(const std::string& mode) {
    CaptureServer::Settings settings;
    settings.mode = mode;
    settings.user = kUser;
    settings.password = kPassword;
    settings.identity = &testCa().localhost();
    return settings;
}

// A wrong password against a server that offers three mechanisms: one AUTH on the wire for the
// whole send, though the component may try each step three times; nothing is delivered.
TEST(MailerRealServer, AWrongPasswordIsOneFailedLogin) {
    CaptureServer server(captureSettings("plain"));
    Lines sent;
    std::string error;
    {
        Mailer mailer;
        fillMessage(mailer);
        mailer.setAttempts(3);
        mailer.setHost("127.0.0.1");
        mailer.setPort(server.port());
        mailer.setUsername(kUser);
        mailer.setPassword("not the password");
        mailer.smtp().setTraceHook([&sent](smtp::TraceDirection direction, std::string_view line) {
            if (direction == smtp::TraceDirection::Sent) {
                sent.emplace_back(line);
            }
        });
        error = sendError(mailer);
    }
    expectSoundFailureText(error, kLogin);
    EXPECT_EQ(linesOf(error)[1].substr(0, 4), "535 ") << error;
    EXPECT_NE(error.find("O servidor recusou o usuário ou a senha do e-mail"), std::string::npos)
        << error;
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& line) { return line.starts_with("AUTH"); }),
              1)
        << ::testing::PrintToString(sent);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("QUIT")), 1);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& line) { return line.starts_with("MAIL"); }),
              0);
    EXPECT_EQ(server.count(), 0);
}

// TLS from the first byte against a port that greets in plain text and offers STARTTLS: the
// operator is told which option to tick, without waiting for the reply time-out first.
TEST(MailerRealServer, SslAgainstAStartTlsPortSaysWhichOptionToTick) {
    CaptureServer server(captureSettings("starttls"));
    std::string error;
    {
        Mailer mailer;
        fillMessage(mailer);
        mailer.setTimeOut(0);  // the client's own reply time-out, as the program runs
        mailer.setHost("127.0.0.1");
        mailer.setPort(server.port());
        mailer.setSetSSL(true);
        mailer.setUsername(kUser);
        mailer.setPassword(kPassword);
        error = sendError(mailer);
    }
    expectSoundFailureText(error, kLogin);
    EXPECT_EQ(linesOf(error)[1], "O servidor respondeu em texto simples: a porta " + server.port() +
                                     " usa STARTTLS — marque TLS, não SSL.")
        << error;
    EXPECT_EQ(server.count(), 0);
}

}  // namespace
}  // namespace lembrix::mail
