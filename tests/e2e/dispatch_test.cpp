// lembrix-dispatch as an operator's scheduler runs it: a settings file, password files, the
// real MariaDB and SMTP servers; its exit status, stdout and stderr.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "config/settings.h"
#include "e2e/runoutput.h"
#include "e2e/services.h"
#include "support/files.h"
#include "support/silentlistener.h"
#include "testing/qtapp.h"

// Runs the built lembrix-dispatch binary as a child process against a test MariaDB database and
// capture SMTP servers. It checks the exit status, stdout, stderr and which receivables the
// database marks as reminded. DispatchTest fills Settings from the database in SetUp and writes
// both password files. Each test then changes settings_, saves them with writeConfig and calls
// dispatch, which builds the command line with command and reads the run's output files back with
// collect. The SMTP port starts as 1, so a test that sends must point it at its capture server
// before writeConfig. Parameterised suites cover runs that fail to start and the test e-mail in
// each TLS mode.
LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Each test gets a new fixture: a database handle, a temporary directory, settings and a run
// counter. runs_ numbers the runs so that two runs in one test write different output files.
class DispatchTest : public ::testing::Test {
  protected:
    // SSL and STARTTLS are off. Both password files end with a newline, and the runs that log in
    // expect the program to take the password without it.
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

    // All three paths lie in the test's temporary directory, so tests share no settings or
    // password files.
    [[nodiscard]] fs::path config() const { return dir_.path() / "ERP.INI"; }
    [[nodiscard]] fs::path dbPassword() const { return dir_.path() / "db.pw"; }
    [[nodiscard]] fs::path smtpPassword() const { return dir_.path() / "smtp.pw"; }

    // Readable by the owner only, as a password file must be.
    static void writeFile(const fs::path& path, const std::string& content) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the permissions change.
        std::ofstream(path, std::ios::binary) << content;
        // The default replace option leaves exactly owner read and write, whatever mode the umask
        // gave the new file.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }

    void writeConfig() {
        // Rewrites the whole settings file from settings_. A change made after this call reaches
        // the next run only after writeConfig runs again.
        config::SettingsFile(config()).save(settings_, config::PlainSmtpPassword::Keep);
    }

    // The usual options: the settings file, both password files, the reference date.
    [[nodiscard]] std::vector<std::string> usualArgs() const {
        // The reference date is given with --date, so a run does not depend on the day the tests
        // run. --config comes first, and the copied-install test relies on that to drop it with
        // its value.
        return {"--config",
                config().string(),
                "--db-password-file",
                dbPassword().string(),
                "--smtp-password-file",
                smtpPassword().string(),
                "--date",
                db_.referenceDate().toString(Qt::ISODate).toStdString()};
    }

    // Wraps the program in /bin/sh. The script takes the two file names as $1 and $2, shifts them
    // off and execs the rest with stdout in tag.out and stderr in tag.err. env then clears LC_ALL
    // and LANGUAGE and sets LANG to lang_, so LANG alone picks the program's language.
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
                                         "LANGUAGE=",
                                         "LANG=" + lang_};
        // SSL_CERT_FILE is added only when a CA file is given;
        // ImplicitTlsVerifiedAgainstTheOfficesCa expects a run without it to refuse the test
        // server.
        if (!caFile.empty()) {
            argv.push_back("SSL_CERT_FILE=" + caFile);
        }
        // The program and its options come after env's assignments, so env runs the program with
        // that environment.
        argv.push_back(LEMBRIX_DISPATCH_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Reads back the two files the shell redirected into; status is what ChildProcess returned for
    // the run.
    [[nodiscard]] Outcome collect(int status, const std::string& tag) const {
        return {status, testsupport::readFileBytes(dir_.path() / (tag + ".out")),
                testsupport::readFileBytes(dir_.path() / (tag + ".err"))};
    }

    // runs_ is incremented before use, so the first run writes run1.out and run1.err. The output
    // string ChildProcess fills is not read here, because the shell already sent both streams to
    // files.
    Outcome dispatch(const std::vector<std::string>& args, const std::string& caFile = {}) {
        const std::string tag = "run" + std::to_string(++runs_);
        std::string output;
        const int status = testsupport::ChildProcess::run(command(args, tag, caFile), &output);
        return collect(status, tag);
    }

    // Three customers with one receivable each, codes 101, 102 and 103. The tests that check order
    // expect Ana, then Bruno, then Carla. Ana's 1234.5 is the amount the dry-run test reads back
    // in Brazilian format.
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
    testbed::TempDir dir_;
    config::Settings settings_;
    int runs_ = 0;
    // The locale of the runs: Brazilian, as the timer's unit sets it.
    std::string lang_ = "pt_BR.UTF-8";
};

