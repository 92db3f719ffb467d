// enviar: the message form hands its reminder to the mail component and sends it, here to a
// real SMTP server in each TLS mode, and with the recipient texts and failures it must handle.

#include <gtest/gtest.h>

#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "messageform/messageform.h"
#include "messageform/reminder_fixture.h"
#include "mime/pinned_seams.h"
#include "net/tlsbase.h"
#include "net/tlsopenssl.h"
#include "support/captureserver.h"
#include "support/scriptedserver.h"
#include "support/testca.h"

namespace lembrix::messageform {
namespace {

using testsupport::CaptureServer;
using Lines = std::vector<std::string>;

// The login user. The recipient tests expect the form to use it as the sender and as the only
// reply-to address.
constexpr const char* kUser = "cobranca@padaria.test";
constexpr const char* kPassword = "s3nha+de=teste";
// enviar puts this before the component's error texts. Refusals of the recipient text in
// EnviarRefusesRecipients come without it.
constexpr const char* kErrorPrefix = "Erro ao disparar email. Erro: ";
constexpr int kReplyTimeout = 10000;

// The capture server in mode, presenting ca's localhost certificate.
CaptureServer::Settings captureSettings(const std::string& mode, testsupport::TestCa& ca) {
    // The settings keep a pointer to ca's localhost identity, so ca must outlive the server built
    // from them. Every test declares ca before its server for that reason.
    CaptureServer::Settings settings;
    settings.mode = mode;
    settings.user = kUser;
    settings.password = kPassword;
    settings.identity = &ca.localhost();
    return settings;
}

class Enviar : public ::testing::Test {
  protected:
    // The program makes every socket with OpenSSL; so must every form made here.
    static void SetUpTestSuite() {
        // A factory that builds a TlsOpenSsl over each socket. Each suite derived from this
        // fixture inherits the hook, so it is set before any of its forms opens a connection.
        net::setDefaultTlsClass(
            [](net::TcpSocket& socket) { return std::make_unique<net::TlsOpenSsl>(socket); });
    }

    // A form filled the way the reminder run fills it, for the given server.
    static void fillForm(MessageForm& form, const std::string& para, const std::string& port) {
        // Writes each reminder piece at its row, column 1. SplitsTheRecipientText later expects
        // the component's altBody to equal form.mensagemLines() built from these.
        for (const testing::ReminderText& piece : testing::reminderTexts()) {
            form.textOut(piece.row, 1, piece.text);
        }
        // The raw recipient text. enviar splits, trims and checks it before handing the addresses
        // to the component.
        form.setEdtPara(para);
        form.setEdtAssunto(testing::kReminderSubject);
        form.setNomeEmpresa(testing::kSenderName);
        mail::Mailer& mailer = form.mailer();
        testing::pinSeams(mailer.mimeMessage());
        // The capture server listens locally. Tests that want a failure with no server blank the
        // host afterwards, and the "25" port they pass is never dialled.
        mailer.setHost("127.0.0.1");
        mailer.setPort(port);
        mailer.setUsername(kUser);
        mailer.setPassword(kPassword);
        mailer.smtp().setTimeout(kReplyTimeout);
    }

    // The text enviar fails with; "" when it does not fail.
    static std::string enviarError(MessageForm& form) {
        // SilentAbort is caught ahead of Error, so a cancelled send shows as the marker
        // "SilentAbort" rather than as an error text.
        try {
            form.enviar();
        } catch (const SilentAbort&) {
            return "SilentAbort";
        } catch (const Error& error) {
            return error.what();
        }
        return {};
    }
};

// mode picks the capture server's mode, setSSL and setTLS are the component's two switches, and
// tls is the "tls" envelope entry the server must record.
struct ModeCase {
    const char* mode;
    bool setSSL;
    bool setTLS;
    const char* tls;  // what the server saw
};

// Prints only the mode, so a failing case is named like its instance.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.mode;
}

class EnviarToRealServer : public Enviar, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EnviarToRealServer, DeliversTheComposedReminder) {
    const ModeCase& c = GetParam();
    testsupport::TestCa ca;
    CaptureServer server(captureSettings(c.mode, ca));

