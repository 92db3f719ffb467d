// lembrix-dispatch as an operator's scheduler runs it: a settings file, password files, the
// real MariaDB and SMTP servers; its exit status, stdout and stderr.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/settings.h"
#include "app/testing/qtapp.h"
#include "e2e/services.h"
#include "support/files.h"
#include "support/silentlistener.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kStampPattern = "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.host = db_.host();
        settings_.porta = db_.port();
        settings_.banco = db_.name();
        settings_.usuarioBanco = db_.user();
        settings_.hostEmail = "127.0.0.1";
        settings_.portaEmail = "1";  // set to the server's port by the tests that send
        settings_.usuarioEmail = kSmtpUser;
        settings_.ssl = false;
        settings_.tls = false;
        settings_.assunto = "Aviso de vencimento";
        settings_.titulo = "AVISO";
        settings_.rodape = "Financeiro";
        writeFile(dbPassword(), db_.password() + "\n");
        writeFile(smtpPassword(), std::string(kSmtpPassword) + "\n");
    }

    [[nodiscard]] fs::path config() const { return dir_.path() / "ERP.INI"; }
    [[nodiscard]] fs::path dbPassword() const { return dir_.path() / "db.pw"; }
    [[nodiscard]] fs::path smtpPassword() const { return dir_.path() / "smtp.pw"; }

    static void writeFile(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

    void writeConfig() {
        app::SettingsFile(config()).save(settings_, app::PlainSmtpPassword::Keep);
    }

    // The usual options: the settings file, both password files, the reference date.
    [[nodiscard]] std::vector<std::string> usualArgs() const {
        return {"--config",
                config().string(),
                "--db-password-file",
                dbPassword().string(),
                "--smtp-password-file",
                smtpPassword().string(),
                "--date",
                db_.referenceDate().toString(Qt::ISODate).toStdString()};
    }

    [[nodiscard]] std::vector<std::string> command(const std::vector<std::string>& args,
                                                   const std::string& tag,
                                                   const std::string& caFile = {}) const {
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "out=$1 err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"",
                                         "sh",
                                         (dir_.path() / (tag + ".out")).string(),
                                         (dir_.path() / (tag + ".err")).string(),
                                         "/usr/bin/env",
                                         "LC_ALL=",
                                         "LANG=pt_BR.UTF-8"};
        if (!caFile.empty()) {
            argv.push_back("SSL_CERT_FILE=" + caFile);
        }
        argv.push_back(LEMBRIX_DISPATCH_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    [[nodiscard]] Outcome collect(int status, const std::string& tag) const {
        return {status, testsupport::readFileBytes(dir_.path() / (tag + ".out")),
                testsupport::readFileBytes(dir_.path() / (tag + ".err"))};
    }

    Outcome dispatch(const std::vector<std::string>& args, const std::string& caFile = {}) {
        const std::string tag = "run" + std::to_string(++runs_);
        std::string output;
        const int status = testsupport::ChildProcess::run(command(args, tag, caFile), &output);
        return collect(status, tag);
    }

    void threeReceivables() {
        db_.parametros("Distribuidora Ação", 7);
        db_.customer(1, "Ana Souza", "ana@cliente.test");
        db_.customer(2, "Bruno Lima", "bruno@cliente.test");
        db_.customer(3, "Carla Dias", "carla@cliente.test");
        db_.receivable(101, 1, 0, 1234.5);
        db_.receivable(102, 2, 1, 20.0);
        db_.receivable(103, 3, 3, 30.0);
    }

    ErpTestDatabase db_;
    app::test::TempDir dir_;
    app::Settings settings_;
    int runs_ = 0;
};

TEST_F(DispatchTest, FailedReminderExitsOneAndTheNextRunSendsTheRest) {
    threeReceivables();
    {
        testsupport::CaptureServer smtp = startSmtp({"bruno@cliente.test"});
        settings_.portaEmail = smtp.port();
        writeConfig();
        const Outcome first = dispatch(usualArgs());
        EXPECT_EQ(first.status, 1) << first.err;
        const auto out = lines(first.out);
        ASSERT_GE(out.size(), 2u) << first.out;  // the SMTP error may span several lines
        EXPECT_THAT(out[0], MatchesRegex(std::string(kStampPattern) +
                                         " - Enviado: Ana Souza \\[ana@cliente.test\\]"));
        EXPECT_THAT(out[1],
                    MatchesRegex(std::string(kStampPattern) +
                                 " - ERRO: Bruno Lima \\[bruno@cliente.test\\] Erro ao disparar "
                                 "email\\. Erro: .*"));
        EXPECT_THAT(first.err, StartsWith("Erro ao disparar email de aviso: Erro ao disparar "
                                          "email. Erro: "));
        EXPECT_THAT(first.err, HasSubstr("550"));
        EXPECT_THAT(first.out, ::testing::Not(HasSubstr("Carla")));
        EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("ana@cliente.test"));
    }
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();
    const Outcome second = dispatch(usualArgs());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(lines(second.out).size(), 2u) << second.out;
    EXPECT_THAT(second.err, IsEmpty());
    EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("bruno@cliente.test", "carla@cliente.test"));
    for (int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), db_.today()) << codigo;
    }
}