// The first run stops at Bruno's refusal and never reaches Carla. The second run, against a server
// that takes every address, sends only Bruno and Carla, because Ana's receivable was marked by the
// first run. In the end all three are marked today.
TEST_F(DispatchTest, FailedReminderExitsOneAndTheNextRunSendsTheRest) {
    threeReceivables();
    {
        // startSmtp is given Bruno's address, and the assertions below expect his send to fail
        // with a 550 reply while Ana's is delivered.
        testsupport::CaptureServer smtp = startSmtp({"bruno@cliente.test"});
        settings_.portaEmail = smtp.port();
        writeConfig();
        const Outcome first = dispatch(usualArgs());
        EXPECT_EQ(first.status, 1) << first.err;
        const auto out = lines(first.out);
        ASSERT_GE(out.size(), 3u) << first.out;  // the SMTP error may span several lines
        EXPECT_EQ(out[0], "Configurações lidas de " + config().string());
        EXPECT_THAT(out[1], MatchesRegex(std::string(kStampPattern) +
                                         " - Enviado: Ana Souza \\[ana@cliente.test\\]"));
        EXPECT_THAT(out[2],
                    MatchesRegex(std::string(kStampPattern) +
                                 " - ERRO: Bruno Lima \\[bruno@cliente.test\\] Erro ao disparar "
                                 "email\\. Erro: .*"));
        EXPECT_THAT(first.err, StartsWith("Erro ao disparar email de aviso: Erro ao disparar "
                                          "email. Erro: "));
        EXPECT_THAT(first.err, HasSubstr("550"));
        EXPECT_THAT(first.out, ::testing::Not(HasSubstr("Carla")));
        // summary's three counts follow the Resumo line's order (sent, failed, left unprocessed):
        // here Ana, Bruno and Carla, one each.
        EXPECT_THAT(out.back(), MatchesRegex(summary(1, 1, 1)));
        EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("ana@cliente.test"));
    }
    // The first capture server was destroyed at the end of the block above. The new one has its
    // own port, hence the second writeConfig.
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();
    const Outcome second = dispatch(usualArgs());
    EXPECT_EQ(second.status, 0) << second.err;
    // Four lines: the settings line, two sends and the summary.
    EXPECT_EQ(lines(second.out).size(), 4u) << second.out;
    EXPECT_THAT(lines(second.out).back(), MatchesRegex(summary(2, 0, 0)));
    EXPECT_THAT(second.err, IsEmpty());
    EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("bruno@cliente.test", "carla@cliente.test"));
    for (int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), db_.today()) << codigo;
    }
}

// A run that must end before any send. change edits the settings or the database before
// writeConfig, extraArgs follow the usual options, and status is the expected exit code.
struct StatusCase {
    const char* name;
    std::function<void(config::Settings&, ErpTestDatabase&)> change;
    std::vector<std::string> extraArgs;
    int status;
    bool errorText;  // something on stderr
};

// gtest prints a parameter through this overload, so a failure shows the case's name instead of
// the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class DispatchStatusTest : public DispatchTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DispatchStatusTest, ExitStatusAndOutput) {
    threeReceivables();
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    // The change runs after the SMTP port is set, so a case such as UnreachableMailServer can set
    // it back to 1.
    GetParam().change(settings_, db_);
    writeConfig();
    std::vector<std::string> args = usualArgs();
    // The extra options come after the usual ones. MissingSettingsFile and MissingPasswordFile
    // expect status 2, so the later of two repeated options must be the one that counts.
    args.insert(args.end(), GetParam().extraArgs.begin(), GetParam().extraArgs.end());

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    EXPECT_EQ(!result.err.empty(), GetParam().errorText) << result.err;
    // However the run ends, nothing may be sent, delivered or marked.
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr(" - Enviado")));
    EXPECT_EQ(smtp.count(), 0);
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// The change for cases that differ only in their options.
const auto noChange = [](config::Settings&, ErpTestDatabase&) {};

// The next Sunday on or after the reference date, as --date takes it.
std::string nextSunday(const ErpTestDatabase& db) {
    // dayOfWeek numbers Sunday 7, so the loop adds at most six days and returns the reference date
    // itself when it is a Sunday.
    QDate d = db.referenceDate();
    while (d.dayOfWeek() != Qt::Sunday) {
        d = d.addDays(1);
    }
    return d.toString(Qt::ISODate).toStdString();
}

