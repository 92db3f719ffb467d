// The history of real runs: lembrix-dispatch against the real MariaDB and the aiosmtpd server
// records every attempt with its fields, tells when it cannot, keeps it in the ERP's table with
// the grant the README gives (or refuses to start without that table), and reads it back with
// --history.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <signal.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSysInfo>
#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "config/settings.h"
#include "e2e/runoutput.h"
#include "e2e/services.h"
#include "history/erptablestore.h"
#include "history/sqlitestore.h"
#include "support/childprocess.h"
#include "support/files.h"
#include "testing/qtapp.h"

// End-to-end tests that start the real lembrix-dispatch binary as a child process against a test
// MariaDB and a capture SMTP server. They then check three things: what was delivered, which
// receivables the ERP marked, and the history the run left in the SQLite file under state() or in
// the ERP's lembrix_envios table. The HistoryTest fixture seeds three customers with one
// receivable each and keeps the settings in settings_. A test changes settings_, calls writeFiles,
// and only then calls dispatch, because the program sees nothing but the written files. History is
// read back through the program's --history options or directly through SqliteStore and
// ErpTableStore.
LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::e2e {
namespace {

using history::Document;
using history::Entry;
using history::Result;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Fixture shared by every test here; ErpRefusalTest also derives from it, so its SetUp seeding
// applies to the parameterized cases too.
class HistoryTest : public ::testing::Test {
  protected:
    // The third receivable argument is the days until due and the optional fifth is the
    // installment, defaulting to 1. For example, receivable(102, 2, 1, 20.0, 2) comes back as
    // Document{102, 2, 20.0, today + 1} and prints as "102/2".
    void SetUp() override {
        settings_.host = db_.host();
        settings_.porta = db_.port();
        settings_.banco = db_.name();
        settings_.usuarioBanco = db_.user();
        // Plain SMTP on the loopback address, with neither SSL nor TLS, to match the capture
        // server; each test sets portaEmail once its server is up.
        settings_.hostEmail = "127.0.0.1";
        settings_.usuarioEmail = kSmtpUser;
        settings_.ssl = false;
        settings_.tls = false;
        settings_.assunto = "Aviso de vencimento";
        settings_.titulo = "AVISO";
        settings_.rodape = "Financeiro";
        // Kept apart from settings_ because the database password goes to its own file; the
        // ERP-table tests replace it with the password of the account they create.
        dbPasswordText_ = db_.password();
        db_.parametros("Distribuidora Ação", 7);
        db_.customer(1, "Ana Conceição", "ana@cliente.test");
        db_.customer(2, "Bruno Lima", "bruno@cliente.test");
        db_.customer(3, "Carla Dias", "carla@cliente.test");
        db_.receivable(101, 1, 0, 1234.5);
        db_.receivable(102, 2, 1, 20.0, 2);
        db_.receivable(103, 3, 3, 30.0);
    }

    // Passed to the program as STATE_DIRECTORY, so the history file the program writes is the one
    // these helpers read.
    [[nodiscard]] fs::path state() const { return dir_.path() / "state"; }
    [[nodiscard]] fs::path historyFile() const { return state() / "historico.sqlite"; }

    // Writes the file and then narrows it to owner read and write. As root, the unwritable-history
    // test has to chown these files to nobody for that account to read them.
    static void writePrivate(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }

    // The settings file and both password files; `user` runs the program when given.
    void writeFiles() {
        // Must run after every change to settings_ or dbPasswordText_; a later dispatch reads only
        // what is on disk.
        config::SettingsFile(dir_.path() / "ERP.INI")
            .save(settings_, config::PlainSmtpPassword::Keep);
        // The passwords are written with a trailing newline, as a file edited by hand would have.
        writePrivate(dir_.path() / "db.pw", dbPasswordText_ + "\n");
        writePrivate(dir_.path() / "smtp.pw", std::string(kSmtpPassword) + "\n");
    }

    // lembrix-dispatch with the usual options and `args`, its history under state(), as the
    // packaged timer keeps it; `prefix` goes before the program (another account).
    Outcome dispatch(const std::vector<std::string>& args,
                     const std::vector<std::string>& prefix = {}) {
        // A fresh tag per run keeps each run's stdout and stderr files apart, so a later run never
        // reads an earlier one's output.
        const std::string tag = "run" + std::to_string(++runs_);
        const fs::path out = dir_.path() / (tag + ".out");
        const fs::path err = dir_.path() / (tag + ".err");
        // The shell gets the two output paths as $1 and $2, shifts them off, and execs the rest
        // with stdout and stderr sent to separate files. The "sh" entry fills $0. env blanks
        // LC_ALL and sets a pt_BR locale, which gives the Portuguese messages and the decimal
        // comma the tests match, such as "1234,50" and "duração 0,4 s".
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "out=$1 err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"",
                                         "sh",
                                         out.string(),
                                         err.string(),
                                         "/usr/bin/env",
                                         "LC_ALL=",
                                         "LANG=pt_BR.UTF-8",
                                         "STATE_DIRECTORY=" + state().string()};
        // The prefix goes after env and before the program, so a wrapper such as setpriv inherits
        // the environment and then execs the program as another account.
        argv.insert(argv.end(), prefix.begin(), prefix.end());
        // --date pins the run to the database's reference date, so due dates and markings line up
        // with db_.today().
        argv.insert(argv.end(),
                    {LEMBRIX_DISPATCH_PATH, "--config", (dir_.path() / "ERP.INI").string(),
                     "--db-password-file", (dir_.path() / "db.pw").string(), "--smtp-password-file",
                     (dir_.path() / "smtp.pw").string(), "--date",
                     db_.referenceDate().toString(Qt::ISODate).toStdString()});
        argv.insert(argv.end(), args.begin(), args.end());
        const int status = testsupport::ChildProcess::run(argv);
        return {status, testsupport::readFileBytes(out), testsupport::readFileBytes(err)};
    }

    // The test server refusing Bruno and ending each reply with a queue id of its own, as a
    // provider's does.
    static testsupport::CaptureServer startQueueingSmtp() {
        // The only refused recipient is Bruno's, so within a run Ana's and Carla's messages are
        // delivered and his is rejected.
        testsupport::CaptureServer::Settings server;
        server.user = kSmtpUser;
        server.password = kSmtpPassword;
        server.refused = {"bruno@cliente.test"};
        server.queueIds = true;
        return testsupport::CaptureServer(server);
    }

    // The history file's rows, oldest first.
    std::vector<Entry> fileRows() {
        // The arguments are an empty filter, offset 0 and limit 100, which is plenty for these
        // runs. The store lists newest first, hence the reversal.
        history::SqliteStore store(historyFile());
        std::vector<Entry> rows = store.entries({}, 0, 100);
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

    // The Message-ID header of a delivered message.
    static std::string messageIdOf(const testsupport::CaptureServer& smtp, int number) {
        std::smatch match;
        const std::string message = smtp.message(number);
        // Matches the header only at the start of a line, after CR LF or a bare LF, and ignores
        // case. A message without the header yields an empty string.
        const std::regex header("\r?\nMessage-ID: (<[^>\r\n]+>)", std::regex::icase);
        return std::regex_search(message, match, header) ? match[1].str() : std::string();
    }

    ErpTestDatabase db_;
    testbed::TempDir dir_;
    config::Settings settings_;
    std::string dbPasswordText_;
    int runs_ = 0;
};

// A run that sends one, has one refused and sends another, then a redirected run for the one
// refused: four rows with their fields; each sent one's reply holds the queue id the server
// gave, and its Message-ID is the message's.
TEST_F(HistoryTest, SentRefusedAndRedirectedRemindersAreRecorded) {
    testsupport::CaptureServer smtp = startQueueingSmtp();
    settings_.portaEmail = smtp.port();
    settings_.continuarAposFalha = true;
    writeFiles();
    // One second of slack on each side of the runs, so timestamps rounded to the second still fall
    // inside the window.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Outcome first = dispatch({});
    // Status 1 means some reminder failed: Bruno's was refused and, with continuarAposFalha,
    // Carla's was still sent.
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_THAT(lines(first.out).back(),
                MatchesRegex(std::string(kStampPattern) +
                             " - Resumo: enviados 2, com falha 1, não processados 0; duração "
                             "[0-9]+,[0-9] s\\."));

    // The second run redirects everything to one address. Only Bruno's receivable is still
    // unmarked, so it sends exactly one message, which is delivery number 3.
    settings_.redirecionar = "conferencia@empresa.test";
    writeFiles();
    const Outcome second = dispatch({});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    ASSERT_EQ(smtp.count(), 3);
    // A redirected send delivers but leaves the receivable unmarked.
    EXPECT_EQ(db_.remindedOn(102), std::nullopt);

    const std::vector<Entry> rows = fileRows();
    ASSERT_THAT(rows, SizeIs(4));
    const QDate today = db_.today();
    const std::string host = QSysInfo::machineHostName().toStdString();
    struct Expected {
        Result result;
        const char* razao;
        const char* email;
        const char* recipients;
        Document document;
        // Deliveries are numbered in order across both runs: Ana 1, Carla 2, the redirected one 3.
        int message;  // the delivered message, 0 for none
    };
    const std::vector<Expected> expected = {
        {Result::Enviado,
         "Ana Conceição",
         "ana@cliente.test",
         "ana@cliente.test",
         {101, 1, 1234.5, today},
         1},
        {Result::Falhou,
         "Bruno Lima",
         "bruno@cliente.test",
         "bruno@cliente.test",
         {102, 2, 20.0, today.addDays(1)},
         0},
        {Result::Enviado,
         "Carla Dias",
         "carla@cliente.test",
         "carla@cliente.test",
         {103, 1, 30.0, today.addDays(3)},
         2},
        {Result::Redirecionado,
         "Bruno Lima",
         "bruno@cliente.test",
         "conferencia@empresa.test",
         {102, 2, 20.0, today.addDays(1)},
         3},
    };
    // Rows are oldest first. Within the first run they follow Ana, Bruno, Carla, which is also the
    // order of the due dates (today, +1, +3).
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const Entry& row = rows[i];
        const Expected& want = expected[i];
        EXPECT_EQ(row.result, want.result);
        EXPECT_EQ(row.razao, want.razao);
        EXPECT_EQ(row.email, want.email);
        EXPECT_EQ(row.recipients, want.recipients);
        EXPECT_THAT(row.documents, ElementsAre(want.document));
        EXPECT_EQ(row.subject, "Aviso de vencimento");
        EXPECT_EQ(row.program, "lembrix-dispatch");
        EXPECT_EQ(row.station, host);
        EXPECT_TRUE(row.at >= before && row.at <= after) << row.at.toString().toStdString();
        EXPECT_EQ(row.at.timeSpec(), Qt::UTC);
        // Delivered rows carry the server's 250 reply with the queue id and the message's own
        // Message-ID, and have an empty scope. The refused row has scope "lembrete", a 550 reply
        // and no Message-ID.
        if (want.message > 0) {
            const std::vector<std::string> queueId = smtp.envelope(want.message, "queue_id");
            ASSERT_THAT(queueId, SizeIs(1));
            EXPECT_EQ(row.reply, "250 2.0.0 Ok: queued as " + queueId[0]);
            EXPECT_EQ(row.messageId, messageIdOf(smtp, want.message));
            EXPECT_THAT(row.messageId, StartsWith("<"));
            EXPECT_TRUE(row.scope.empty()) << row.scope;
        } else {
            EXPECT_EQ(row.scope, "lembrete");
            EXPECT_THAT(row.reason, HasSubstr("550"));
            EXPECT_THAT(row.reply, StartsWith("550"));
            EXPECT_TRUE(row.messageId.empty()) << row.messageId;
        }
    }
    // One run id per run.
    EXPECT_EQ(rows[0].runId, rows[1].runId);
    EXPECT_EQ(rows[0].runId, rows[2].runId);
    // The redirected row comes from the second run, so its run id differs.
    EXPECT_NE(rows[0].runId, rows[3].runId);
    EXPECT_FALSE(rows[0].runId.empty());

    // --history shows them newest first, --search narrows them, --csv reads in Python.
    const Outcome table = dispatch({"--history"});
    EXPECT_EQ(table.status, 0) << table.err;
    const std::vector<std::string> tableLines = lines(table.out);
    ASSERT_THAT(tableLines, SizeIs(5)) << table.out;
    EXPECT_THAT(tableLines[0], StartsWith("Data/hora"));
    EXPECT_THAT(tableLines[1], AllOf(HasSubstr("redirecionado"), HasSubstr("Bruno Lima"),
                                     HasSubstr("conferencia@empresa.test")));
    EXPECT_THAT(tableLines[4], AllOf(HasSubstr("enviado"), HasSubstr("Ana Conceição"),
                                     HasSubstr("101/1"), HasSubstr(rows[0].reply)));
    const Outcome bruno = dispatch({"--history", "--search", "BRUNO"});
    EXPECT_EQ(bruno.status, 0) << bruno.err;
    // The search ignores case: "BRUNO" finds both of Bruno's rows, so the header plus two lines.
    EXPECT_THAT(lines(bruno.out), SizeIs(3)) << bruno.out;
    EXPECT_THAT(bruno.out, Not(HasSubstr("Carla")));
    const Outcome tomorrow =
        dispatch({"--history", "--from", today.addDays(1).toString(Qt::ISODate).toStdString()});
    // Every row was written today, so starting the range tomorrow leaves nothing.
    EXPECT_EQ(tomorrow.out, "Nenhum envio no histórico.\n");

    // "conceicao" finds "Conceição", so the search also ignores accents.
    const Outcome csv = dispatch({"--history", "--csv", "--search", "conceicao"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    const fs::path csvFile = dir_.path() / "historico.csv";
    std::ofstream(csvFile, std::ios::binary) << csv.out;
    std::string parsed;
    ASSERT_EQ(
        testsupport::ChildProcess::run(
            {"/usr/bin/python3", LEMBRIX_SOURCE_DIR "/tests/history/read_csv.py", csvFile.string()},
            &parsed),
        0)
        << parsed;
    // The script prints the parsed CSV as JSON. Element 0 is the header and element 1 is Ana's
    // row, whose amount keeps the decimal comma.
    const QJsonArray csvRows = QJsonDocument::fromJson(QByteArray::fromStdString(parsed)).array();
    ASSERT_EQ(csvRows.size(), 2) << parsed;
    EXPECT_EQ(csvRows[1].toArray()[2].toString().toStdString(), "Ana Conceição");
    EXPECT_EQ(csvRows[1].toArray()[8].toString().toStdString(), "1234,50");
    EXPECT_EQ(csvRows[1].toArray()[11].toString().toStdString(), rows[0].reply);
}

// Reading the history file needs no password: without password files and with no credential
// store to reach, --history asks the store for nothing and its output says nothing of it.
TEST_F(HistoryTest, ReadingTheFileAsksForNoPassword) {
    // The password files are written but this run is given neither path.
    writeFiles();
    { history::SqliteStore created(historyFile()); }
    std::string output;
    const int status = testsupport::ChildProcess::run(
        {"/usr/bin/env", "LC_ALL=", "LANG=pt_BR.UTF-8", "STATE_DIRECTORY=" + state().string(),
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "no-bus").string(),
         LEMBRIX_DISPATCH_PATH, "--config", (dir_.path() / "ERP.INI").string(), "--history"},
        &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("Nenhum envio no histórico."));
    EXPECT_THAT(output, Not(HasSubstr("Cofre de senhas")));
}

// --history reads and never writes: with no history yet it says so and creates neither the file
// nor its folders; --history-file reads another account's file (the timer's) from a shell, and
// --csv-documents gives one line per document.
TEST_F(HistoryTest, ReadingCreatesNothingAndReadsAnotherFile) {
    writeFiles();
    // Each call runs --history with extra arguments and no password files, and expects status 0.
    const auto history = [this](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "LC_ALL=",
                                         "LANG=pt_BR.UTF-8",
                                         "STATE_DIRECTORY=" + state().string(),
                                         LEMBRIX_DISPATCH_PATH,
                                         "--config",
                                         (dir_.path() / "ERP.INI").string(),
                                         "--history"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        const int status = testsupport::ChildProcess::run(argv, &output);
        EXPECT_EQ(status, 0) << output;
        return output;
    };
    EXPECT_THAT(history({}), HasSubstr("Nenhum envio no histórico."));
    // The first --history found no history; it must not have made state() either.
    EXPECT_FALSE(fs::exists(state())) << "no folder made for a history never written";

    // A file outside state(), standing in for a history kept by another account.
    const fs::path timers = dir_.path() / "timer" / "historico.sqlite";
    {
        history::SqliteStore store(timers);
        Entry grouped;
        grouped.at = QDateTime::currentDateTimeUtc();
        grouped.razao = "Ana Conceição";
        grouped.email = "ana@cliente.test";
        grouped.program = "lembrix-dispatch";
        // One row with two documents, to check that --csv-documents splits it into one line each.
        grouped.documents = {{101, 1, 1234.5, QDate(2026, 12, 20)},
                             {104, 3, 50.0, QDate(2026, 12, 21)}};
        store.record(grouped);
    }
    EXPECT_THAT(history({"--history-file", timers.string()}), HasSubstr("Ana Conceição"));
    const std::string csv = history({"--history-file", timers.string(), "--csv-documents"});
    // Fields are separated by semicolons, with the date as dd/MM/yyyy and the amount with a
    // decimal comma.
    EXPECT_THAT(csv, HasSubstr(";101;1;20/12/2026;1234,50;"));
    EXPECT_THAT(csv, HasSubstr(";104;3;21/12/2026;50,00;"));
    EXPECT_FALSE(fs::exists(state()));
}

// With AGRUPAR=1 a message that holds several receivables is one row naming every one of them,
// in the body's (due-date) order, whether the server took it or refused it; the log line names
// the same documents.
TEST_F(HistoryTest, GroupedReminderIsOneRowWithEveryDocument) {
    // Ana's second receivable is due in two days as installment 3. Bruno's new one is due today,
    // so it sorts before his 102, which is due tomorrow.
    db_.receivable(104, 1, 2, 50.0, 3);
    db_.receivable(105, 2, 0, 7.0);
    testsupport::CaptureServer smtp = startQueueingSmtp();
    settings_.portaEmail = smtp.port();
    settings_.continuarAposFalha = true;
    settings_.agrupar = true;
    writeFiles();

    const Outcome run = dispatch({});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Two deliveries: Ana's grouped message and Carla's. Bruno's grouped message is refused as a
    // whole.
    ASSERT_EQ(smtp.count(), 2);
    EXPECT_THAT(run.out, HasSubstr(" - Enviado: Ana Conceição [ana@cliente.test] (documentos "
                                   "101/1, 104/3)"));
    EXPECT_THAT(run.out, HasSubstr(" - ERRO: Bruno Lima [bruno@cliente.test] (documentos 105/1, "
                                   "102/2)"));

    const std::vector<Entry> rows = fileRows();
    ASSERT_THAT(rows, SizeIs(3));
    // Returns an empty Entry when no row has that name, so the expectations below fail instead of
    // reading past the end.
    const auto rowOf = [&rows](const std::string& razao) {
        const auto found = std::find_if(rows.begin(), rows.end(),
                                        [&razao](const Entry& e) { return e.razao == razao; });
        return found == rows.end() ? Entry{} : *found;
    };
    const QDate today = db_.today();
    const Entry ana = rowOf("Ana Conceição");
    EXPECT_EQ(ana.result, Result::Enviado);
    EXPECT_THAT(ana.documents, ElementsAre(Document{101, 1, 1234.5, today},
                                           Document{104, 3, 50.0, today.addDays(2)}));
    // Finds which of the two delivered messages went to Ana by its first envelope recipient.
    const int anaMessage = smtp.envelope(1, "rcpt").at(0) == "ana@cliente.test" ? 1 : 2;
    EXPECT_EQ(ana.messageId, messageIdOf(smtp, anaMessage));
    EXPECT_EQ(ana.reply, "250 2.0.0 Ok: queued as " + smtp.envelope(anaMessage, "queue_id").at(0));
    const Entry bruno = rowOf("Bruno Lima");
    EXPECT_EQ(bruno.result, Result::Falhou);
    EXPECT_EQ(bruno.scope, "lembrete");
    EXPECT_THAT(bruno.documents, ElementsAre(Document{105, 1, 7.0, today},
                                             Document{102, 2, 20.0, today.addDays(1)}));
    EXPECT_THAT(rowOf("Carla Dias").documents,
                ElementsAre(Document{103, 1, 30.0, today.addDays(3)}));
    // All documents in a delivered grouped message are marked; none in the refused one are.
    for (const int codigo : {101, 104, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), today) << codigo;
    }
    for (const int codigo : {105, 102}) {
        EXPECT_EQ(db_.remindedOn(codigo), std::nullopt) << codigo;
    }

    // A search by the second document finds the one row.
    const Outcome found = dispatch({"--history", "--search", "104"});
    EXPECT_EQ(found.status, 0) << found.err;
    const std::vector<std::string> foundLines = lines(found.out);
    // The header plus one row, found by 104, the second document on Ana's row.
    ASSERT_THAT(foundLines, SizeIs(2)) << found.out;
    EXPECT_THAT(foundLines[1], AllOf(HasSubstr("Ana Conceição"), HasSubstr("101/1, 104/3")));
}

// A history file the run may not write: every reminder still goes out and is marked; one
// warning line, the summary counts the sends not recorded, and the exit status is "some
// failed". Root writes any file, so as root the program runs as the account nobody.
TEST_F(HistoryTest, UnwritableHistoryStillSendsAndSaysSo) {
    // A server that refuses no one, so all three reminders are delivered.
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    writeFiles();
    { history::SqliteStore created(historyFile()); }
    std::vector<std::string> prefix;
    // As root, permission bits would not stop writing, so the run drops to nobody.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || nobody->pw_uid == 0) {
            GTEST_SKIP() << "no unprivileged account nobody to run as";
        }
        // nobody reads the settings and its password files; the history stays root's.
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::permissions(state(), fs::perms(0755));
        fs::permissions(historyFile(), fs::perms(0644));
        // writePrivate left the password files readable by their owner only, so they are handed to
        // nobody.
        for (const char* file : {"db.pw", "smtp.pw"}) {
            ASSERT_EQ(::chown((dir_.path() / file).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                  "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    } else {
        // Without root, the file is made read-only and its folder too, so nothing can be created
        // beside the file either.
        fs::permissions(historyFile(), fs::perms(0444));
        fs::permissions(state(), fs::perms(0555));
    }

    const Outcome run = dispatch({}, prefix);
    // Write access to the folder comes back right after the run, before the checks.
    fs::permissions(state(), fs::perms(0755));

    // Nothing failed to send, yet the unwritten history alone makes the status 1.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(smtp.count(), 3);
    for (int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), db_.today()) << codigo;
    }
    const std::vector<std::string> out = lines(run.out);
    const auto warnings = std::count_if(out.begin(), out.end(), [](const std::string& line) {
        return line.find("Aviso: não foi possível gravar o histórico") != std::string::npos;
    });
    // Exactly one warning for the whole run, not one per send, and it names the history file.
    EXPECT_EQ(warnings, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr(historyFile().string()));
    EXPECT_THAT(out.back(), MatchesRegex(std::string(kStampPattern) +
                                         " - Resumo: enviados 3, com falha 0, não processados 0, "
                                         "não gravados no histórico 3; duração [0-9]+,[0-9] s\\."));
    // The run left the file as it was created, with no rows.
    EXPECT_EQ(fileRows().size(), 0u);
}