    MessageForm form;
    // A "; " separator and a named address. The envelope must still get the two bare addresses in
    // order.
    fillForm(form, "cliente@mercadosj.com.br; Financeiro <financeiro@mercadosj.com.br>",
             server.port());
    mail::Mailer& mailer = form.mailer();
    mailer.setSetSSL(c.setSSL);
    mailer.setSetTLS(c.setTLS);
    // The client verifies the server's certificate against the test CA. In plain mode nothing is
    // checked.
    mailer.smtp().sock().ssl().setCertCAFile(ca.caFile());
    // The message exactly as composed, taken before the component clears it.
    std::string composed;
    // Runs after the build but before the component clears the message, which is why the subject
    // is "" at the end. The server's stored copy must match this text byte for byte.
    mailer.onAfterMailProcess = [&composed](mail::Mailer& m) {
        std::ostringstream out;
        EXPECT_TRUE(m.saveToStream(out));
        composed = out.str();
    };
    int pumped = 0;
    // enviar calls processMessages once after an accepted send. WrongPasswordFailsTheLogin shows
    // it is not called when the send fails.
    form.processMessages = [&pumped] { ++pumped; };

    EXPECT_EQ(enviarError(form), "");
    EXPECT_EQ(pumped, 1);
    ASSERT_EQ(server.count(), 1);
    EXPECT_FALSE(composed.empty());
    EXPECT_EQ(server.message(1), composed);
    EXPECT_EQ(server.envelope(1, "mail_from"), Lines{kUser});
    EXPECT_EQ(server.envelope(1, "rcpt"),
              (Lines{"cliente@mercadosj.com.br", "financeiro@mercadosj.com.br"}));
    EXPECT_EQ(server.envelope(1, "login"), Lines{kUser});
    EXPECT_EQ(server.envelope(1, "tls"), Lines{c.tls});
    EXPECT_EQ(mailer.subject(), "") << "cleared after the send";
}

// In "tls" mode both switches are on. The server records "yes" for TLS in both TLS modes.
INSTANTIATE_TEST_SUITE_P(Modes, EnviarToRealServer,
                         ::testing::Values(ModeCase{"plain", false, false, "no"},
                                           ModeCase{"starttls", false, true, "yes"},
                                           // The form's own setting: both switches on.
                                           ModeCase{"tls", true, true, "yes"}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             return std::string(info.param.mode);
                         });

// entregar: the same send, its acceptance as a value the caller logs.
TEST_F(Enviar, EntregarReturnsWhatTheServerTook) {
    // One server serves both rounds, so its message count grows: 1 after the first round, 2 after
    // the second.
    testsupport::TestCa ca;
    CaptureServer server(captureSettings("plain", ca));
    // A throwing processMessages runs after the server took the message. The outcome then stays
    // accepted and carries the exception text as its warning.
    for (const bool pumpFails : {false, true}) {
        SCOPED_TRACE(pumpFails ? "processMessages throws" : "processMessages runs");
        MessageForm form;
        fillForm(form, "cliente@mercadosj.com.br, Financeiro <financeiro@mercadosj.com.br>",
                 server.port());
        form.mailer().setSetSSL(false);
        form.mailer().setSetTLS(false);
        int pumped = 0;
        form.processMessages = [&pumped, pumpFails] {
            ++pumped;
            if (pumpFails) {
                throw Error("a janela foi fechada");
            }
        };

        // entregar returns the outcome as a value instead of throwing the failure as enviar does.
        const mail::SendOutcome outcome = form.entregar();
        ASSERT_TRUE(outcome.isAccepted()) << outcome.failure().message;
        EXPECT_EQ(pumped, 1);
        // The latest stored message, since count() is cumulative over the rounds.
        const int number = server.count();
        const mail::Accepted& accepted = outcome.acceptance();
        EXPECT_EQ(accepted.reply, "250 2.0.0 Message accepted");
        EXPECT_EQ(accepted.recipients,
                  (Lines{"cliente@mercadosj.com.br", "financeiro@mercadosj.com.br"}));
        // The Message-ID reported in the outcome must be the one in the stored message's header.
        EXPECT_NE(server.message(number).find("\r\nMessage-ID: " + accepted.messageId + "\r\n"),
                  std::string::npos)
            << accepted.messageId;
        // What fails after the server took the message is only a warning.
        EXPECT_EQ(accepted.warning, pumpFails ? "a janela foi fechada" : "");
    }
    EXPECT_EQ(server.count(), 2);
}