// Status 2 covers empty settings, a query error, bad options and files that cannot be read. Status
// 69 covers a database or mail server that cannot be used. Every case expects text on stderr.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchStatusTest,
    ::testing::Values(
        StatusCase{"EmptyHost", [](auto& s, auto&) { s.host.clear(); }, {}, 2, true},
        StatusCase{"EmptyDatabase", [](auto& s, auto&) { s.banco.clear(); }, {}, 2, true},
        StatusCase{"EmptySmtpUser", [](auto& s, auto&) { s.usuarioEmail.clear(); }, {}, 2, true},
        // A server that cannot be used: EX_UNAVAILABLE.
        StatusCase{"UnreachableDatabase",
                   [](auto& s, auto&) {
                       // A loopback address at port 1, where these tests expect no database to
                       // answer.
                       s.host = "127.0.0.2";
                       s.porta = "1";
                   },
                   {},
                   69,
                   true},
        StatusCase{
            "UnknownDatabaseUser", [](auto& s, auto&) { s.usuarioBanco = "nobody"; }, {}, 69, true},
        StatusCase{
            "UnreachableMailServer", [](auto& s, auto&) { s.portaEmail = "1"; }, {}, 69, true},
        StatusCase{"MailLoginRefused",
                   [](auto& s, auto&) { s.usuarioEmail = "outro@x.test"; },
                   {},
                   69,
                   true},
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
TEST_F(DispatchTest, UnreadableSettingsAndSilentDatabaseExitWithTheReason) {
    threeReceivables();
    // A directory named like a settings file: it exists, so the run gets past the existence check
    // and fails on the read.
    fs::create_directory(dir_.path() / "pasta.ini");
    auto args = usualArgs();
    // args[1] is the value that follows --config in usualArgs.
    args[1] = (dir_.path() / "pasta.ini").string();
    const Outcome unreadable = dispatch(args);
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_THAT(unreadable.err,
                HasSubstr("Não foi possível ler o arquivo de configuração " + args[1] + ": "));

    // The database port points at a listener that never answers. The run must end with 69 and the
    // connection message instead of waiting for ever.
    testsupport::SilentListener silent;
    settings_.host = "127.0.0.1";
    settings_.porta = std::to_string(silent.port());
    writeConfig();
    const Outcome hung = dispatch(usualArgs());
    EXPECT_EQ(hung.status, 69);
    EXPECT_THAT(hung.err,
                StartsWith("lembrix-dispatch: não foi possível conectar ao banco de dados: "));
    // The failed connection marks nothing.
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// A run that cannot start says why once on stderr, in one line, and the log says it once too.
TEST_F(DispatchTest, EachFailureToStartIsPrintedOnce) {
    // Each case expects exactly one stderr line. EmptyHost fails before the log begins, so stdout
    // must stay empty. UnreachableDatabase is logged once, and its log line must carry the same
    // driver text that follows the stderr prefix.
    threeReceivables();
    struct Case {
        const char* name;
        std::function<void(config::Settings&)> change;
        std::string err;  // the whole of stderr, or its start when it ends with the driver's text
        const char* logged;
    };
    const Case cases[] = {
        {"EmptyHost", [](config::Settings& s) { s.host.clear(); },
         "lembrix-dispatch: host está vazio em " + config().string() + "\n", nullptr},
        {"UnreachableDatabase",
         [](config::Settings& s) {
             s.host = "127.0.0.1";
             s.porta = "1";
         },
         "lembrix-dispatch: não foi possível conectar ao banco de dados: ",
         " - Não foi possível conectar ao banco de dados: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // settings_ is saved and restored around each case, so the second case starts from SetUp's
        // settings, not from the first case's change.
        config::Settings saved = settings_;
        c.change(settings_);
        writeConfig();
        const Outcome result = dispatch(usualArgs());
        settings_ = saved;
        // Exactly one line on stderr, so the reason is never printed twice.
        ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
        EXPECT_THAT(result.err, StartsWith(c.err));
        if (c.logged == nullptr) {
            EXPECT_THAT(result.out, IsEmpty());
            continue;
        }
        const auto out = lines(result.out);
        EXPECT_EQ(std::count_if(out.begin(), out.end(),
                                [&c](const std::string& line) {
                                    return line.find(c.logged) != std::string::npos;
                                }),
                  1)
            << result.out;
        // The driver's text is the same on both.
        const std::string detail = result.err.substr(c.err.size());
        // detail is the rest of stderr after the expected prefix; the log line must contain logged
        // followed by that same text.
        EXPECT_THAT(result.out, HasSubstr(c.logged + detail)) << result.out;
    }
}

// Without password files and without a credential store, the notice that says so is a log line
// stamped like every other.
TEST_F(DispatchTest, CredentialStoreNoticeIsStamped) {
    // No password-file options are passed. The bus address points at a socket that does not exist
    // and DISPLAY is removed, and the child inherits both through env, so no credential store can
    // be reached.
    writeConfig();
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lembrix-bus", 1);
    unsetenv("DISPLAY");
    const Outcome result = dispatch({"--config", config().string(), "--date",
                                     db_.referenceDate().toString(Qt::ISODate).toStdString()});
    // The bus address is unset once the run is over.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto out = lines(result.out);
    ASSERT_GE(out.size(), 2u) << result.err;
    // out[1] is the first line after the settings line, and it must carry the usual stamp.
    EXPECT_THAT(out[1], MatchesRegex(std::string(kStampPattern) +
                                     " - Cofre de senhas indisponível.*somente nesta sessão.*"));
}

TEST_F(DispatchTest, SundayAndNothingDueExitZeroAndSaySo) {
    db_.parametros("Distribuidora Ação", 7);
    db_.customer(1, "Ana Souza", "ana@cliente.test");
    // Only receivable 101 exists for the first run, which must log that nothing is due.
    db_.receivable(101, 1, 5, 10.0);
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();

    const Outcome nothingDue = dispatch(usualArgs());
    auto args = usualArgs();
    // A second --date after the usual one moves the run to the next Sunday.
    args.insert(args.end(), {"--date", nextSunday(db_)});
    // Receivable 102 is added between the two runs; the Sunday run still sends nothing, and
    // smtp.count stays 0 after both.
    db_.receivable(102, 1, 1, 10.0);
    const Outcome sunday = dispatch(args);

    for (const Outcome& o : {nothingDue, sunday}) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_THAT(o.err, IsEmpty());
    }
    EXPECT_THAT(lines(nothingDue.out), ElementsAre(StartsWith("Configurações lidas de "),
                                                   MatchesRegex(std::string(kStampPattern) +
                                                                " - Nenhum aviso a disparar: .*"),
                                                   MatchesRegex(summary(0, 0, 0))));
    EXPECT_THAT(lines(sunday.out),
                ElementsAre(StartsWith("Configurações lidas de "),
                            MatchesRegex(std::string(kStampPattern) + " - Domingo: nenhum aviso é "
                                                                      "disparado\\."),
                            MatchesRegex(summary(0, 0, 0))));
    EXPECT_EQ(smtp.count(), 0);
}

// A marking the database refuses is the database's failure, as a lost connection would be.
TEST_F(DispatchTest, RefusedMarkingExitsWithTheDatabaseStatusAfterTheSend) {
    threeReceivables();
    // A database user that can read the receivables; the expected UPDATE denial shows it cannot
    // mark them.
    const auto [user, password] = db_.readOnlyUser();
    settings_.usuarioBanco = user;
    writeFile(dbPassword(), password + "\n");
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();

    const Outcome result = dispatch(usualArgs());

    // Status 2 even though Ana's e-mail was delivered. The denied UPDATE stops the run, leaving
    // Bruno and Carla unprocessed: summary(0, 1, 2).
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(lines(result.out),
                ElementsAre("Configurações lidas de " + config().string(),
                            MatchesRegex(std::string(kStampPattern) +
                                         " - ERRO: Ana Souza \\[ana@cliente.test\\] .*UPDATE "
                                         "command denied.*"),
                            MatchesRegex(summary(0, 1, 2))));
    EXPECT_THAT(result.err, StartsWith("Erro ao disparar email de aviso: "));
    EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("ana@cliente.test"));
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// TLS from the first byte, the server's certificate verified against the office's own CA named
// by SSL_CERT_FILE; without it the same server is refused.
TEST_F(DispatchTest, ImplicitTlsVerifiedAgainstTheOfficesCa) {
    threeReceivables();
    testsupport::TestCa ca;
    // The capture server presents the localhost certificate issued by the test CA.
    testsupport::CaptureServer smtp = startSmtp({}, &ca.localhost());
    settings_.portaEmail = smtp.port();
    settings_.ssl = true;
    writeConfig();

    // Without SSL_CERT_FILE the certificate does not verify: status 69 and no message taken.
    const Outcome untrusted = dispatch(usualArgs());
    EXPECT_EQ(untrusted.status, 69) << untrusted.out;
    EXPECT_EQ(smtp.count(), 0);

    // The same run with the CA file delivers all three in order.
    const Outcome trusted = dispatch(usualArgs(), ca.caFile());
    EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    EXPECT_THAT(deliveredRecipients(smtp),
                ElementsAre("ana@cliente.test", "bruno@cliente.test", "carla@cliente.test"));
}

TEST_F(DispatchTest, HelpExitsZeroAndTellsCronWhatItNeeds) {
    // Under C the help is in English, the language of every substring below.
    lang_ = "C";
    const Outcome help = dispatch({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"--dry-run", "--keep-going", "--test-email [ADDRESS]", "without a desktop session",
          "credential store is not", "both --db-password-file and --smtp-password-file",
          "REDIRECIONAR", "MAXPORMINUTO", "UMACONEXAO", "PIPELINING", "AGRUPAR", "--oauth-login",
          "--oauth-logout", "--oauth-token-file FILE", "--oauth-client-secret-file FILE",
          // what monitoring needs to tell the endings apart
          "Exit status:", "  69  the mail server or the database could not be used",
          "  75  temporary", " 130  stopped by SIGINT; 143 stopped by SIGTERM"}) {
        EXPECT_THAT(help.out, HasSubstr(text));
    }
}

// --help of both programs in Portuguese under a Portuguese locale, in English under C, each
// naming its settings file.
TEST_F(DispatchTest, HelpSpeaksTheLocalesLanguage) {
    // Each program runs directly under env and its output is read from ChildProcess, not from
    // files, so both binaries can be checked without the shell wrapper.
    struct Case {
        const char* lang;
        const char* program;
        std::vector<std::string> says;
    };
    const std::string settingsLine = "Arquivo de configurações desta execução: ";
    for (const Case& c : {
             Case{"pt_BR.UTF-8",
                  LEMBRIX_DISPATCH_PATH,
                  {"Uso: lembrix-dispatch [OPÇÃO]...\n", "  --dry-run                  monta",
                   "Código de saída:", " 130  encerrado por SIGINT; 143 encerrado por SIGTERM",
                   "\nArquivo de configurações desta execução: "}},
             Case{"C",
                  LEMBRIX_DISPATCH_PATH,
                  {"Usage: lembrix-dispatch [OPTION]...\n",
                   "Exit status:", "\nSettings file of this run: "}},
             Case{"pt_BR.UTF-8",
                  LEMBRIX_WINDOW_PATH,
                  {"Uso: lembrix [--help | --version]\n", "as senhas ficam no cofre de senhas",
                   "\nSeu arquivo de configurações aqui: "}},
             Case{"C",
                  LEMBRIX_WINDOW_PATH,
                  {"Usage: lembrix [--help | --version]\n", "\nSettings file for you here: "}},
         }) {
        SCOPED_TRACE(std::string(c.program) + " " + c.lang);
        std::string output;
        const int status = testsupport::ChildProcess::run(
            {"/usr/bin/env", "LC_ALL=", "LANGUAGE=", std::string("LANG=") + c.lang, c.program,
             "--help"},
            &output);
        EXPECT_EQ(status, 0);
        for (const std::string& text : c.says) {
            EXPECT_THAT(output, HasSubstr(text));
        }
    }
    // An option error, in English under C.
    lang_ = "C";
    // lang_ was set to C just above, so the refusal comes in English.
    const Outcome wrong = dispatch({"--now"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_THAT(wrong.err, HasSubstr("lembrix-dispatch: unknown option --now (see --help)\n"));
}

// The program's own messages are Portuguese, like its log lines.
TEST_F(DispatchTest, OwnMessagesArePortuguese) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // lang_ keeps SetUp's pt_BR, so every message must be Portuguese. The settings file is written
    // so that the last case gets as far as reading the password file.
    writeConfig();
    for (const auto& [args, message] :
         {Case{{"--now"}, "opção desconhecida --now"},
          Case{{"--config"}, "a opção --config precisa de um valor"},
          Case{{"--date", "07/03/2026"}, "--date espera AAAA-MM-DD"},
          Case{{"--config", "/nonexistent/ERP.INI"}, "arquivo de configuração inexistente"},
          Case{{"--config", config().string(), "--db-password-file", "/nonexistent/pw"},
               "não foi possível ler o arquivo de senha"}}) {
        const Outcome result = dispatch(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr(message));
    }
}

// A failure of one reminder is logged and the run goes on; the exit status still tells.
TEST_F(DispatchTest, KeepGoingSendsPastARefusedRecipientAndExitsOne) {
    threeReceivables();
    testsupport::CaptureServer smtp = startSmtp({"bruno@cliente.test"});
    settings_.portaEmail = smtp.port();
    writeConfig();
    auto args = usualArgs();
    // With --keep-going, Bruno's refusal is logged and the run goes on to Carla.
    args.push_back("--keep-going");

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("ana@cliente.test", "carla@cliente.test"));
    EXPECT_EQ(db_.remindedOn(101), db_.today());
    // Only the refused receivable stays unmarked, so a later run sends just that one.
    EXPECT_EQ(db_.remindedOn(102), std::nullopt);
    EXPECT_EQ(db_.remindedOn(103), db_.today());
    const auto out = lines(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_THAT(result.out, HasSubstr(" - ERRO: Bruno Lima [bruno@cliente.test] "));
    EXPECT_THAT(result.out, HasSubstr(" - Enviado: Carla Dias [carla@cliente.test]"));
    EXPECT_THAT(out.back(), MatchesRegex(summary(2, 1, 0)));
    // stderr lists only the customers left unsent, one per line after the heading.
    EXPECT_EQ(result.err,
              "Os avisos destes clientes não foram enviados:\nBruno Lima [bruno@cliente.test]\n");
}

TEST_F(DispatchTest, KeepGoingStillStopsAtALoginFailure) {
    threeReceivables();
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();
    // The SMTP password file is rewritten with a wrong password after SetUp. A refused login is
    // not a single reminder's failure, so --keep-going still stops with 69 and nothing sent.
    writeFile(smtpPassword(), "wrong\n");
    auto args = usualArgs();
    args.push_back("--keep-going");

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, 69);
    EXPECT_EQ(smtp.count(), 0);
    // One failure line (the server's reply may follow on lines of its own), then the summary.
    const auto out = lines(result.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_THAT(out[1], MatchesRegex(std::string(kStampPattern) +
                                     " - ERRO: Ana Souza \\[ana@cliente.test\\] .*"));
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& line) {
                                return line.find(" - ERRO: ") != std::string::npos;
                            }),
              1);
    // Ana counts as the one failure, with Bruno and Carla left: summary(0, 1, 2).
    EXPECT_THAT(out.back(), MatchesRegex(summary(0, 1, 2)));
    EXPECT_THAT(result.err, HasSubstr("Authentication"));
    for (int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), std::nullopt) << codigo;
    }
}

