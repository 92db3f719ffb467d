// Display names through a real SMTP server (aiosmtpd) and read back by Python's e-mail package:
// whatever a name holds, the headers carry it as data and every address, in the headers and in
// the envelope, is the one given.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mail/mailer.h"
#include "mime/pinned_seams.h"
#include "support/captureserver.h"
#include "support/jsontext.h"

namespace lembrix::mail {
namespace {

namespace fs = std::filesystem;
using testsupport::jsonString;
using Lines = std::vector<std::string>;

// The same login goes to the capture server and the mailer; kUser is also the envelope sender, the
// From address and the reply-to address in every case.
constexpr const char* kUser = "cobranca@loja.test";
constexpr const char* kPassword = "senha-de-teste";
constexpr const char* kRecipient = "cliente@cliente.test";

struct NameCase {
    const char* what;
    std::string name;  // given as sender name and as the recipient's name
    std::string read;  // the display name a reader sees
};

// Built once on first call; the reference stays valid across the whole test loop.
const std::vector<NameCase>& nameCases() {
    static const std::vector<NameCase> cases = {
        {"quotes and accents", "Padaria \"P\xC3\xA3o Quente\" Ltda",
         "Padaria \"P\xC3\xA3o Quente\" Ltda"},
        {"quotes", "Padaria \"Sol\" Ltda", "Padaria \"Sol\" Ltda"},
        {"angle brackets", "ACME <Vendas>", "ACME <Vendas>"},
        {"an address in the name", "Ana <evil@outro.test>", "Ana <evil@outro.test>"},
        {"comma", "Silva, Ana", "Silva, Ana"},
        {"backslash", "C:\\Dados\\Financeiro", "C:\\Dados\\Financeiro"},
        {"accents", "Jos\xC3\xA9 da Concei\xC3\xA7\xC3\xA3o",
         "Jos\xC3\xA9 da Concei\xC3\xA7\xC3\xA3o"},
        {"long accented name",
         "Distribuidora de Alimentos e Bebidas S\xC3\xA3o Jo\xC3\xA3o do Rio Grande "
         "Com\xC3\xA9rcio "
         "e Representa\xC3\xA7\xC3\xB5\x65s Ltda",
         "Distribuidora de Alimentos e Bebidas S\xC3\xA3o Jo\xC3\xA3o do Rio Grande "
         "Com\xC3\xA9rcio "
         "e Representa\xC3\xA7\xC3\xB5\x65s Ltda"},
        {"long ASCII name with specials",
         "Departamento Financeiro (Cobranca), Unidade \"Centro\"; Sao Paulo: atendimento@loja",
         "Departamento Financeiro (Cobranca), Unidade \"Centro\"; Sao Paulo: atendimento@loja"},
        {"an encoded word look-alike", "=?UTF-8?Q?Falso?=", "=?UTF-8?Q?Falso?="},
        {"line break", "Loja\r\nBcc: x@outro.test", "LojaBcc: x@outro.test"},
    };
    return cases;
}

// Runs tests/mail/check_messages.py over the expectations; its report, empty when all is well.
std::string pythonReport(const fs::path& dir, const std::vector<std::string>& entries) {
    // The expectations file sits in the server's spool folder, so it is removed with the server's
    // messages.
    const fs::path json = dir / "expected.json";
    std::ofstream(json) << "{\"messages\": " << testsupport::jsonList(entries, false) << "}\n";
    // stderr is joined to stdout so a Python traceback lands in the report instead of being lost.
    const std::string command = "/usr/bin/python3 " LEMBRIX_SOURCE_DIR
                                "/tests/mail/check_messages.py " +
                                json.string() + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return "cannot start python3";
    }
    std::string report;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        report += buffer;
    }
    const int status = pclose(pipe.release());
    // A clean exit with status 0 gives an empty report; any other status, signals included,
    // returns what the script printed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : report;
}

TEST(DisplayNames, AreReadBackAsGivenAndNeverChangeAnAddress) {
    testsupport::CaptureServer::Settings settings;
    settings.user = kUser;
    settings.password = kPassword;
    // One server serves every case, so delivered messages pile up and are numbered in sending
    // order.
    testsupport::CaptureServer server(settings);

    std::vector<std::string> entries;
    // After the k-th case the server must hold k messages, and that case's files carry number k.
    int number = 0;
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.what);
        // A fresh Mailer per case keeps earlier recipients and reply-to names out of this message.
        Mailer mailer;
        testing::pinSeams(mailer.mimeMessage());
        mailer.setHost("127.0.0.1");
        mailer.setPort(server.port());
        mailer.setUsername(kUser);
        mailer.setPassword(kPassword);
        mailer.setAttempts(1);
        mailer.setReadingConfirmation(true);
        mailer.setFrom(kUser);
        mailer.setFromName(c.name);
        mailer.addAddress(kRecipient, c.name);
        mailer.addReplyTo(kUser, c.name);
        mailer.setSubject("Aviso");
        mailer.altBody() = {"Ol\xC3\xA1"};
        ASSERT_NO_THROW(mailer.send(false));
        ++number;
        // ASSERT stops the case at once: with a message missing, every later number would point at
        // another case's files.
        ASSERT_EQ(server.count(), number);
        EXPECT_EQ(server.envelope(number, "mail_from"), Lines{kUser});
        EXPECT_EQ(server.envelope(number, "rcpt"), Lines{kRecipient});

        // The sender entry serves both From and notification_to, since reading confirmation was
        // switched on for kUser.
        const std::string named =
            "{\"name\": " + jsonString(c.read) + ", \"address\": " + jsonString(kUser) + "}";
        const std::string to =
            "{\"name\": " + jsonString(c.read) + ", \"address\": " + jsonString(kRecipient) + "}";
        // Each entry names the stored message file and what Python must read from it: names,
        // addresses, subject, MIME structure and text.
        entries.push_back("{\"file\": " + jsonString(server.messageFile(number).string()) +
                          ", \"from\": " + named + ", \"to\": [" + to +
                          "], \"subject\": \"Aviso\", \"notification_to\": " + named +
                          ", \"structure\": [\"multipart/mixed\", \"text/plain\"]"
                          ", \"text\": [\"Ol\xC3\xA1\"], \"html\": null, \"attachments\": []}");
    }
    // All cases are checked in one Python run after the loop; message 1's parent folder is the
    // spool.
    EXPECT_EQ(pythonReport(server.messageFile(1).parent_path(), entries), "");
}

}  // namespace
}  // namespace lembrix::mail