TEST_F(Enviar, WrongPasswordFailsTheLogin) {
    testsupport::TestCa ca;
    CaptureServer server(captureSettings("plain", ca));
    MessageForm form;
    fillForm(form, "cliente@mercadosj.com.br", server.port());
    form.mailer().setSetSSL(false);
    form.mailer().setSetTLS(false);
    form.mailer().setPassword("not the password");
    int pumped = 0;
    form.processMessages = [&pumped] { ++pumped; };

    // entregar gives the same text as the outcome's message, with the login's verdict.
    MessageForm twin;
    fillForm(twin, "cliente@mercadosj.com.br", server.port());
    twin.mailer().setSetSSL(false);
    twin.mailer().setSetTLS(false);
    twin.mailer().setPassword("not the password");
    const mail::SendOutcome outcome = twin.entregar();

    // The error text is the prefix, then the component's login error with the server's 535 line,
    // then a Portuguese hint telling the user to check the user and password.
    const std::string error = enviarError(form);
    ASSERT_FALSE(outcome.isAccepted());
    EXPECT_EQ(outcome.failure().message, error);
    EXPECT_EQ(outcome.failure().scope, mail::FailureScope::Login);
    EXPECT_EQ(outcome.failure().kind, mail::FailureKind::Permanent);
    EXPECT_EQ(outcome.failure().step, mail::SmtpStep::Auth);
    EXPECT_EQ(outcome.failure().replyCode, 535);
    EXPECT_TRUE(
        error.starts_with(std::string(kErrorPrefix) + "SMTP Error: Unable to Login.\r\n535 5.7.8 "))
        << error;
    EXPECT_TRUE(
        error.ends_with("\r\nO servidor recusou o usuário ou a senha do e-mail: confira os dois."))
        << error;
    EXPECT_EQ(pumped, 0);
    EXPECT_EQ(server.count(), 0);
    EXPECT_EQ(form.mailer().subject(), "") << "cleared after an SMTP failure";
}

// para is the raw recipient text. toList is the To list the component's header must hold when the
// build starts.
struct RecipientCase {
    const char* para;
    Lines toList;
};

// The text with its control characters as \xHH, so that it can name a test.
void PrintTo(const RecipientCase& c, std::ostream* os) {
    *os << '"';
    // Bytes below 32 print as two lowercase hex digits; for example a tab (9) prints as \x09 and
    // CR LF prints as \x0d\x0a. std::dec is restored so later numbers print in decimal.
    for (const char ch : std::string_view(c.para)) {
        if (static_cast<unsigned char>(ch) < 32) {
            *os << "\\x" << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(ch)
                << std::dec;
        } else {
            *os << ch;
        }
    }
    *os << '"';
}

class EnviarRecipients : public Enviar, public ::testing::WithParamInterface<RecipientCase> {};