TEST_F(DispatchTest, RedirectSendsEveryReminderToOneAddressAndMarksNothing) {
    threeReceivables();
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    // Each reminder goes to this address instead of the customer's.
    settings_.redirecionar = "teste@escritorio.test";
    writeConfig();

    const Outcome result = dispatch(usualArgs());

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(
        deliveredRecipients(smtp),
        ElementsAre("teste@escritorio.test", "teste@escritorio.test", "teste@escritorio.test"));
    const auto out = lines(result.out);
    // Five lines: the settings line, three redirected sends and the summary.
    ASSERT_EQ(out.size(), 5u) << result.out;
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_THAT(out[i], HasSubstr(" - Enviado (redirecionado para teste@escritorio.test): "));
    }
    // A redirected run marks nothing, so the real run can still send every reminder.
    for (int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), std::nullopt) << codigo;
    }
}

// The test e-mail in each TLS mode: one sample message with the "[TESTE] " subject, the SMTP
// dialogue without a secret, and the database never reached (its host here is unreachable).
struct TestEmailCase {
    const char* name;
    const char* mode;  // the server's
    bool ssl;
    bool tls;
    const char* address;  // given on the command line; empty for the default
};

void PrintTo(const TestEmailCase& c, std::ostream* os) {
    *os << c.name;
}