struct StatusCase {
    const char* name;
    std::function<void(app::Settings&, ErpTestDatabase&)> change;
    std::vector<std::string> extraArgs;
    int status;
    bool errorText;  // something on stderr
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class DispatchStatusTest : public DispatchTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DispatchStatusTest, ExitStatusAndOutput) {
    threeReceivables();
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    GetParam().change(settings_, db_);
    writeConfig();
    std::vector<std::string> args = usualArgs();
    args.insert(args.end(), GetParam().extraArgs.begin(), GetParam().extraArgs.end());

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    EXPECT_EQ(!result.err.empty(), GetParam().errorText) << result.err;
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_EQ(smtp.count(), 0);
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

const auto noChange = [](app::Settings&, ErpTestDatabase&) {};

// The next Sunday on or after the reference date, as --date takes it.
std::string nextSunday(const ErpTestDatabase& db) {
    QDate d = db.referenceDate();
    while (d.dayOfWeek() != Qt::Sunday) {
        d = d.addDays(1);
    }
    return d.toString(Qt::ISODate).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchStatusTest,
    ::testing::Values(
        StatusCase{"EmptyHost", [](auto& s, auto&) { s.host.clear(); }, {}, 2, true},
        StatusCase{"EmptyDatabase", [](auto& s, auto&) { s.banco.clear(); }, {}, 2, true},
        StatusCase{"EmptySmtpUser", [](auto& s, auto&) { s.usuarioEmail.clear(); }, {}, 2, true},
        StatusCase{"UnreachableDatabase",
                   [](auto& s, auto&) {
                       s.host = "127.0.0.2";
                       s.porta = "1";
                   },
                   {},
                   2,
                   true},
        StatusCase{
            "UnknownDatabaseUser", [](auto& s, auto&) { s.usuarioBanco = "nobody"; }, {}, 2, true},
        StatusCase{
            "QueryError", [](auto&, auto& db) { db.exec("drop table cliente"); }, {}, 2, true},
        StatusCase{"UnknownOption", noChange, {"--now"}, 2, true},
        StatusCase{"BadDate", noChange, {"--date", "2026-02-30"}, 2, true},
        StatusCase{"DryRunWithoutOutput", noChange, {"--dry-run"}, 2, true},
        StatusCase{"MissingSettingsFile", noChange, {"--config", "/nonexistent/ERP.INI"}, 2, true},
        StatusCase{
            "MissingPasswordFile", noChange, {"--db-password-file", "/nonexistent/pw"}, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A settings file that is there but cannot be read, and a database server that never answers:
// each ends the dispatch with status 2 and a message that says why, never a hang.
TEST_F(DispatchTest, UnreadableSettingsAndSilentDatabaseExitTwoWithTheReason) {
    threeReceivables();
    fs::create_directory(dir_.path() / "pasta.ini");
    auto args = usualArgs();
    args[1] = (dir_.path() / "pasta.ini").string();
    const Outcome unreadable = dispatch(args);
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_THAT(unreadable.err,
                HasSubstr("Não foi possível ler o arquivo de configuração " + args[1] + ": "));

    testsupport::SilentListener silent;
    settings_.host = "127.0.0.1";
    settings_.porta = std::to_string(silent.port());
    writeConfig();
    const Outcome hung = dispatch(usualArgs());
    EXPECT_EQ(hung.status, 2);
    EXPECT_THAT(hung.err, StartsWith("lembrix-dispatch: cannot connect to the database: "));
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// Without password files and without a credential store, the notice that says so is a log line
// stamped like every other.
TEST_F(DispatchTest, CredentialStoreNoticeIsStamped) {
    writeConfig();
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lembrix-bus", 1);
    unsetenv("DISPLAY");
    const Outcome result = dispatch({"--config", config().string(), "--date",
                                     db_.referenceDate().toString(Qt::ISODate).toStdString()});
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto out = lines(result.out);
    ASSERT_FALSE(out.empty()) << result.err;
    EXPECT_THAT(out[0], MatchesRegex(std::string(kStampPattern) +
                                     " - Cofre de senhas indisponível.*somente nesta sessão.*"));
}

TEST_F(DispatchTest, SundayAndNothingDueExitZeroSilently) {
    db_.parametros("Distribuidora Ação", 7);
    db_.customer(1, "Ana Souza", "ana@cliente.test");
    db_.receivable(101, 1, 5, 10.0);
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();

    const Outcome nothingDue = dispatch(usualArgs());
    auto args = usualArgs();
    args.insert(args.end(), {"--date", nextSunday(db_)});
    db_.receivable(102, 1, 1, 10.0);
    const Outcome sunday = dispatch(args);

    for (const Outcome& o : {nothingDue, sunday}) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_THAT(o.out, IsEmpty());
        EXPECT_THAT(o.err, IsEmpty());
    }
    EXPECT_EQ(smtp.count(), 0);
}

TEST_F(DispatchTest, RefusedMarkingExitsOneAfterTheSend) {
    threeReceivables();
    const auto [user, password] = db_.readOnlyUser();
    settings_.usuarioBanco = user;
    writeFile(dbPassword(), password + "\n");
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();

    const Outcome result = dispatch(usualArgs());

    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(lines(result.out),
                ElementsAre(MatchesRegex(std::string(kStampPattern) +
                                         " - ERRO: Ana Souza \\[ana@cliente.test\\] .*UPDATE "
                                         "command denied.*")));
    EXPECT_THAT(result.err, StartsWith("Erro ao disparar email de aviso: "));
    EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("ana@cliente.test"));
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// TLS from the first byte, the server's certificate verified against the office's own CA named
// by SSL_CERT_FILE; without it the same server is refused.
TEST_F(DispatchTest, ImplicitTlsVerifiedAgainstTheOfficesCa) {
    threeReceivables();
    testsupport::TestCa ca;
    testsupport::CaptureServer smtp = startSmtp({}, &ca.localhost());
    settings_.portaEmail = smtp.port();
    settings_.ssl = true;
    writeConfig();

    const Outcome untrusted = dispatch(usualArgs());
    EXPECT_EQ(untrusted.status, 1) << untrusted.out;
    EXPECT_EQ(smtp.count(), 0);

    const Outcome trusted = dispatch(usualArgs(), ca.caFile());
    EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    EXPECT_THAT(deliveredRecipients(smtp),
                ElementsAre("ana@cliente.test", "bruno@cliente.test", "carla@cliente.test"));
}

TEST_F(DispatchTest, HelpExitsZero) {
    const Outcome help = dispatch({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--dry-run"));
}

TEST_F(DispatchTest, DryRunWritesOneMessagePerReceivableAndSendsAndMarksNothing) {
    threeReceivables();
    writeConfig();  // the SMTP port is closed: a send would fail
    const fs::path output = dir_.path() / "out";
    auto args = usualArgs();
    args.insert(args.end(), {"--dry-run", "--output", output.string()});

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out).size(), 3u) << result.out;
    EXPECT_THAT(result.out, HasSubstr("Gravado: Ana Souza [ana@cliente.test]"));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(output)) {
        files.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(files, UnorderedElementsAre("0001-101.eml", "0002-102.eml", "0003-103.eml"));
    const ReadMessage first = readMessage(output / "0001-101.eml");
    EXPECT_THAT(first.to, ElementsAre("ana@cliente.test"));
    EXPECT_EQ(first.subject, "Aviso de vencimento");
    EXPECT_EQ(first.fromName, "Distribuidora Ação");
    ASSERT_EQ(first.bodyLines.size(), 18u);
    // The system's regional settings (pt_BR here) format the amount.
    EXPECT_THAT(first.bodyLines[12], HasSubstr("Valor:  R$ 1.234,50"));
    for (int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), std::nullopt) << codigo;
    }
}

TEST_F(DispatchTest, TwoDispatchesAtOnceDeliverEachReminderOnce) {
    db_.parametros("Distribuidora Ação", 7);
    std::vector<std::string> expected;
    for (int i = 1; i <= 6; ++i) {
        const std::string email = "cliente" + std::to_string(i) + "@cliente.test";
        db_.customer(i, "Cliente " + std::to_string(i), email);
        db_.receivable(100 + i, i, i % 4, 10.0 * i);
        expected.push_back(email);
    }
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();

    testsupport::ChildProcess a(command(usualArgs(), "a"));
    testsupport::ChildProcess b(command(usualArgs(), "b"));
    const Outcome ra = collect(a.wait(), "a");
    const Outcome rb = collect(b.wait(), "b");

    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    std::vector<std::string> delivered = deliveredRecipients(smtp);
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, expected);
    const auto sent = [](const Outcome& o) {
        int n = 0;
        for (const auto& line : lines(o.out)) {
            n += line.find(" - Enviado: ") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(sent(ra) + sent(rb), 6) << ra.out << rb.out;
}

}  // namespace
}  // namespace lembrix::e2e