// What enviar hands to the component, seen as the build starts; with no host the send then
// fails at once.
TEST_P(EnviarRecipients, SplitsTheRecipientText) {
    const RecipientCase& c = GetParam();
    MessageForm form;
    fillForm(form, c.para, "25");
    mail::Mailer& mailer = form.mailer();
    mailer.setHost("");
    Lines toList;
    Lines replyTo;
    std::string from;
    Lines body;
    mailer.onBeforeMailProcess = [&](mail::Mailer& m) {
        toList = m.mimeMessage().header().toList();
        replyTo = m.replyTo();
        from = m.from() + " / " + m.fromName() + " / " + m.subject();
        body = m.altBody();
    };

    EXPECT_EQ(enviarError(form), std::string(kErrorPrefix) + "SMTP Error: Server not informed");
    EXPECT_EQ(toList, c.toList);
    // The twin repeats the send through entregar on a fresh form. The failure is Local in scope
    // and has the same prefixed text as enviar's.
    MessageForm twin;
    fillForm(twin, c.para, "25");
    twin.mailer().setHost("");
    const mail::SendOutcome outcome = twin.entregar();
    ASSERT_FALSE(outcome.isAccepted());
    EXPECT_EQ(outcome.failure().scope, mail::FailureScope::Local);
    EXPECT_EQ(outcome.failure().message,
              std::string(kErrorPrefix) + "SMTP Error: Server not informed");
    EXPECT_EQ(replyTo, Lines{kUser});
    EXPECT_EQ(from, std::string(kUser) + " / " + testing::kSenderName + " / " +
                        testing::kReminderSubject);
    EXPECT_EQ(body, form.mensagemLines());
    EXPECT_FALSE(body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EnviarRecipients,
    ::testing::Values(
        RecipientCase{"cliente@a.test; financeiro@a.test", {"cliente@a.test", "financeiro@a.test"}},
        RecipientCase{";cliente@a.test;;", {"cliente@a.test"}},
        // Every piece is trimmed, next to any of the separators.
        RecipientCase{"cliente@a.test, financeiro@a.test", {"cliente@a.test", "financeiro@a.test"}},
        RecipientCase{"cliente@a.test,\tfinanceiro@a.test|\r\nbanco@a.test",
                      {"cliente@a.test", "financeiro@a.test", "banco@a.test"}},
        RecipientCase{" \tcliente@a.test \r\n; ", {"cliente@a.test"}},
        RecipientCase{"cliente@a.test,", {"cliente@a.test"}},
        // A name with one address in angle brackets; a quoted name may hold a
        // separator.
        RecipientCase{"Cliente <cliente@a.test>", {"\"Cliente\" <cliente@a.test>"}},
        RecipientCase{"\"Silva, Ana\" <ana@a.test>; b@a.test",
                      {"\"Silva, Ana\" <ana@a.test>", "b@a.test"}}));

struct RefusedCase {
    const char* para;
    const char* error;
};

// Reuses the recipient printer so that the control characters in the text are escaped.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    PrintTo(RecipientCase{c.para, {}}, os);
}

class EnviarRefusesRecipients : public Enviar, public ::testing::WithParamInterface<RefusedCase> {};