class DispatchTestEmailTest : public DispatchTest,
                              public ::testing::WithParamInterface<TestEmailCase> {};

TEST_P(DispatchTestEmailTest, SendsOneSampleAndShowsTheDialogueMasked) {
    threeReceivables();
    testsupport::TestCa ca;
    testsupport::CaptureServer::Settings server;
    server.mode = GetParam().mode;
    server.user = kSmtpUser;
    server.password = kSmtpPassword;
    server.identity = &ca.localhost();
    testsupport::CaptureServer smtp(server);
    settings_.portaEmail = smtp.port();
    settings_.ssl = GetParam().ssl;
    settings_.tls = GetParam().tls;
    settings_.host = "127.0.0.2";
    settings_.porta = "1";
    writeConfig();
    auto args = usualArgs();
    args.push_back("--test-email");
    const std::string address = GetParam().address;
    if (!address.empty()) {
        args.push_back(address);
    }

    const Outcome result = dispatch(args, ca.caFile());

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.err, IsEmpty());
    // With no address given, the sample goes to the SMTP user.
    const std::string expected = address.empty() ? std::string(kSmtpUser) : address;
    ASSERT_EQ(smtp.count(), 1);
    EXPECT_THAT(smtp.envelope(1, "rcpt"), ElementsAre(expected));
    const ReadMessage m = readMessage(smtp.messageFile(1));
    EXPECT_EQ(m.subject, "[TESTE] Aviso de vencimento");
    EXPECT_EQ(m.fromName, "Empresa de Exemplo");
    ASSERT_EQ(m.bodyLines.size(), 18u);
    EXPECT_THAT(m.bodyLines[6], HasSubstr("Cliente de Exemplo Ltda"));
    EXPECT_THAT(lines(result.out).back(), "E-mail de teste enviado para " + expected + ".");
    // The dialogue as it went, the login among it, and no secret in any form.
    EXPECT_THAT(result.out, HasSubstr("C: EHLO "));
    EXPECT_THAT(result.out, HasSubstr("C: AUTH "));
    EXPECT_THAT(result.out, HasSubstr("S: 235"));
    const std::string secret = kSmtpPassword;
    // plain is the SASL PLAIN credential: a NUL, the user, a NUL and the password. Neither it nor
    // the bare password may appear in the shown dialogue, raw or in Base64.
    const std::string plain = std::string(1, '\0') + kSmtpUser + '\0' + secret;
    for (const std::string& form :
         {secret, QByteArray::fromStdString(secret).toBase64().toStdString(),
          QByteArray::fromStdString(plain).toBase64().toStdString()}) {
        EXPECT_THAT(result.out, ::testing::Not(HasSubstr(form))) << form;
    }
    // The sample customer is not one of the database's, and nothing is marked.
    for (int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), std::nullopt) << codigo;
    }
}