// HISTORICO=ERP with the README's table and grants: the rows are in lembrix_envios, and
// --history reads them back through the same account.
TEST_F(HistoryTest, ErpTableWithTheDocumentedGrantKeepsTheRows) {
    // Creates lembrix_envios from the packaged SQL before the account gets its grants.
    db_.loadSqlFile(LEMBRIX_SOURCE_DIR "/packaging/lembrix_envios.sql");
    const std::string account = db_.account("hist", "hist-secret");
    for (const char* table : {"ct_receber", "cliente", "parametros", "usuario"}) {
        db_.exec("grant select on " + db_.name() + "." + table + " to " + account);
    }
    // The account may update only the cobradoporemail column of ct_receber.
    db_.exec("grant update (cobradoporemail) on " + db_.name() + ".ct_receber to " + account);
    // Insert and select on the history table, with no delete; the refusal cases show that delete
    // is needed only when retention is set.
    db_.exec("grant insert, select on " + db_.name() + ".lembrix_envios to " + account);
    testsupport::CaptureServer::Settings server;
    server.user = kSmtpUser;
    server.password = kSmtpPassword;
    server.queueIds = true;
    testsupport::CaptureServer smtp(server);
    settings_.portaEmail = smtp.port();
    // The user name the run logs in with; it has to name the account created above.
    settings_.usuarioBanco = "hist_" + db_.name().substr(4);
    settings_.historico = "ERP";
    dbPasswordText_ = "hist-secret";
    writeFiles();

    const Outcome run = dispatch({});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(smtp.count(), 3);
    // With HISTORICO=ERP the run writes no SQLite file at all.
    EXPECT_FALSE(fs::exists(historyFile()));
    EXPECT_EQ(db_.scalar("select count(*) from lembrix_envios").toInt(), 3);
    // The three rows share one execucao value: one id for the run.
    EXPECT_EQ(db_.scalar("select count(distinct execucao) from lembrix_envios").toInt(), 1);
    EXPECT_EQ(db_.scalar("select resposta from lembrix_envios where razao = 'Carla Dias'")
                  .toString()
                  .toStdString(),
              "250 2.0.0 Ok: queued as " + smtp.envelope(3, "queue_id").at(0));
    // The table stores documents as number;installment;amount with a dot;ISO date, so Ana's is
    // "101;1;1234.50;" followed by today.
    EXPECT_EQ(db_.scalar("select documentos from lembrix_envios where razao = 'Ana Conceição'")
                  .toString()
                  .toStdString(),
              "101;1;1234.50;" + db_.today().toString(Qt::ISODate).toStdString());

    // Read back with the same limited account; the search ignores accents here too.
    const Outcome read = dispatch({"--history", "--search", "ana conceicao"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_THAT(lines(read.out), SizeIs(2)) << read.out;
    EXPECT_THAT(read.out, HasSubstr(smtp.envelope(1, "queue_id").at(0)));
}

// One way the history table can be unusable, together with the text the refusal must contain.
struct ErpRefusalCase {
    const char* name;
    // The grants on lembrix_envios; nullptr: no table at all.
    const char* grant;
    // The retention days set in the settings; 30 is the case that makes the missing delete grant
    // matter.
    int historicoDias;
    const char* says;
};

// Prints only the case name, so gtest messages name the case instead of dumping the struct.
void PrintTo(const ErpRefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ErpRefusalTest : public HistoryTest, public ::testing::WithParamInterface<ErpRefusalCase> {};

// A table the run cannot use ends it before anything is sent, with a clear message.
TEST_P(ErpRefusalTest, NothingIsSent) {
    // Broad grants first. For NoTable they stay as they are, and the table is simply never
    // created.
    const std::string account = db_.account("hist", "hist-secret");
    db_.exec("grant select, update on " + db_.name() + ".* to " + account);
    if (GetParam().grant != nullptr) {
        db_.loadSqlFile(LEMBRIX_SOURCE_DIR "/packaging/lembrix_envios.sql");
        // With a table, everything is revoked, the ERP tables are granted again, and the case's
        // own grant goes on lembrix_envios.
        db_.exec("revoke all privileges on " + db_.name() + ".* from " + account);
        for (const char* table : {"ct_receber", "cliente", "parametros", "usuario"}) {
            db_.exec("grant select on " + db_.name() + "." + table + " to " + account);
        }
        db_.exec("grant update on " + db_.name() + ".ct_receber to " + account);
        db_.exec(std::string("grant ") + GetParam().grant + " on " + db_.name() +
                 ".lembrix_envios to " + account);
    }
    testsupport::CaptureServer smtp = startSmtp();
    settings_.portaEmail = smtp.port();
    settings_.usuarioBanco = "hist_" + db_.name().substr(4);
    settings_.historico = "ERP";
    settings_.historicoDias = GetParam().historicoDias;
    dbPasswordText_ = "hist-secret";
    writeFiles();

    const Outcome run = dispatch({});
    // Status 2 marks the refusal, apart from 1 for failed sends; nothing is sent and nothing is
    // marked.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_THAT(run.err, AllOf(HasSubstr("lembrix_envios"), HasSubstr(GetParam().says)));
    EXPECT_THAT(run.out, Not(HasSubstr(" - Enviado")));
    EXPECT_EQ(smtp.count(), 0);
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);

    // Reading needs no more than select.
    const Outcome read = dispatch({"--history"});
    // Reading works once the table exists, even under select only; without the table it fails with
    // the same "não existe".
    if (GetParam().grant != nullptr) {
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, "Nenhum envio no histórico.\n");
    } else {
        EXPECT_EQ(read.status, 2);
        EXPECT_THAT(read.err, HasSubstr("não existe"));
    }
}

// Each case's name becomes its test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, ErpRefusalTest,
                         ::testing::Values(ErpRefusalCase{"NoTable", nullptr, 0, "não existe"},
                                           ErpRefusalCase{"SelectOnly", "select", 0, "insert"},
                                           ErpRefusalCase{"NoDeleteForRetention", "insert, select",
                                                          30, "delete"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared table's queries, as the page uses them: ranges, search, windows, retention.
TEST_F(HistoryTest, ErpTableStoreQueries) {
    db_.loadSqlFile(LEMBRIX_SOURCE_DIR "/packaging/lembrix_envios.sql");
    // A direct Qt connection under its own name, so the store can be driven without the program.
    QSqlDatabase connection = QSqlDatabase::addDatabase("QMYSQL", "history-queries");
    {
        connection.setHostName(QString::fromStdString(db_.host()));
        connection.setPort(std::stoi(db_.port()));
        connection.setDatabaseName(QString::fromStdString(db_.name()));
        connection.setUserName(QString::fromStdString(db_.user()));
        connection.setPassword(QString::fromStdString(db_.password()));
        ASSERT_TRUE(connection.open());
        // utf8mb4 on the session, so "Ana Conceição" and "JOÃO Lima" survive the round trip.
        QSqlQuery("set names utf8mb4", connection);
        history::ErpTableStore store(connection, db_.name());
        // The owner account has every right, so the check for writing and removing passes.
        store.check(history::ErpTableStore::Access::WriteAndRemove);
        // Timestamps carry 250 ms; the comparison on the second row shows that the store keeps
        // milliseconds.
        const auto at = [](int day, int hour) {
            return QDateTime(QDate(2026, 12, day), QTime(hour, 0, 0, 250), Qt::UTC);
        };
        Entry e;
        e.station = "estacao";
        e.program = "janela";
        e.runId = "r";
        e.subject = "Aviso";
        // Three rows, on December 1, 2 and 3 at 10:00, each with one document due two days later.
        for (const auto& [day, hour, razao, numero] :
             std::vector<std::tuple<int, int, std::string, std::uint32_t>>{
                 {1, 10, "Ana Conceição", 101}, {2, 10, "JOÃO Lima", 202}, {3, 10, "Carla", 303}}) {
            e.at = at(day, hour);
            e.razao = razao;
            e.email = "x@cliente.test";
            e.documents = {{numero, 1, 9.99, QDate(2026, 12, day + 2)}};
            store.record(e);
        }
        // The filter is {from, to, search}. "joao" finds "JOÃO Lima", ignoring both case and
        // accent.
        const std::vector<Entry> joao = store.entries({std::nullopt, std::nullopt, "joao"}, 0, 10);
        ASSERT_THAT(joao, SizeIs(1));
        EXPECT_EQ(joao[0].razao, "JOÃO Lima");
        EXPECT_EQ(joao[0].at, at(2, 10));
        EXPECT_THAT(joao[0].documents, ElementsAre(Document{202, 1, 9.99, QDate(2026, 12, 4)}));
        // December 2 to 3 counts 2, so the end date includes the rows of that whole day, here the
        // one at 10:00.
        EXPECT_EQ(store.count({QDate(2026, 12, 2), QDate(2026, 12, 3), ""}), 2);
        EXPECT_EQ(store.count({std::nullopt, std::nullopt, "303"}), 1);
        // Offset 1 and limit 1, with the newest first: Carla is row 0, so JOÃO is row 1.
        const std::vector<Entry> second = store.entries({}, 1, 1);
        ASSERT_THAT(second, SizeIs(1));
        EXPECT_EQ(second[0].razao, "JOÃO Lima");
        // Only December 1 goes. The row exactly at the cutoff stays, leaving 2.
        EXPECT_EQ(store.removeBefore(at(2, 10)), 1);
        EXPECT_EQ(store.count({}), 2);
    }
    // The handle is dropped before removeDatabase, so the named connection is no longer in use
    // when it is removed.
    connection = QSqlDatabase();
    QSqlDatabase::removeDatabase("history-queries");
}

// kill -9 at every stage of grouped and pipelined runs against a server that holds its reply to
// each message's data: a receivable the ERP marked always has its row (perhaps one that says its
// marking was still pending), and the next run completes every pending row from what the ERP
// marked. The figures of the table go to the test's output.
TEST_F(HistoryTest, KilledRunsLeaveNoMarkedReceivableWithoutItsRow) {
    // Six customers, two receivables each: six messages when grouped.
    for (int c = 4; c <= 9; ++c) {
        // For c = 4 the codes are 208 and 209; for c = 9 they are 218 and 219. That is the range
        // 208 to 219 added to codigos below.
        db_.customer(c, "Cliente " + std::to_string(c), "c" + std::to_string(c) + "@cliente.test");
        db_.receivable(200 + 2 * c, c, 1, 10.0 * c);
        db_.receivable(201 + 2 * c, c, 2, 10.0 * c + 1, 2);
    }
    std::vector<int> codigos = {101, 102, 103};
    for (int codigo = 208; codigo <= 219; ++codigo) {
        codigos.push_back(codigo);
    }
    testsupport::CaptureServer::Settings server;
    server.user = kSmtpUser;
    server.password = kSmtpPassword;
    server.pipelining = true;
    server.queueIds = true;
    // The server waits 300 ms before replying to each message's data, giving the kill a window
    // while a reply is pending.
    server.holdData = std::chrono::milliseconds(300);
    testsupport::CaptureServer smtp(server);
    settings_.portaEmail = smtp.port();

    struct Mode {
        const char* name;
        bool agrupar;
        bool umaConexao;
        bool pipelining;
    };
    // Ten kills for each of the two modes.
    constexpr int kKills = 10;
    for (const Mode& mode : {Mode{"agrupado", true, false, false},
                             Mode{"uma conexão com pipelining", false, true, true}}) {
        settings_.agrupar = mode.agrupar;
        settings_.umaConexao = mode.umaConexao;
        settings_.pipelining = mode.pipelining;
        writeFiles();
        int killsAfterAMarking = 0;
        int markedReceivables = 0;
        int pendingRows = 0;
        for (int kill = 0; kill < kKills; ++kill) {
            // Each kill starts from nothing marked and no history, so what is found afterwards
            // belongs to that kill alone.
            db_.exec("update ct_receber set cobradoporemail = null");
            fs::remove_all(state());
            // The server's count keeps growing across runs, so waits compare against the count at
            // the start of this one.
            const int storedBefore = smtp.count();
            {
                testsupport::ChildProcess run(
                    {"/usr/bin/env", "LC_ALL=", "LANG=pt_BR.UTF-8",
                     "STATE_DIRECTORY=" + state().string(), LEMBRIX_DISPATCH_PATH, "--config",
                     (dir_.path() / "ERP.INI").string(), "--db-password-file",
                     (dir_.path() / "db.pw").string(), "--smtp-password-file",
                     (dir_.path() / "smtp.pw").string(), "--date",
                     db_.referenceDate().toString(Qt::ISODate).toStdString()});
                // Killed while the server holds the reply to message 1 + kill % 5, at a moment
                // of the hold that moves with each kill.
                const int message = 1 + kill % 5;
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                // Waits up to 30 s for the server to have stored the target message, polling every
                // 5 ms.
                while (smtp.count() < storedBefore + message &&
                       std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ASSERT_GE(smtp.count(), storedBefore + message) << mode.name << " kill " << kill;
                std::this_thread::sleep_for(std::chrono::milliseconds(37 * kill % 290));
                ::kill(run.pid(), SIGKILL);
                // The status reported for a process ended by signal 9 is 128 + 9, that is 137.
                EXPECT_EQ(run.wait(), 128 + SIGKILL);
            }
            // Gathers every document number present in any row, and counts the rows whose scope
            // says their marking is pending.
            std::set<std::uint32_t> recorded;
            if (fs::exists(historyFile())) {
                for (const Entry& row : fileRows()) {
                    for (const Document& d : row.documents) {
                        recorded.insert(d.numero);
                    }
                    pendingRows += row.scope == history::kMarkingScope ? 1 : 0;
                }
            }
            int marked = 0;
            for (const int codigo : codigos) {
                // The invariant under test: any receivable marked today must appear in some row of
                // the history.
                if (db_.remindedOn(codigo) == db_.today()) {
                    ++marked;
                    EXPECT_TRUE(recorded.contains(static_cast<std::uint32_t>(codigo)))
                        << mode.name << " kill " << kill << ": receivable " << codigo
                        << " marked without its row";
                }
            }
            markedReceivables += marked;
            killsAfterAMarking += marked > 0 ? 1 : 0;
        }
        std::cout << "kill -9 (" << mode.name << "): " << kKills << " kills, " << killsAfterAMarking
                  << " after a marking, " << markedReceivables
                  << " receivables marked, each with its row; " << pendingRows
                  << " rows left with their marking pending" << std::endl;
        // At least half the kills must land after some marking, so the invariant was actually
        // exercised.
        EXPECT_GE(killsAfterAMarking, kKills / 2) << mode.name;

        // The next run completes every row the last kill left pending, and sends the rest.
        const Outcome next = dispatch({});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        for (const Entry& row : fileRows()) {
            EXPECT_FALSE(row.reason.starts_with(history::kMarkingPending))
                << row.razao << ": " << row.reason;
            if (row.scope == history::kMarkingScope) {
                EXPECT_TRUE(row.reason.starts_with(history::kMarkingLost)) << row.reason;
            }
        }
        for (const int codigo : codigos) {
            EXPECT_EQ(db_.remindedOn(codigo), db_.today()) << codigo;
        }
    }
}

}  // namespace
}  // namespace lembrix::e2e