// A refused text fails before anything is added to the component or sent: enviar throws the
// refusal, entregar returns it as this reminder's permanent failure.
TEST_P(EnviarRefusesRecipients, NamingThePiece) {
    // A refused text fails before the build, so onBeforeMailProcess never runs and the To list
    // stays empty.
    const RefusedCase& c = GetParam();
    MessageForm form;
    fillForm(form, c.para, "25");
    bool built = false;
    form.mailer().onBeforeMailProcess = [&built](mail::Mailer&) { built = true; };
    EXPECT_EQ(enviarError(form), c.error);
    EXPECT_FALSE(built);
    EXPECT_TRUE(form.mailer().mimeMessage().header().toList().empty());

    MessageForm twin;
    fillForm(twin, c.para, "25");
    twin.mailer().onBeforeMailProcess = [&built](mail::Mailer&) { built = true; };
    // built is shared with the first form's hook and is still false. The twin must not set it
    // either.
    const mail::SendOutcome outcome = twin.entregar();
    EXPECT_FALSE(built);
    ASSERT_FALSE(outcome.isAccepted());
    EXPECT_EQ(outcome.failure().scope, mail::FailureScope::Reminder);
    EXPECT_EQ(outcome.failure().kind, mail::FailureKind::Permanent);
    EXPECT_EQ(outcome.failure().step, mail::SmtpStep::Recipient);
    EXPECT_EQ(outcome.failure().message, c.error);
    // No server reply exists for a refusal made before the send, so the reply code is 0.
    EXPECT_EQ(outcome.failure().replyCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EnviarRefusesRecipients,
    ::testing::Values(
        RefusedCase{"a@x.test\nRCPT TO:<evil@x.test>",
                    "Endereço de e-mail recusado: \"a@x.test\\x0ARCPT TO:<evil@x.test>\" contém "
                    "caractere de controle"},
        RefusedCase{"ok@x.test; a@x.test\r\nb",
                    "Endereço de e-mail recusado: "
                    "\"a@x.test\\x0D\\x0Ab\" contém caractere de "
                    "controle"},
        RefusedCase{"cliente@x.test\tb@x.test",
                    "Endereço de e-mail recusado: \"cliente@x.test\\x09b@x.test\" contém "
                    "caractere de controle"},
        // An address the envelope cannot carry, refused by the mail component.
        RefusedCase{"jo\xC3\xA3o@x.test",
                    "Invalid e-mail address \"jo\xC3\xA3o@x.test\": it must not contain control "
                    "characters, characters outside ASCII, \"<\" or \">\""},
        RefusedCase{"a<b>@x.test",
                    "Endereço de e-mail recusado: \"a<b>@x.test\" não é um endereço"},
        RefusedCase{"Ana <evil@x.test> <a@x.test>",
                    "Endereço de e-mail recusado: \"Ana <evil@x.test> <a@x.test>\" não é um "
                    "endereço"},
        RefusedCase{"<a@x.test> tail",
                    "Endereço de e-mail recusado: \"<a@x.test> tail\" não é um endereço"},
        RefusedCase{"\"a;b@x.test\"",
                    "Endereço de e-mail recusado: \"a;b@x.test\" não é um "
                    "endereço"},
        RefusedCase{" ;, |", "Nenhum endereço de e-mail no texto \" ;, |\""}));

TEST_F(Enviar, UnreachableServerGivesTheLoginErrorAndItsCause) {
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
        // The port is taken from a probe server that is gone once this block ends, so connecting
        // to it is refused.
        testsupport::ScriptedServer probe;
        probe.close();
        probe.start();
        port = probe.port();
    }
    MessageForm form;
    fillForm(form, "cliente@mercadosj.com.br", std::to_string(port));
    // The login error carries the cause of the failed connection, naming host and port.
    EXPECT_EQ(enviarError(form), std::string(kErrorPrefix) +
                                     "SMTP Error: Unable to Login.\r\n"
                                     "Não foi possível conectar a 127.0.0.1:" +
                                     std::to_string(port) +
                                     ": conexão recusada (nenhum servidor atende nessa porta).");
    // The message is cleared even when no connection was made.
    EXPECT_EQ(form.mailer().subject(), "");
}

TEST_F(Enviar, SwallowedFailureStaysSilent) {
    MessageForm form;
    fillForm(form, "cliente@mercadosj.com.br", "25");
    form.mailer().setHost("");
    std::string seen;
    // Setting throwIt to false swallows the failure. The hook sees the component's text without
    // the form's prefix, and enviar then throws SilentAbort.
    form.mailer().onMailException = [&seen](mail::Mailer&, const Error& error, bool& throwIt) {
        seen = error.what();
        throwIt = false;
    };
    EXPECT_EQ(enviarError(form), "SilentAbort");
    EXPECT_EQ(seen, "SMTP Error: Server not informed");
    // entregar reports no failure either: the cancellation passes through.
    MessageForm twin;
    fillForm(twin, "cliente@mercadosj.com.br", "25");
    twin.mailer().setHost("");
    twin.mailer().onMailException = [](mail::Mailer&, const Error&, bool& throwIt) {
        throwIt = false;
    };
    // entregar does not turn the cancellation into an outcome; SilentAbort propagates from it.
    EXPECT_THROW((void)twin.entregar(), SilentAbort);
}

}  // namespace
}  // namespace lembrix::messageform