// STARTTLS uses the default address; plain and implicit TLS give one on the command line.
INSTANTIATE_TEST_SUITE_P(
    Modes, DispatchTestEmailTest,
    ::testing::Values(TestEmailCase{"Plain", "plain", false, false, "operador@escritorio.test"},
                      TestEmailCase{"StartTls", "starttls", false, true, ""},
                      TestEmailCase{"ImplicitTls", "tls", true, false, "operador@escritorio.test"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, FailedTestEmailNamesItsCauseAndExitsOne) {
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();
    writeFile(smtpPassword(), "wrong\n");
    auto args = usualArgs();
    args.push_back("--test-email");

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, 1);
    // The refused login means nothing is taken by the server.
    EXPECT_EQ(smtp.count(), 0);
    EXPECT_THAT(result.err, StartsWith("Falha no e-mail de teste para " + std::string(kSmtpUser) +
                                       ": Erro ao disparar email. Erro: SMTP Error: Unable to "));
    // The server's refusal of the login is the cause shown.
    EXPECT_THAT(result.err, HasSubstr("Authentication"));
    // The wrong password must not be echoed in the dialogue on stdout.
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("wrong")));
}

// No SMTP server given: the described words, then what to do about it.
TEST_F(DispatchTest, TestEmailWithoutServerSaysWhatIsMissing) {
    // Clearing hostEmail leaves no SMTP server. The expected stderr joins two texts with CRLF: the
    // error, then what to fill in.
    settings_.hostEmail.clear();
    writeConfig();
    auto args = usualArgs();
    args.push_back("--test-email");

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
                HasSubstr("SMTP Error: Server not informed\r\nO servidor de e-mail não foi "
                          "informado: preencha \"Host:\" da configuração de e-mail."));
}

TEST_F(DispatchTest, VersionIsTheProjectVersion) {
    const Outcome version = dispatch({"--version"});
    EXPECT_EQ(version.status, 0);
    // LEMBRIX_VERSION is a string literal pasted between the program name and the newline.
    EXPECT_EQ(version.out, "lembrix-dispatch " LEMBRIX_VERSION "\n");
}

// A copied install: without --config the program reads ERP.INI beside itself, and the log's
// first line says so.
TEST_F(DispatchTest, CopiedInstallReadsTheFileBesideItAndSaysSo) {
    threeReceivables();
    const fs::path copy = dir_.path() / "bin";
    fs::create_directory(copy);
    // The copy gets its own directory, with the settings file saved beside it as ERP.INI.
    fs::copy_file(LEMBRIX_DISPATCH_PATH, copy / "lembrix-dispatch");
    config::SettingsFile(copy / "ERP.INI").save(settings_, config::PlainSmtpPassword::Keep);
    const fs::path output = dir_.path() / "out";
    std::vector<std::string> options = usualArgs();
    ASSERT_EQ(options[0], "--config");
    // Drops --config and its value, the first two usual options, which the assert above checks.
    options.erase(options.begin(), options.begin() + 2);
    options.insert(options.end(), {"--dry-run", "--output", output.string()});
    // The command is built for the installed path, and then that path is swapped for the copy's.
    std::vector<std::string> args = command(options, "copied");
    *std::find(args.begin(), args.end(), std::string(LEMBRIX_DISPATCH_PATH)) =
        (copy / "lembrix-dispatch").string();

    const Outcome result = collect(testsupport::ChildProcess::run(args), "copied");

    EXPECT_EQ(result.status, 0) << result.err;
    const auto out = lines(result.out);
    // Five lines: the settings line naming the copy's ERP.INI, three written messages and the
    // summary.
    ASSERT_EQ(out.size(), 5u) << result.out;
    EXPECT_EQ(out[0], "Configurações lidas de " + (copy / "ERP.INI").string());
    EXPECT_THAT(out[1], HasSubstr("Gravado: Ana Souza"));
}

TEST_F(DispatchTest, DryRunWritesOneMessagePerReceivableAndSendsAndMarksNothing) {
    threeReceivables();
    writeConfig();  // the SMTP port is closed: a send would fail
    const fs::path output = dir_.path() / "out";
    auto args = usualArgs();
    args.insert(args.end(), {"--dry-run", "--output", output.string()});

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, 0) << result.err;
    // Five lines: the settings line, one Gravado line per receivable, and the summary.
    EXPECT_EQ(lines(result.out).size(), 5u) << result.out;
    EXPECT_THAT(result.out, HasSubstr("Gravado: Ana Souza [ana@cliente.test]"));
    // Nothing was sent: the summary counts what was written.
    EXPECT_THAT(lines(result.out).back(), MatchesRegex(summary(3, 0, 0, "gravados")));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(output)) {
        files.push_back(entry.path().filename().string());
        // Customer data: readable by the owner only, whatever the umask.
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
    }
    // Each file name is a four-digit sequence number, a dash and the receivable's code.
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

// With AGRUPAR=1 a dry run writes one file per message, named by its first receivable, and the
// summary counts messages and receivables.
TEST_F(DispatchTest, GroupedDryRunWritesOneMessagePerCustomer) {
    threeReceivables();
    // A second receivable for Ana, which the output shows as 104/3 and installment 3, so her
    // message carries two documents.
    db_.receivable(104, 1, 2, 40.0, 3);
    settings_.agrupar = true;
    writeConfig();
    const fs::path output = dir_.path() / "out";
    auto args = usualArgs();
    args.insert(args.end(), {"--dry-run", "--output", output.string()});

    const Outcome result = dispatch(args);

    EXPECT_EQ(result.status, 0) << result.err;
    const auto out = lines(result.out);
    // Still five lines: three messages for four receivables.
    ASSERT_EQ(out.size(), 5u) << result.out;
    EXPECT_THAT(out, ::testing::Contains(MatchesRegex(
                         std::string(kStampPattern) +
                         " - Gravado: Ana Souza \\[ana@cliente.test\\] \\(documentos 101/1, "
                         "104/3\\)")));
    EXPECT_THAT(out.back(),
                MatchesRegex(std::string(kStampPattern) +
                             " - Resumo: gravadas 3 mensagens \\(4 recebíveis\\), com falha 0 "
                             "mensagens \\(0 recebíveis\\), não processadas 0 mensagens \\(0 "
                             "recebíveis\\); duração [0-9]+,[0-9] s\\."));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(output)) {
        files.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(files, UnorderedElementsAre("0001-101.eml", "0002-102.eml", "0003-103.eml"));
    const ReadMessage first = readMessage(output / "0001-101.eml");
    EXPECT_THAT(first.to, ElementsAre("ana@cliente.test"));
    ASSERT_EQ(first.bodyLines.size(), 19u);
    EXPECT_THAT(first.bodyLines[12], HasSubstr("Documento número: 101 Parcela: 1 "));
    EXPECT_THAT(first.bodyLines[13], HasSubstr("Documento número: 104 Parcela: 3 "));
    EXPECT_THAT(first.bodyLines[18], HasSubstr("Relatório gerado automaticamente"));
    EXPECT_EQ(readMessage(output / "0002-102.eml").bodyLines.size(), 18u);
    for (int codigo : {101, 102, 103, 104}) {
        EXPECT_EQ(db_.remindedOn(codigo), std::nullopt) << codigo;
    }
}

// A password file other users may read is refused before anything is done, naming the fix.
TEST_F(DispatchTest, PasswordFileOthersCanReadIsRefused) {
    threeReceivables();
    writeConfig();
    // Adding read for others is enough for a refusal with status 2 that names the file and
    // suggests chmod 640, before any receivable is marked.
    fs::permissions(smtpPassword(), fs::perms::others_read, fs::perm_options::add);

    const Outcome result = dispatch(usualArgs());

    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr(smtpPassword().string()));
    EXPECT_THAT(result.err, HasSubstr("chmod 640"));
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// systemctl stop (SIGTERM) in the middle of a run: the reminder the server took is marked, the
// summary says what was left, and the status says the run was stopped.
TEST_F(DispatchTest, SigtermEndsAfterTheReminderInFlightWithItMarked) {
    threeReceivables();
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    settings_.maxPorMinuto = 2;  // 30 s between reminders: the signal comes in the wait
    writeConfig();

    // The child starts without being waited on, so the test can signal it while it runs.
    testsupport::ChildProcess run(command(usualArgs(), "stopped"));
    // Polls every 50 ms, up to 400 times, for the first delivery: at most about 20 s.
    for (int i = 0; i < 400 && smtp.count() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(smtp.count(), 1);
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    const Outcome result = collect(run.wait(), "stopped");

    // 128 plus the signal number: with SIGTERM 15 on Linux, 143, the status the help text names.
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    const auto out = lines(result.out);
    ASSERT_GE(out.size(), 4u) << result.out;
    EXPECT_THAT(out,
                ::testing::Contains(MatchesRegex(std::string(kStampPattern) +
                                                 " - Enviado: Ana Souza \\[ana@cliente.test\\]")));
    // The line before the summary says how many reminders were left: 2 of the 3.
    EXPECT_THAT(out[out.size() - 2],
                MatchesRegex(std::string(kStampPattern) +
                             " - Disparo interrompido a pedido; 2 avisos ficam para o próximo "
                             "disparo\\."));
    EXPECT_THAT(out.back(), MatchesRegex(summary(1, 0, 2)));
    // Ana's reminder, delivered before the signal, is marked; the other two are not.
    EXPECT_EQ(db_.remindedOn(101), db_.today());
    EXPECT_EQ(db_.remindedOn(102), std::nullopt);
    EXPECT_EQ(smtp.count(), 1);
}

// A dry run that cannot write a message (here a file size limit, as a full disk would) leaves no
// partial file behind and counts the reminder as failed, not written.
TEST_F(DispatchTest, DryRunThatCannotWriteLeavesNoPartialFile) {
    threeReceivables();
    // The limit on file sizes would stop the history's file too; this case is about the
    // reminders' files alone.
    settings_.historico = "0";
    writeConfig();
    const fs::path output = dir_.path() / "out";
    fs::create_directory(output);
    // The argv is built by hand because the script needs ulimit and trap before exec. Ignoring
    // SIGXFSZ makes a write past the limit fail with an error instead of killing the process, so
    // the program can report it.
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        // Two blocks of the shell's ulimit: room for the log, not for a message.
        "out=$1 err=$2; shift 2; ulimit -f 2; trap '' XFSZ; exec \"$@\" >\"$out\" 2>\"$err\"", "sh",
        (dir_.path() / "full.out").string(), (dir_.path() / "full.err").string(), "/usr/bin/env",
        "LC_ALL=", "LANG=pt_BR.UTF-8", LEMBRIX_DISPATCH_PATH};
    for (const std::string& arg : usualArgs()) {
        argv.push_back(arg);
    }
    argv.insert(argv.end(), {"--dry-run", "--output", output.string()});

    const Outcome result = collect(testsupport::ChildProcess::run(argv), "full");

    // Status 2, where dry runs that can write end with 0; no partial file is left in the
    // directory.
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_TRUE(fs::is_empty(output));
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Gravado")));
    EXPECT_THAT(result.out, HasSubstr(" - ERRO: Ana Souza [ana@cliente.test] Não foi possível "
                                      "gravar " +
                                      (output / "0001-101.eml").string()));
    EXPECT_THAT(lines(result.out).back(), MatchesRegex(summary(0, 1, 2, "gravados")));
}

TEST_F(DispatchTest, TwoDispatchesAtOnceDeliverEachReminderOnce) {
    db_.parametros("Distribuidora Ação", 7);
    std::vector<std::string> expected;
    for (int i = 1; i <= 6; ++i) {
        const std::string email = "cliente" + std::to_string(i) + "@cliente.test";
        db_.customer(i, "Cliente " + std::to_string(i), email);
        // The third argument cycles through 1, 2, 3, 0, 1, 2. All six addresses are expected
        // delivered, so every one of these receivables is due on the reference date.
        db_.receivable(100 + i, i, i % 4, 10.0 * i);
        expected.push_back(email);
    }
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeConfig();

    // Both children start before either is waited on, so the two runs can overlap.
    testsupport::ChildProcess a(command(usualArgs(), "a"));
    testsupport::ChildProcess b(command(usualArgs(), "b"));
    const Outcome ra = collect(a.wait(), "a");
    const Outcome rb = collect(b.wait(), "b");

    // Both exit 0, whichever run did the sending.
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    std::vector<std::string> delivered = deliveredRecipients(smtp);
    // expected was built in order from cliente1 to cliente6 and is already sorted. Sorting
    // delivered makes the comparison ignore which run sent what, while still catching a duplicate.
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, expected);
    const auto sent = [](const Outcome& o) {
        int n = 0;
        for (const auto& line : lines(o.out)) {
            n += line.find(" - Enviado: ") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    // The Enviado lines of both logs total six, so no reminder is reported by both runs.
    EXPECT_EQ(sent(ra) + sent(rb), 6) << ra.out << rb.out;
}

}  // namespace
}  // namespace lembrix::e2e
