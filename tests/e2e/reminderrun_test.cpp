// The reminder run end to end: the ERP data in a real MariaDB, the messages through a real SMTP
// server (aiosmtpd), and a screen that records what the run shows.

#include "composition/reminderrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <netinet/in.h>
#include <QString>
#include <set>
#include <string>
#include <vector>

#include "e2e/recordingscreen.h"
#include "e2e/services.h"
#include "testing/qtapp.h"
#include "textutil/error.h"
#include "textutil/text.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::e2e {
namespace {

using composition::Page;
using run::RunOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The run's clock for everything it stamps: every log line begins with this instant and the
// report's generated line shows it to the minute, so kStamp below must be this same instant
// written day/month/year with seconds, or every log expectation fails.
const QDateTime kNow(QDate(2026, 3, 7), QTime(14, 5, 9));
// The prefix of every expected log line; it also goes into regular expressions unescaped, which
// works because it holds only digits, slashes, blanks and colons.
constexpr const char* kStamp = "07/03/2026 14:05:09";
// The trade name given to parametros: the delivered message uses it as the sender's display name
// and ends its footer line with it.
constexpr const char* kFantasia = "Distribuidora Ação";

// The body's `count` lines: each the text `rows` gives its number (1-based), empty where it
// gives none, and every line padded with blanks to the widest text.
void expectBody(const std::vector<std::string>& body, const std::map<int, QString>& rows,
                std::size_t count) {
    // The widest text sets the width every line is padded to; with no rows the width stays 0 and
    // each of the count lines is expected empty. Example: rows {2: "AB", 4: "ABCD"} with count 4
    // expect "    ", "AB  ", "    ", "ABCD".
    qsizetype width = 0;
    for (const auto& [row, text] : rows) {
        width = std::max(width, text.size());
    }
    // An ASSERT inside this void helper returns only from the helper, not from the calling test;
    // here it keeps the loop below from indexing past a shorter body.
    ASSERT_EQ(body.size(), count);
    for (std::size_t line = 1; line <= count; ++line) {
        // Row keys are 1-based line numbers, so line n is compared with body[n - 1]; a line with
        // no key is expected to be all blanks.
        const auto found = rows.find(static_cast<int>(line));
        const QString text = found == rows.end() ? QString() : found->second;
        EXPECT_EQ(body[line - 1], text.leftJustified(width, ' ').toStdString()) << "line " << line;
    }
}

// The summary line that ends a run with these counts; any duration.
std::string summary(int sent, int failed, int notProcessed) {
    // Builds a regular expression for MatchesRegex, not a literal: the counts are fixed, the
    // duration is any digits, a decimal comma and one digit, and the final dot is escaped.
    // Example: summary(1, 1, 1) matches the stamp followed by " - Resumo: enviados 1, com falha 1,
    // não processados 1; duração 12,3 s.".
    return std::string(kStamp) + " - Resumo: enviados " + std::to_string(sent) + ", com falha " +
           std::to_string(failed) + ", não processados " + std::to_string(notProcessed) +
           "; duração [0-9]+,[0-9] s\\.";
}

// A loopback port with nobody listening.
int closedPort() {
    // The socket is never made to listen, so once it is closed the port it was given has no
    // listener on the loopback address.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The value-initialised address leaves the port at zero, so bind lets the system choose a free
    // port; getsockname then reads back which one it chose.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    // ntohs turns the port from the network byte order getsockname filled in back into a plain
    // number for the port setting.
    return ntohs(address.sin_port);
}

// Each test gets its own fixture object: its own ErpTestDatabase, recording screen, ERP connection
// object, list of waits and clock; what a test does to the database rows is what its later runs
// see.
class ReminderRunTest : public ::testing::Test {
  protected:
    // Points the run at the test database and at the capture server's credentials with SSL and TLS
    // off; the SMTP port is left to useSmtp because each test starts its own server. The subject,
    // title and footer set here are what the message checks further down expect.
    void SetUp() override {
        config::Settings& s = screen_.settings;
        s.host = db_.host();
        s.porta = db_.port();
        s.banco = db_.name();
        s.usuarioBanco = db_.user();
        s.senhaBanco = db_.password();
        s.hostEmail = "127.0.0.1";
        s.usuarioEmail = kSmtpUser;
        s.senhaEmail = kSmtpPassword;
        s.ssl = false;
        s.tls = false;
        s.assunto = "Aviso: boleto próximo do vencimento";
        s.titulo = "AVISO DE VENCIMENTO";
        s.rodape = "Dúvidas: (11) 5555-0000";
        // The run's reference date is the test database's, so a receivable created N days out is
        // due N days after the date the run works from.
        screen_.date = ymd(db_.referenceDate());
    }

    // Must come after the capture server is started and before run(); the server's port is the
    // only setting it changes.
    void useSmtp(const testsupport::CaptureServer& smtp) {
        screen_.settings.portaEmail = smtp.port();
    }

    // Builds options that make the run deterministic, then lets the caller's adjust change any of
    // them last, as ThrottleTest does for the throttle waits; the result is what dispararAvisos
    // returns, and its outcome, detail and summary are what the tests check.
    run::RunResult run(const std::function<void(composition::RunOptions&)>& adjust = {}) {
        composition::RunOptions options;
        options.pause = std::chrono::milliseconds(0);
        // Brazilian Portuguese formatting gives the decimal comma in the summary's duration, "R$
        // 1.234,50" in the body and "0,005" in the throttle lines.
        options.locale = QLocale(QLocale::Portuguese, QLocale::Brazil);
        // A fixed now keeps every stamp equal to kStamp however long the run really takes.
        options.now = [] { return kNow; };
        // The run's waits are recorded, not slept; its clock moves only by them.
        options.clock = [this] { return clock_; };
        // Each wait is put into the screen's events as "wait" so PaceTest can check a pump follows
        // it, kept in waits_ for the tests that compare waits exactly, and added to clock_ so the
        // run sees time pass without sleeping.
        options.wait = [this](std::chrono::milliseconds time) {
            screen_.events.emplace_back("wait");
            waits_.push_back(time);
            clock_ += time;
        };
        // The screen's pump records "pump" and runs its onPump hook, so each pump takes its place
        // among the screen events in order.
        options.pump = [this] { screen_.pump(); };
        if (adjust) {
            adjust(options);
        }
        // The observer the run reports to is built over the recording screen and its settings; it
        // stays alive in this scope for the whole of dispararAvisos, which is handed it by
        // reference.
        const auto observer = composition::screenObserver(screen_, screen_.settings, options);
        // A new ReminderRun on each call, over the fixture's single database_, so a second run in
        // the same test sees the marks the first one left.
        composition::ReminderRun reminderRun(database_, options);
        return reminderRun.dispararAvisos(screen_.settings, screen_.date, *observer);
    }

    // Three customers, one receivable each, due today, tomorrow and in three days.
    void threeReceivables() {
        // Registers the trade name in parametros; EmptyParametersGiveFormZeroAndNoTradeName leaves
        // this call out to see the run without a parameters row.
        db_.parametros(kFantasia, 7);
        db_.customer(1, "Ana Souza", "ana@cliente.test");
        db_.customer(2, "Bruno Lima", "bruno@cliente.test");
        db_.customer(3, "Carla Dias", "carla@cliente.test");
        // The arguments are code, customer, days from the reference date to the due date, and
        // value, so these three are due in 0, 1 and 3 days, each for a different customer.
        db_.receivable(101, 1, 0, 10.0);
        db_.receivable(102, 2, 1, 20.0);
        db_.receivable(103, 3, 3, 30.0);
    }

    // The test side of the MariaDB database: tests create rows, run SQL and read marks through it.
    ErpTestDatabase db_;
    RecordingScreen screen_;
    // The connection object handed to every ReminderRun this fixture builds.
    erp::ErpDatabase database_;
    // Every wait the run asked for, in order; ThrottleTest and PaceTest compare it exactly.
    std::vector<std::chrono::milliseconds> waits_;
    // Starts one hour past the clock's epoch and moves only in the wait hook, so time passes for
    // the run only through recorded waits.
    std::chrono::steady_clock::time_point clock_{std::chrono::hours{1}};
};

// Runs twice over the same receivables: the first run's server refuses the second customer, which
// ends that run with one sent; the second run, against a server that takes everything, sends only
// the two left, because the first is already marked for today.
TEST_F(ReminderRunTest, SecondRefusedEndsTheRunAndTheNextRunSendsTheRest) {
    threeReceivables();
    {
        // Scoped so this server is gone before the second run starts its own; the listed recipient
        // is the one it refuses.
        testsupport::CaptureServer smtp = startSmtp({"bruno@cliente.test"});
        useSmtp(smtp);
        const run::RunResult result = run();

        EXPECT_EQ(result.outcome, RunOutcome::Failed);
        EXPECT_EQ(result.summary.sent, 1);
        // The detail carries the server's 550 reply after the run's fixed error prefix.
        EXPECT_THAT(result.detail, StartsWith("Erro ao disparar email. Erro: "));
        EXPECT_THAT(result.detail, HasSubstr("550"));
        ASSERT_EQ(screen_.logs.size(), 3u);
        // Three log lines: the sent line, the error line ending with the same detail the result
        // carries, and the summary.
        EXPECT_EQ(screen_.logs[0],
                  std::string(kStamp) + " - Enviado: Ana Souza [ana@cliente.test]");
        EXPECT_EQ(screen_.logs[1], std::string(kStamp) +
                                       " - ERRO: Bruno Lima [bruno@cliente.test] " + result.detail);
        // Stopped at the failure: Carla was not processed.
        EXPECT_THAT(screen_.logs[2], MatchesRegex(summary(1, 1, 1)));
        // One message box, the failure's detail after the fixed prefix.
        EXPECT_THAT(screen_.boxes,
                    ElementsAre("Erro ao disparar email de aviso: " + result.detail));
        // The pumps at their points: start, after connecting, after the pause, before each
        // receivable and while a message goes out. Ana's line waits for her marking, whose
        // answer is read once Bruno's message has failed.
        EXPECT_THAT(screen_.events,
                    ElementsAre("pump", "page:Logs", "pump", "max:3", "pos:0",
                                "label:Qtde de disparos : 3", "pump", "pump", "pos:1", "pump",
                                "pump", "pos:2", "log", "log", "box", "log"));
        // Only the first customer's message reached the server; the refused one was not kept and
        // the third was never tried.
        EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("ana@cliente.test"));
        // Only the delivered receivable carries today's mark; the refused and the unprocessed ones
        // stay unmarked for the next run.
        EXPECT_EQ(db_.remindedOn(101), db_.today());
        EXPECT_EQ(db_.remindedOn(102), std::nullopt);
        EXPECT_EQ(db_.remindedOn(103), std::nullopt);
    }
    // The run let go of the dispatch lock although it failed.
    const std::string lock = "'" + composition::ReminderRun::lockName(db_.name()) + "'";
    // get_lock with a zero timeout returns 1 only when no other session holds the named lock, so
    // this proves the failed run released it; from here the test's own session holds it.
    EXPECT_EQ(db_.scalar("select get_lock(" + lock + ", 0)").toInt(), 1);
    // Released again at once, or the second run below would find the lock held and end as Busy.
    db_.exec("do release_lock(" + lock + ")");

    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);
    // Only logs are cleared; events keep piling up but are not checked for this run.
    screen_.logs.clear();
    // The first receivable was marked today, so this run finds only the two unmarked ones.
    const run::RunResult again = run();
    EXPECT_EQ(again.outcome, RunOutcome::Completed);
    EXPECT_EQ(again.summary.sent, 2);
    // The second and third customers, in that order; the first is not reminded twice.
    EXPECT_THAT(deliveredRecipients(smtp), ElementsAre("bruno@cliente.test", "carla@cliente.test"));
    EXPECT_THAT(screen_.logs,
                ElementsAre(std::string(kStamp) + " - Enviado: Bruno Lima [bruno@cliente.test]",
                            std::string(kStamp) + " - Enviado: Carla Dias [carla@cliente.test]",
                            MatchesRegex(summary(2, 0, 0))));
    // Both now carry today's mark.
    EXPECT_EQ(db_.remindedOn(102), db_.today());
    EXPECT_EQ(db_.remindedOn(103), db_.today());
}

// A receivable due in four days falls outside the window the run looks at, so the run completes
// with a count of zero, one notice line and no message.
TEST_F(ReminderRunTest, NothingDueShowsZeroAndSaysSo) {
    db_.parametros(kFantasia, 7);
    db_.customer(1, "Ana Souza", "ana@cliente.test");
    db_.receivable(101, 1, 4, 10.0);
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    const run::RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Completed);
    // With nothing to send the run shows maximum 0 and position 0 and logs its notice, then pumps
    // once before the summary; there are no per-receivable pumps or position steps.
    EXPECT_THAT(screen_.events, ElementsAre("pump", "page:Logs", "pump", "max:0", "pos:0",
                                            "label:Qtde de disparos : 0", "log", "pump", "log"));
    EXPECT_THAT(screen_.logs,
                ElementsAre(std::string(kStamp) +
                                " - Nenhum aviso a disparar: nenhum boleto em aberto vence nos "
                                "próximos três dias.",
                            MatchesRegex(summary(0, 0, 0))));
    // The server never received a message.
    EXPECT_EQ(smtp.count(), 0);
}

// One way a run ends before it sends anything, with what the result and the screen must show for
// it.
struct QuietEnd {
    const char* name;
    // Applied to the settings or the database after threeReceivables and the server start, just
    // before the run.
    std::function<void(config::Settings&, ErpTestDatabase&)> change;
    // The page the screen is left on: configuration for missing or broken settings, logs for a
    // Sunday.
    Page page;
    RunOutcome outcome;
    const char* detail;  // expected detail, when it is fixed
    const char* logged;  // the start of the one log line, or nothing logged
};

// Lets gtest print a case by its name instead of dumping the struct's bytes in failure messages.
void PrintTo(const QuietEnd& c, std::ostream* os) {
    *os << c.name;
}

// The fixed words before the connection's reason in the single log line of a failed connection.
constexpr const char* kConnectLine = " - Não foi possível conectar ao banco de dados: ";

// Reuses the fixture's setup, run and helpers, with the case as its parameter.
class QuietEndTest : public ReminderRunTest, public ::testing::WithParamInterface<QuietEnd> {};

// Every case starts with three receivables due and a server that would take everything, so any
// message or mark afterwards means the run went too far.
TEST_P(QuietEndTest, EndsOnItsPageShowingAndSendingNothing) {
    threeReceivables();
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);
    GetParam().change(screen_.settings, db_);
    // Only the Sunday case moves the reference date; the others keep the database's.
    if (GetParam().outcome == RunOutcome::Sunday) {
        QDate sunday = db_.referenceDate();
        // Walks forward day by day from the reference date to the first Sunday, which is the date
        // itself if it already is one; at most six steps, as Qt numbers weekdays Monday 1 to
        // Sunday 7.
        while (sunday.dayOfWeek() != Qt::Sunday) {
            sunday = sunday.addDays(1);
        }
        screen_.date = ymd(sunday);
    }

    const run::RunResult result = run();

    EXPECT_EQ(result.outcome, GetParam().outcome);
    // A null detail leaves the result's detail unchecked, as for connection errors whose text
    // comes from the server; an empty string, as in the Sunday case, demands an empty detail.
    if (GetParam().detail != nullptr) {
        EXPECT_EQ(result.detail, GetParam().detail);
    }
    EXPECT_EQ(screen_.page, GetParam().page);
    // Cases with a missing setting log nothing at all, not even a summary line.
    if (GetParam().logged == nullptr) {
        EXPECT_TRUE(screen_.logs.empty());
    } else {
        // Its one line, then the summary that ends every run.
        ASSERT_EQ(screen_.logs.size(), 2u);
        EXPECT_THAT(screen_.logs[0], StartsWith(std::string(kStamp) + GetParam().logged));
        EXPECT_THAT(screen_.logs[1], MatchesRegex(summary(0, 0, 0)));
        // The reason follows the fixed words.
        if (GetParam().outcome == RunOutcome::ConnectFailed) {
            // The failed connection's reason is both the result's detail and the end of its log
            // line, and it is never empty.
            EXPECT_THAT(screen_.logs[0], HasSubstr(result.detail));
            EXPECT_FALSE(result.detail.empty());
        }
    }
    // None of these ends shows a message box.
    EXPECT_TRUE(screen_.boxes.empty());
    // The counter label appears only once the run has counted receivables, which none of these
    // ends reaches.
    for (const auto& event : screen_.events) {
        EXPECT_THAT(event, ::testing::Not(StartsWith("label:")));
    }
    EXPECT_EQ(smtp.count(), 0);
    // The first receivable stays unmarked; the server count already shows that no message went
    // out.
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// Each case's name becomes its test's name through the lambda at the end, so names hold only
// letters and digits as gtest requires. A missing setting's detail is its name, and with several
// missing, host; a blank host counts as set but fails to connect; port text outside 1 to 65535 or
// not a number ends as a failed connection, with a fixed reason only for the range, letter and
// blank cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuietEndTest,
    ::testing::Values(
        QuietEnd{"HostEmpty", [](auto& s, auto&) { s.host.clear(); }, Page::Configuracoes,
                 RunOutcome::MissingSetting, "host", nullptr},
        QuietEnd{"DatabaseEmpty", [](auto& s, auto&) { s.banco.clear(); }, Page::Configuracoes,
                 RunOutcome::MissingSetting, "banco", nullptr},
        QuietEnd{"SmtpUserEmpty", [](auto& s, auto&) { s.usuarioEmail.clear(); },
                 Page::Configuracoes, RunOutcome::MissingSetting, "usuarioemail", nullptr},
        QuietEnd{"AllEmptyNamesHostFirst",
                 [](auto& s, auto&) {
                     // With all three cleared the detail still names host, so host is checked
                     // before the database name and the SMTP user.
                     s.host.clear();
                     s.banco.clear();
                     s.usuarioEmail.clear();
                 },
                 Page::Configuracoes, RunOutcome::MissingSetting, "host", nullptr},
        QuietEnd{"BlankHostCountsAsTextButDoesNotConnect", [](auto& s, auto&) { s.host = " "; },
                 Page::Configuracoes, RunOutcome::ConnectFailed, nullptr, kConnectLine},
        QuietEnd{"PortNotAnInteger", [](auto& s, auto&) { s.porta = "33o6"; }, Page::Configuracoes,
                 RunOutcome::ConnectFailed, nullptr, kConnectLine},
        // A port outside 1-65535 ends the run as a failed connection does, with its reason.
        QuietEnd{"PortZero", [](auto& s, auto&) { s.porta = "0"; }, Page::Configuracoes,
                 RunOutcome::ConnectFailed, "Porta inválida: \"0\" (fora de 1 a 65535)",
                 kConnectLine},
        QuietEnd{"PortBeyondRange", [](auto& s, auto&) { s.porta = "65536"; }, Page::Configuracoes,
                 RunOutcome::ConnectFailed, "Porta inválida: \"65536\" (fora de 1 a 65535)",
                 kConnectLine},
        QuietEnd{"PortNegative", [](auto& s, auto&) { s.porta = "-1"; }, Page::Configuracoes,
                 RunOutcome::ConnectFailed, "Porta inválida: \"-1\" (fora de 1 a 65535)",
                 kConnectLine},
        QuietEnd{"PortLetters", [](auto& s, auto&) { s.porta = "abc"; }, Page::Configuracoes,
                 RunOutcome::ConnectFailed, "Porta inválida: \"abc\"", kConnectLine},
        QuietEnd{"PortOnlyBlanks", [](auto& s, auto&) { s.porta = "  "; }, Page::Configuracoes,
                 RunOutcome::ConnectFailed, "Porta inválida: \"  \"", kConnectLine},
        QuietEnd{"DatabaseUnreachable",
                 [](auto& s, auto&) { s.porta = std::to_string(closedPort()); },
                 Page::Configuracoes, RunOutcome::ConnectFailed, nullptr, kConnectLine},
        QuietEnd{"WrongDatabasePassword", [](auto& s, auto&) { s.senhaBanco = "wrong"; },
                 Page::Configuracoes, RunOutcome::ConnectFailed, nullptr, kConnectLine},
        QuietEnd{"UnknownDatabase", [](auto& s, auto&) { s.banco = "nao_existe"; },
                 Page::Configuracoes, RunOutcome::ConnectFailed, nullptr, kConnectLine},
        QuietEnd{"ReferenceDateSunday", [](auto&, auto&) {}, Page::Logs, RunOutcome::Sunday, "",
                 " - Domingo: nenhum aviso é disparado."}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks typed around the port are not part of it: the run connects and sends.
TEST_F(ReminderRunTest, PortWithBlanksAroundItConnects) {
    // Receivables come one per loop pass, so each run has exactly one unmarked receivable due
    // today; those of earlier passes carry today's mark and are skipped.
    db_.parametros(kFantasia, 7);
    db_.customer(1, "Ana Souza", "ana@cliente.test");
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);
    // The port exactly as the test database gives it; the loop wraps it in a leading blank, a
    // trailing blank, and a tab with two trailing blanks.
    const std::string port = db_.port();
    int codigo = 100;
    for (const std::string& text : {" " + port, port + " ", "\t" + port + "  "}) {
        // Each pass's failures are labelled with its port text between quotes, so the blanks show.
        SCOPED_TRACE("\"" + text + "\"");
        // Pre-increment gives codes 101, 102 and 103 in the three passes, the same codes the
        // remindedOn check reads.
        db_.receivable(++codigo, 1, 0, 10.0);
        screen_.settings.porta = text;
        const run::RunResult result = run();
        EXPECT_EQ(result.outcome, RunOutcome::Completed) << result.detail;
        EXPECT_EQ(result.summary.sent, 1);
        EXPECT_EQ(screen_.page, Page::Logs);
        EXPECT_EQ(db_.remindedOn(codigo), db_.today());
    }
    // One message per pass, three in all to the one server.
    EXPECT_EQ(smtp.count(), 3);
}

// One shape of the customer's e-mail text and what the run must do with it.
struct EmailText {
    const char* name;
    std::string email;                   // cliente.email as the ERP holds it
    std::vector<std::string> delivered;  // RCPT TO, in order; none when the reminder fails
    const char* refusal;                 // what the failure line ends with
};

void PrintTo(const EmailText& c, std::ostream* os) {
    *os << c.name;
}

class EmailTextTest : public ReminderRunTest, public ::testing::WithParamInterface<EmailText> {};

// Each recipient is an address the ERP shows, or the reminder fails, names the text, sends
// nothing and leaves the receivable unmarked.
TEST_P(EmailTextTest, SendsToExactlyTheShownAddressesOrFails) {
    // Each case has one customer with one receivable due tomorrow, holding the case's text as its
    // e-mail.
    const EmailText& c = GetParam();
    db_.parametros(kFantasia, 7);
    db_.customer(1, "Ana Souza", c.email);
    db_.receivable(101, 1, 1, 10.0);
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    const run::RunResult result = run();

    // The log shows the e-mail text through printableText, which is why a line break appears as
    // \x0A in the expected lines.
    const std::string who = "Ana Souza [" + textutil::printableText(c.email) + "]";
    // An empty delivered list marks a case the run must refuse: a failure with the refusal as
    // detail, nothing sent and no mark.
    if (c.delivered.empty()) {
        EXPECT_EQ(result.outcome, RunOutcome::Failed);
        EXPECT_EQ(result.detail, c.refusal);
        EXPECT_THAT(screen_.logs,
                    ElementsAre(std::string(kStamp) + " - ERRO: " + who + " " + c.refusal,
                                MatchesRegex(summary(0, 1, 0))));
        EXPECT_EQ(smtp.count(), 0);
        EXPECT_EQ(db_.remindedOn(101), std::nullopt);
    } else {
        // Otherwise the text splits into exactly the delivered addresses, in order, and the
        // receivable is marked.
        EXPECT_EQ(result.outcome, RunOutcome::Completed) << result.detail;
        EXPECT_THAT(screen_.logs, ElementsAre(std::string(kStamp) + " - Enviado: " + who,
                                              MatchesRegex(summary(1, 0, 0))));
        EXPECT_EQ(deliveredRecipients(smtp), c.delivered);
        EXPECT_EQ(db_.remindedOn(101), db_.today());
    }
}

// Commas, semicolons and pipes separate addresses; blanks, tabs, line breaks and repeated or
// trailing separators around them are dropped, and a quoted display name may hold a comma. A line
// break inside an address, brackets inside one, a second bracketed address after a name, or a text
// with no address at all make the reminder fail with the refusal shown.
INSTANTIATE_TEST_SUITE_P(
    Texts, EmailTextTest,
    ::testing::Values(
        EmailText{"TabAfterAComma", "a@x.test,\tb@y.test", {"a@x.test", "b@y.test"}, nullptr},
        EmailText{"LineBreaksAroundASemicolon",
                  "a@x.test\r\n;\r\nb@y.test\r\n",
                  {"a@x.test", "b@y.test"},
                  nullptr},
        EmailText{"FinalComma", "ana@cliente.test,", {"ana@cliente.test"}, nullptr},
        EmailText{"DoubledSeparators", "a@x.test,,b@y.test|", {"a@x.test", "b@y.test"}, nullptr},
        EmailText{"QuotedNameWithAComma",
                  "\"Silva, Ana\" <ana@cliente.test>",
                  {"ana@cliente.test"},
                  nullptr},
        EmailText{"CommandAfterALineBreak",
                  "a@x.test\nRCPT TO:<evil@x.test>",
                  {},
                  "Endereço de e-mail recusado: \"a@x.test\\x0ARCPT TO:<evil@x.test>\" contém "
                  "caractere de controle"},
        EmailText{"BracketsInsideTheAddress",
                  "a<b>@x.test",
                  {},
                  "Endereço de e-mail recusado: \"a<b>@x.test\" não é um endereço"},
        EmailText{"SecondAddressAfterAName",
                  "ok@x.test; Ana <evil@x.test> <a@x.test>",
                  {},
                  "Endereço de e-mail recusado: \"Ana <evil@x.test> <a@x.test>\" não é um "
                  "endereço"},
        EmailText{"OnlySeparators", ";", {}, "Nenhum endereço de e-mail no texto \";\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The database account can read but not update, so the message goes out and then its marking is
// refused; the reminder counts as failed although the server kept its message.
TEST_F(ReminderRunTest, RefusedMarkingIsAFailedReminderAfterTheSend) {
    db_.parametros(kFantasia, 7);
    db_.customer(1, "Ana Souza", "ana@cliente.test");
    db_.receivable(101, 1, 1, 10.0);
    // A read-only account from the test database, used for the run's own connection.
    const auto [user, password] = db_.readOnlyUser();
    screen_.settings.usuarioBanco = user;
    screen_.settings.senhaBanco = password;
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    const run::RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    // The detail is the database's refusal of the update.
    EXPECT_THAT(result.detail, HasSubstr("UPDATE command denied"));
    EXPECT_THAT(
        screen_.logs,
        ElementsAre(std::string(kStamp) + " - ERRO: Ana Souza [ana@cliente.test] " + result.detail,
                    MatchesRegex(summary(0, 1, 0))));
    // The described words, then the grant the account lacks.
    EXPECT_THAT(
        screen_.boxes,
        ElementsAre("Erro ao disparar email de aviso: " + result.detail + "\nUsuário \"" + user +
                    "\" sem permissão: peça ao administrador do banco \"grant update "
                    "(cobradoporemail) on " +
                    db_.name() + ".ct_receber\"."));
    // The server kept the message even though the run counts it as failed and left the receivable
    // unmarked.
    EXPECT_EQ(smtp.count(), 1);
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// A marking goes to the server while the next message is sent; that message is handed over
// only once the marking succeeded, so a refused marking still stops the run before another
// customer is reminded.
TEST_F(ReminderRunTest, RefusedMarkingHoldsTheNextMessageBack) {
    // Three receivables; a trigger refuses a mark on the second, so its message is delivered but
    // its marking fails.
    threeReceivables();
    // The trigger fires only when receivable 102 gets a non-null mark, so clearing marks, as each
    // loop pass does, still passes.
    db_.exec(
        "create trigger refuse_102 before update on ct_receber for each row "
        "if new.codigo = 102 and new.cobradoporemail is not null then signal sqlstate '45000' set "
        "message_text = 'marcação recusada'; "
        "end if");
    // The SMTP mode of one pass: a connection per message with or without pipelining, or one
    // pipelined session for the whole run.
    struct Mode {
        const char* name;
        bool oneSession;
        bool pipelining;  // asked for and offered
    };
    for (const Mode mode : {Mode{"a connection per message", false, false},
                            Mode{"a pipelined connection per message", false, true},
                            Mode{"one pipelined session", true, true}}) {
        SCOPED_TRACE(mode.name);
        // Clears every mark at the start of each pass so each mode starts from the same three
        // unmarked receivables.
        db_.exec("update ct_receber set cobradoporemail = null");
        screen_.logs.clear();
        screen_.boxes.clear();
        // The run's settings and the server's offer agree in each pass: pipelining is asked for
        // only when the server offers it.
        screen_.settings.umaConexao = mode.oneSession;
        screen_.settings.pipelining = mode.pipelining;
        testsupport::CaptureServer::Settings settings;
        settings.user = kSmtpUser;
        settings.password = kSmtpPassword;
        settings.pipelining = mode.pipelining;
        // A fresh server per pass, so its delivered recipients belong to this mode only.
        testsupport::CaptureServer smtp(settings);
        useSmtp(smtp);

        const run::RunResult result = run();

        EXPECT_EQ(result.outcome, RunOutcome::Failed);
        // One sent, the first customer; the second counts as failed although delivered, and the
        // third as not processed.
        EXPECT_EQ(result.summary.sent, 1);
        EXPECT_THAT(result.detail, HasSubstr("marcação recusada"));
        EXPECT_THAT(screen_.logs,
                    ElementsAre(std::string(kStamp) + " - Enviado: Ana Souza [ana@cliente.test]",
                                std::string(kStamp) + " - ERRO: Bruno Lima [bruno@cliente.test] " +
                                    result.detail,
                                MatchesRegex(summary(1, 1, 1))));
        EXPECT_THAT(screen_.boxes,
                    ElementsAre("Erro ao disparar email de aviso: " + result.detail));
        // Carla's message went out up to its data (on the pipelined session only its group,
        // behind the end of Bruno's), but without the end the server keeps nothing.
        EXPECT_THAT(deliveredRecipients(smtp),
                    ElementsAre("ana@cliente.test", "bruno@cliente.test"));
        // Only the first receivable is marked, in every mode.
        EXPECT_EQ(db_.remindedOn(101), db_.today());
        EXPECT_EQ(db_.remindedOn(102), std::nullopt);
        EXPECT_EQ(db_.remindedOn(103), std::nullopt);
    }
}

// One customer with two addresses in one text and a name with a letter outside the body's 8-bit
// set, one receivable due in two days as its second instalment, checked from envelope to padded
// body.
TEST_F(ReminderRunTest, DeliveredMessageReadsBackAsLaidOut) {
    db_.parametros(kFantasia, 7);
    // The e-mail text holds two addresses separated by a semicolon and a blank; the name's letter
    // is kept as-is only in the log.
    db_.customer(1, "Conceição Łopes", "conceicao@cliente.test; financeiro@cliente.test");
    // Code 4711, due in two days, value 1234.5, and a fifth argument the body shows as instalment
    // number 2.
    db_.receivable(4711, 1, 2, 1234.5, 2);
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    ASSERT_EQ(run().outcome, RunOutcome::Completed);

    // The log keeps the name as it is; the body has it through the 8-bit grid.
    EXPECT_THAT(
        screen_.logs,
        ElementsAre(std::string(kStamp) + " - Enviado: Conceição Łopes [conceicao@cliente.test; "
                                          "financeiro@cliente.test]",
                    MatchesRegex(summary(1, 0, 0))));
    ASSERT_EQ(smtp.count(), 1);
    // Both addresses of the text become recipients of the one message, in the order written.
    EXPECT_THAT(smtp.envelope(1, "rcpt"),
                ElementsAre("conceicao@cliente.test", "financeiro@cliente.test"));
    const ReadMessage m = readMessage(smtp.messageFile(1));
    EXPECT_EQ(m.subject, "Aviso: boleto próximo do vencimento");
    // The trade name is the sender's display name, while the sender and reply-to addresses are the
    // SMTP user.
    EXPECT_EQ(m.fromName, kFantasia);
    EXPECT_EQ(m.fromAddress, kSmtpUser);
    EXPECT_EQ(m.replyTo, kSmtpUser);
    EXPECT_EQ(m.rootType, "multipart/mixed");
    EXPECT_THAT(m.partTypes, ElementsAre("text/plain"));
    // The plain-text body begins with a byte order mark.
    EXPECT_TRUE(m.bodyHasBom);

    // The due date the document line shows, two days after the test database's today.
    const QDate due = db_.today().addDays(2);
    // Rows are 1-based and unlisted rows are blank; the letter outside the 8-bit set reads back as
    // a question mark in the greeting, and the value shows Brazilian grouping and a decimal comma.
    const std::map<int, QString> rows = {
        {2, "AVISO DE VENCIMENTO"},
        {4, "RELATORIO GERADO: 07/03/2026 14:05"},
        {7, "Olá Conceição ?opes,"},
        {9, "Informamos que seu boleto vencerá nos próximos dias."},
        {10,
         "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
         "enviaremos em seguida."},
        {11,
         "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este "
         "e-mail."},
        {13, "Documento número: 4711 Parcela: 2   Vencimento: " + due.toString("dd/MM/yyyy") +
                 "   Valor:  R$ 1.234,50"},
        {16, "Dúvidas: (11) 5555-0000"},
        {18, "Relatório gerado automaticamente pela central da Distribuidora Ação"},
    };
    // Eighteen lines in all, each padded to the width of the longest row.
    expectBody(m.bodyLines, rows, 18);
    // Marked with today once the message was taken.
    EXPECT_EQ(db_.remindedOn(4711), db_.today());
}

// The summary line of a grouped run: messages and receivables; any duration.
std::string groupedSummary(const std::string& counts) {
    return std::string(kStamp) + " - Resumo: " + counts + "; duração [0-9]+,[0-9] s\\.";
}

// With AGRUPAR=1 a customer's receivables due in the run go in one message, one document line
// each in due-date order, and are marked together once the server took it; one already
// reminded today is neither in it nor touched (a trigger refuses any update of it). A message
// the server refuses leaves every one of them unmarked.
TEST_F(ReminderRunTest, GroupedReminderHoldsTheCustomersReceivablesAndMarksThemTogether) {
    // One customer with three receivables: one due in three days, one due tomorrow as instalment
    // 2, and one due in two days but already marked today.
    db_.parametros(kFantasia, 7);
    db_.customer(1, "Ana Souza", "ana@cliente.test");
    db_.receivable(101, 1, 3, 30.0);
    db_.receivable(102, 1, 1, 1234.5, 2);
    db_.receivable(103, 1, 2, 20.0);
    // Already reminded today, so the run must leave this receivable out of the group.
    db_.exec("update ct_receber set cobradoporemail = current_date where codigo = 103");
    // Any update of 103 fails, so touching it at all, even to mark it again, would make the run
    // fail.
    db_.exec(
        "create trigger keep_103 before update on ct_receber for each row "
        "if old.codigo = 103 then signal sqlstate '45000' set message_text = '103 alterado'; "
        "end if");
    screen_.settings.agrupar = true;
    // The documents appear as code/instalment in due-date order: 102, due tomorrow, before 101,
    // due in three days.
    const std::string who = "Ana Souza [ana@cliente.test] (documentos 102/2, 101/1)";
    {
        // This server refuses the customer's only address, so the grouped message fails.
        testsupport::CaptureServer smtp = startSmtp({"ana@cliente.test"});
        useSmtp(smtp);
        const run::RunResult result = run();

        EXPECT_EQ(result.outcome, RunOutcome::Failed);
        // One failed message that held two receivables.
        EXPECT_EQ(result.summary.failed, 1);
        EXPECT_EQ(result.summary.failedReceivables, 2);
        EXPECT_THAT(screen_.logs,
                    ElementsAre(std::string(kStamp) + " - ERRO: " + who + " " + result.detail,
                                MatchesRegex(groupedSummary(
                                    "enviadas 0 mensagens \\(0 recebíveis\\), com falha 1 "
                                    "mensagem \\(2 recebíveis\\), não processadas 0 mensagens "
                                    "\\(0 recebíveis\\)"))));
        // The refused message was not kept, and neither receivable of the group was marked; 103
        // keeps its earlier mark.
        EXPECT_EQ(smtp.count(), 0);
        EXPECT_EQ(db_.remindedOn(101), std::nullopt);
        EXPECT_EQ(db_.remindedOn(102), std::nullopt);
        EXPECT_EQ(db_.remindedOn(103), db_.today());
    }

    // A second run with a server that takes everything; the two receivables, still unmarked, go
    // out together.
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);
    screen_.logs.clear();
    screen_.boxes.clear();
    const run::RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Completed);
    EXPECT_EQ(result.summary.sent, 1);
    EXPECT_EQ(result.summary.sentReceivables, 2);
    EXPECT_THAT(screen_.logs,
                ElementsAre(std::string(kStamp) + " - Enviado: " + who,
                            MatchesRegex(groupedSummary(
                                "enviadas 1 mensagem \\(2 recebíveis\\), com falha 0 mensagens "
                                "\\(0 recebíveis\\), não processadas 0 mensagens \\(0 "
                                "recebíveis\\)"))));
    EXPECT_TRUE(screen_.boxes.empty());
    // The counter counts messages: one, though the message holds two receivables.
    EXPECT_THAT(screen_.events, ::testing::Contains("label:Qtde de disparos : 1"));
    ASSERT_EQ(smtp.count(), 1);
    EXPECT_THAT(smtp.envelope(1, "rcpt"), ElementsAre("ana@cliente.test"));
    const ReadMessage m = readMessage(smtp.messageFile(1));
    EXPECT_EQ(m.subject, "Aviso: boleto próximo do vencimento");
    // The described layout, the two document lines on consecutive rows and the footer rows
    // after them; every line as wide as the widest.
    const auto dueIn = [this](int days) {
        return db_.today().addDays(days).toString("dd/MM/yyyy");
    };
    const std::map<int, QString> rows = {
        {2, "AVISO DE VENCIMENTO"},
        {4, "RELATORIO GERADO: 07/03/2026 14:05"},
        {7, "Olá Ana Souza,"},
        {9, "Informamos que seu boleto vencerá nos próximos dias."},
        {10,
         "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
         "enviaremos em seguida."},
        {11,
         "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este "
         "e-mail."},
        {13,
         "Documento número: 102 Parcela: 2   Vencimento: " + dueIn(1) + "   Valor:  R$ 1.234,50"},
        {14, "Documento número: 101 Parcela: 1   Vencimento: " + dueIn(3) + "   Valor:  R$ 30,00"},
        {17, "Dúvidas: (11) 5555-0000"},
        {19, "Relatório gerado automaticamente pela central da Distribuidora Ação"},
    };
    // One line longer than a single reminder's body: the second document line pushes the footer
    // rows down by one.
    expectBody(m.bodyLines, rows, 19);
    EXPECT_EQ(db_.remindedOn(101), db_.today());
    EXPECT_EQ(db_.remindedOn(102), db_.today());
    // 103 still carries the mark it had before both runs; the trigger would have failed any update
    // of it.
    EXPECT_EQ(db_.remindedOn(103), db_.today());
}

// A customer whose receivables carry different e-mail texts gets one message per text, each
// marked on its own.
TEST_F(ReminderRunTest, GroupedReminderPerEmailText) {
    // Two customers with the same name but different e-mail texts; the first has receivables due
    // in 1 and 3 days, the second one due in 2.
    db_.parametros(kFantasia, 7);
    db_.customer(1, "Ana Souza", "ana@cliente.test");
    db_.customer(2, "Ana Souza", "financeiro@cliente.test");
    db_.receivable(101, 1, 1, 10.0);
    db_.receivable(102, 2, 2, 20.0);
    db_.receivable(103, 1, 3, 30.0);
    screen_.settings.agrupar = true;
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    ASSERT_EQ(run().outcome, RunOutcome::Completed);

    // Two messages, one per address; the matcher leaves their order open.
    EXPECT_THAT(deliveredRecipients(smtp),
                UnorderedElementsAre("ana@cliente.test", "financeiro@cliente.test"));
    // The logs contain both sent lines, with "documentos" for two and "documento" for one; their
    // order and the summary are not checked here.
    EXPECT_THAT(screen_.logs,
                ::testing::IsSupersetOf(
                    {std::string(kStamp) +
                         " - Enviado: Ana Souza [ana@cliente.test] (documentos 101/1, 103/1)",
                     std::string(kStamp) +
                         " - Enviado: Ana Souza [financeiro@cliente.test] (documento 102/1)"}));
    // All three receivables are marked, each by the message that held it.
    for (const int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), db_.today()) << codigo;
    }
}

// No parametros call, so the run finds no parameters row; of two receivables due tomorrow that
// differ only in their last argument, 0 and 7, only the one with 0 is reminded.
TEST_F(ReminderRunTest, EmptyParametersGiveFormZeroAndNoTradeName) {
    db_.customer(1, "Ana Souza", "ana@cliente.test");
    // Sixth argument 0 here and 7 on the next line; only this one is sent and marked.
    db_.receivable(101, 1, 1, 10.0, 1, 0);
    db_.receivable(102, 1, 1, 10.0, 1, 7);
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    ASSERT_EQ(run().outcome, RunOutcome::Completed);

    ASSERT_EQ(smtp.count(), 1);
    const ReadMessage m = readMessage(smtp.messageFile(1));
    // Index 17 is the last of eighteen lines; trimming drops the padding, and the footer ends
    // right after "central da" with no trade name.
    ASSERT_EQ(m.bodyLines.size(), 18u);
    EXPECT_EQ(QString::fromStdString(m.bodyLines[17]).trimmed().toStdString(),
              "Relatório gerado automaticamente pela central da");
    // Without a trade name the sender's display name is empty.
    EXPECT_EQ(m.fromName, "");
    EXPECT_EQ(db_.remindedOn(101), db_.today());
    EXPECT_EQ(db_.remindedOn(102), std::nullopt);
}

// The test's own session takes the run's lock first, so the run finds another station dispatching
// and ends as Busy with one notice line and the summary.
TEST_F(ReminderRunTest, LockHeldElsewhereSendsNothing) {
    threeReceivables();
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);
    const std::string lock = "'" + composition::ReminderRun::lockName(db_.name()) + "'";
    // Held by the test session; the zero timeout makes the call return at once.
    ASSERT_EQ(db_.scalar("select get_lock(" + lock + ", 0)").toInt(), 1);

    const run::RunResult result = run();
    // Released only after the run, so the run met it held the whole time.
    db_.exec("do release_lock(" + lock + ")");

    EXPECT_EQ(result.outcome, RunOutcome::Busy);
    EXPECT_THAT(screen_.logs, ElementsAre(std::string(kStamp) +
                                              " - Outra estação está disparando os avisos; nenhum "
                                              "aviso foi enviado.",
                                          MatchesRegex(summary(0, 0, 0))));
    EXPECT_TRUE(screen_.boxes.empty());
    EXPECT_EQ(smtp.count(), 0);
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// With the parametros table dropped the run's query fails, and the error is thrown out of
// dispararAvisos rather than turned into an outcome.
TEST_F(ReminderRunTest, QueryErrorReachesTheCaller) {
    threeReceivables();
    db_.exec("drop table parametros");
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    try {
        run();
        // Reached only if run returned normally.
        FAIL() << "no error";
    } catch (const Error& error) {
        // The thrown Error names the missing table.
        EXPECT_THAT(error.what(), HasSubstr("parametros"));
    }
    // The summary line is still logged before the error leaves the run.
    EXPECT_THAT(screen_.logs, ElementsAre(MatchesRegex(summary(0, 0, 0))));
    EXPECT_EQ(smtp.count(), 0);
}

// A run that keeps going past a reminder that failed on its own, and still stops at a failure
// every later reminder would meet.
struct KeepGoingCase {
    // The test's name, through PrintTo and the naming lambda.
    const char* name;
    std::function<void(config::Settings&, ErpTestDatabase&)> change;  // what fails
    // Throttle entries the server applies on top of refusing the second customer's original
    // address.
    std::vector<testsupport::CaptureServer::Settings::Throttle> throttled;
    // Recipients the server must have kept, in order.
    std::vector<std::string> delivered;
    // Receivable codes that must carry today's mark afterwards; every other code must be unmarked.
    std::vector<int> marked;
    int sent, failed, notProcessed;
    const char* box;  // the one box: its start
};

// Prints a case by its name in gtest output.
void PrintTo(const KeepGoingCase& c, std::ostream* os) {
    *os << c.name;
}

class KeepGoingTest : public ReminderRunTest,
                      public ::testing::WithParamInterface<KeepGoingCase> {};

// With continuarAposFalha on, a failure of one reminder only lets the run go on to the next; a
// failure every later reminder would meet still ends the run, leaving the rest not processed.
TEST_P(KeepGoingTest, OnlyAFailureOfOneReminderLetsTheRunGoOn) {
    threeReceivables();
    screen_.settings.continuarAposFalha = true;
    GetParam().change(screen_.settings, db_);
    testsupport::CaptureServer::Settings settings;
    settings.user = kSmtpUser;
    settings.password = kSmtpPassword;
    // In every case the server refuses the second customer's original address; cases that change
    // that address move the failure elsewhere.
    settings.refused = {"bruno@cliente.test"};
    settings.throttled = GetParam().throttled;
    testsupport::CaptureServer smtp(settings);
    useSmtp(smtp);

    const run::RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    EXPECT_EQ(result.summary.sent, GetParam().sent);
    EXPECT_EQ(result.summary.failed, GetParam().failed);
    EXPECT_EQ(deliveredRecipients(smtp), GetParam().delivered);
    // Each of the three codes must be marked exactly when it is in the case's marked list.
    for (int codigo : {101, 102, 103}) {
        const bool marked = std::find(GetParam().marked.begin(), GetParam().marked.end(), codigo) !=
                            GetParam().marked.end();
        EXPECT_EQ(db_.remindedOn(codigo), marked ? std::optional<QDate>(db_.today()) : std::nullopt)
            << codigo;
    }
    ASSERT_FALSE(screen_.logs.empty());
    // The summary is always the last log line, whichever way the run ended.
    EXPECT_THAT(screen_.logs.back(),
                MatchesRegex(summary(GetParam().sent, GetParam().failed, GetParam().notProcessed)));
    ASSERT_EQ(screen_.boxes.size(), 1u);
    EXPECT_THAT(screen_.boxes[0], StartsWith(GetParam().box));
    // The box of a run that went on comes after the summary line.
    if (GetParam().notProcessed == 0) {
        EXPECT_EQ(screen_.events.back(), "box");
    }
}

// Five cases fail only the second reminder and go on to send the third; the login and marking
// failures stop at the first reminder with two left unprocessed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepGoingTest,
    ::testing::Values(
        KeepGoingCase{"RecipientRefusedWith550",
                      [](auto&, auto&) {},
                      {},
                      {"ana@cliente.test", "carla@cliente.test"},
                      {101, 103},
                      2,
                      1,
                      0,
                      "Os avisos destes clientes não foram enviados:\nBruno Lima "
                      "[bruno@cliente.test]"},
        KeepGoingCase{"AddressRefusedBeforeConnecting",
                      [](auto&, auto& db) {
                          // A non-ASCII letter in the second customer's address, refused before
                          // any connection is made for it.
                          db.exec(
                              "update cliente set email = 'brunó@cliente.test' where codigo = "
                              "2");
                      },
                      {},
                      {"ana@cliente.test", "carla@cliente.test"},
                      {101, 103},
                      2,
                      1,
                      0,
                      "Os avisos destes clientes não foram enviados:\nBruno Lima "
                      "[brunó@cliente.test]"},
        KeepGoingCase{"AddressTheFormRefuses",
                      [](auto&, auto& db) {
                          // Brackets inside the address, which the address check refuses.
                          db.exec(
                              "update cliente set email = 'bruno<b>@cliente.test' where codigo = "
                              "2");
                      },
                      {},
                      {"ana@cliente.test", "carla@cliente.test"},
                      {101, 103},
                      2,
                      1,
                      0,
                      "Os avisos destes clientes não foram enviados:\nBruno Lima "
                      "[bruno<b>@cliente.test]"},
        KeepGoingCase{"AddressTextWithALineBreak",
                      [](auto&, auto& db) {
                          // A carriage return and line feed followed by a header line inside the
                          // address text; the box shows them escaped as \x0D\x0A.
                          db.exec(
                              "update cliente set email = concat('bruno@cliente.test', char(13), "
                              "char(10), 'Bcc: x@y.test') where codigo = 2");
                      },
                      {},
                      {"ana@cliente.test", "carla@cliente.test"},
                      {101, 103},
                      2,
                      1,
                      0,
                      "Os avisos destes clientes não foram enviados:\nBruno Lima "
                      "[bruno@cliente.test\\x0D\\x0ABcc: x@y.test]"},
        // A full mailbox is temporary, and this reminder's own: the next run tries it again.
        KeepGoingCase{"MailboxFullWith450",
                      [](auto&, auto& db) {
                          // A new address for the second customer, which the throttle entry
                          // answers with 450 Mailbox full while the refusal list no longer matches
                          // it.
                          db.exec(
                              "update cliente set email = 'bruno.cheio@cliente.test' where "
                              "codigo = 2");
                      },
                      {{"bruno.cheio@cliente.test", 1000, "450 4.2.0 Mailbox full"}},
                      {"ana@cliente.test", "carla@cliente.test"},
                      {101, 103},
                      2,
                      1,
                      0,
                      "Os avisos destes clientes não foram enviados:\nBruno Lima "
                      "[bruno.cheio@cliente.test]"},
        KeepGoingCase{"LoginFailureStopsAtTheFirst",
                      [](auto& s, auto&) { s.senhaEmail = "wrong"; },
                      {},
                      {},
                      {},
                      0,
                      1,
                      2,
                      "Erro ao disparar email de aviso: Erro ao disparar email. Erro: SMTP Error: "
                      "Unable to "},
        KeepGoingCase{"MarkingFailureStopsAtTheFirst",
                      [](auto& s, auto& db) {
                          // A read-only database account: the first message is delivered but its
                          // marking fails, which ends the run there.
                          const auto [user, password] = db.readOnlyUser();
                          s.usuarioBanco = user;
                          s.senhaBanco = password;
                      },
                      {},
                      {"ana@cliente.test"},
                      {},
                      0,
                      1,
                      2,
                      "Erro ao disparar email de aviso: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A server whose TLS is broken answers STARTTLS with 454 4.7.0: a TLS failure that every later
// reminder would meet, never a sending limit to wait out, so the run ends at once even when it
// keeps going past a reminder's own failures.
TEST_F(ReminderRunTest, StartTlsRefusedWith454EndsTheRunAtOnce) {
    // STARTTLS is asked for and the server refuses it; continuing after failures is on, yet the
    // run stops at the first reminder.
    threeReceivables();
    screen_.settings.tls = true;
    screen_.settings.continuarAposFalha = true;
    testsupport::CaptureServer::Settings settings;
    settings.user = kSmtpUser;
    settings.password = kSmtpPassword;
    settings.refuseStartTls = true;
    testsupport::CaptureServer smtp(settings);
    useSmtp(smtp);

    const run::RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    // stoppedBy describes the failure that ended the run: transport scope and the 454 reply code.
    ASSERT_TRUE(result.stoppedBy.has_value());
    EXPECT_EQ(result.stoppedBy->scope, mail::FailureScope::Transport);
    EXPECT_EQ(result.stoppedBy->replyCode, 454);
    // The 454 is not taken for a throttle, so the run never waited.
    EXPECT_TRUE(waits_.empty()) << "no throttle wait";
    // One error line for the first customer, then a summary of 0 sent, 1 failed and 2 not
    // processed.
    EXPECT_THAT(screen_.logs, ElementsAre(StartsWith(std::string(kStamp) +
                                                     " - ERRO: Ana Souza [ana@cliente.test] "),
                                          MatchesRegex(summary(0, 1, 2))));
    EXPECT_THAT(screen_.logs[0], HasSubstr("454 4.7.0 TLS not available"));
    EXPECT_THAT(screen_.boxes, ElementsAre("Erro ao disparar email de aviso: " + result.detail));
    EXPECT_EQ(smtp.count(), 0);
    EXPECT_EQ(db_.remindedOn(101), std::nullopt);
}

// UMACONEXAO: the run's reminders share one SMTP connection (pipelined where offered), and a
// reminder that fails on its own ends it: the next reminder connects again.
struct OneConnectionCase {
    // The test's name, used directly by the naming lambda.
    std::string name;
    // Recipients the server refuses.
    std::vector<std::string> refused;
    std::vector<std::string> delivered;
    // How many distinct client connections delivered messages.
    std::size_t connections;
};

class OneConnectionTest : public ReminderRunTest,
                          public ::testing::WithParamInterface<OneConnectionCase> {};

// With one session, pipelining and continuing after failures, the three reminders share a
// connection until one is refused; the reminder after it opens a new connection.
TEST_P(OneConnectionTest, RemindersShareTheConnectionUntilOneFails) {
    threeReceivables();
    screen_.settings.umaConexao = true;
    screen_.settings.pipelining = true;
    screen_.settings.continuarAposFalha = true;
    testsupport::CaptureServer::Settings settings;
    settings.user = kSmtpUser;
    settings.password = kSmtpPassword;
    settings.refused = GetParam().refused;
    settings.pipelining = true;
    testsupport::CaptureServer smtp(settings);
    useSmtp(smtp);

    const run::RunResult result = run();

    EXPECT_EQ(result.summary.sent, static_cast<int>(GetParam().delivered.size()));
    EXPECT_EQ(deliveredRecipients(smtp), GetParam().delivered);
    // Each kept message records the peer it came from; distinct peers count the connections that
    // delivered something.
    std::set<std::string> peers;
    for (int n = 1; n <= smtp.count(); ++n) {
        peers.insert(smtp.envelope(n, "peer").at(0));
    }
    // One connection when all are taken; two when the second is refused, since the third opens its
    // own.
    EXPECT_EQ(peers.size(), GetParam().connections);
    EXPECT_EQ(db_.remindedOn(101), db_.today());
    EXPECT_EQ(db_.remindedOn(103), db_.today());
    // The second receivable is marked only when nothing was refused.
    EXPECT_EQ(db_.remindedOn(102).has_value(), GetParam().refused.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneConnectionTest,
    ::testing::Values(
        OneConnectionCase{
            "AllTaken", {}, {"ana@cliente.test", "bruno@cliente.test", "carla@cliente.test"}, 1},
        OneConnectionCase{"RefusedInTheMiddle",
                          {"bruno@cliente.test"},
                          {"ana@cliente.test", "carla@cliente.test"},
                          2}),
    [](const auto& info) { return info.param.name; });

// With redirecionar set, every reminder goes to that one address in the envelope and in To, and no
// receivable is marked, so a later real run still reminds them.
TEST_F(ReminderRunTest, RedirectSendsEveryReminderToOneAddressAndMarksNothing) {
    threeReceivables();
    screen_.settings.redirecionar = "teste@escritorio.test";
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    const run::RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Completed);
    EXPECT_EQ(result.summary.sent, 3);
    EXPECT_THAT(
        deliveredRecipients(smtp),
        ElementsAre("teste@escritorio.test", "teste@escritorio.test", "teste@escritorio.test"));
    // The first message's To header names only the redirect address.
    EXPECT_THAT(readMessage(smtp.messageFile(1)).to, ElementsAre("teste@escritorio.test"));
    EXPECT_THAT(screen_.logs,
                ElementsAre(std::string(kStamp) +
                                " - Enviado (redirecionado para teste@escritorio.test): Ana Souza "
                                "[ana@cliente.test]",
                            std::string(kStamp) +
                                " - Enviado (redirecionado para teste@escritorio.test): Bruno Lima "
                                "[bruno@cliente.test]",
                            std::string(kStamp) +
                                " - Enviado (redirecionado para teste@escritorio.test): Carla Dias "
                                "[carla@cliente.test]",
                            MatchesRegex(summary(3, 0, 0))));
    // All three stay unmarked although the server kept three messages.
    for (int codigo : {101, 102, 103}) {
        EXPECT_EQ(db_.remindedOn(codigo), std::nullopt) << codigo;
    }
}

using std::chrono::milliseconds;
using Throttle = testsupport::CaptureServer::Settings::Throttle;

// The expected log line of a sent reminder, with who written as name and address in brackets.
std::string sentLine(const std::string& who) {
    return std::string(kStamp) + " - Enviado: " + who;
}

// The expected log line of a throttle wait; seconds is the text as the run writes it, such as
// "0,005" for a 5 ms wait under the Brazilian locale.
std::string throttleLine(const std::string& who, const std::string& reply, const char* seconds) {
    return std::string(kStamp) + " - Servidor limitou o envio: " + who + " " + reply +
           "; nova tentativa em " + seconds + " s.";
}

// The server throttles the second or third reminder; the run waits and tries it again while
// its throttle waits stay within bound (here 5 ms doubling, 40 ms in all unless said).
struct ThrottleCase {
    const char* name;
    // Throttle entries for the server.
    std::vector<Throttle> throttled;
    // Addresses the server refuses outright.
    std::vector<std::string> refused;
    // The bound on the run's total throttle waiting.
    milliseconds bound;
    // The exact waits the run must ask for, in order.
    std::vector<milliseconds> waits;
    std::vector<::testing::Matcher<std::string>> logs;  // before the summary
    int sent, failed, notProcessed;
    // Recipients the server must have kept, in order.
    std::vector<std::string> delivered;
};

void PrintTo(const ThrottleCase& c, std::ostream* os) {
    *os << c.name;
}

class ThrottleTest : public ReminderRunTest, public ::testing::WithParamInterface<ThrottleCase> {};

// Each case runs three reminders with the first throttle wait at 5 ms and the case's bound, then
// checks waits, logs, counts, deliveries and marks.
TEST_P(ThrottleTest, WaitsAndTriesTheSameReminderAgainWithinTheBound) {
    const ThrottleCase& c = GetParam();
    threeReceivables();
    testsupport::CaptureServer::Settings settings;
    settings.user = kSmtpUser;
    settings.password = kSmtpPassword;
    settings.refused = c.refused;
    settings.throttled = c.throttled;
    testsupport::CaptureServer smtp(settings);
    useSmtp(smtp);

    // adjust runs after the fixture's defaults, so these two settings take effect.
    const run::RunResult result = run([&c](composition::RunOptions& options) {
        options.throttleFirstWait = milliseconds{5};
        options.throttleWaitBound = c.bound;
    });

    // The exact sequence of waits, not only their total.
    EXPECT_EQ(waits_, c.waits);
    milliseconds waited{};
    for (const milliseconds wait : waits_) {
        waited += wait;
    }
    // Together the waits never pass the bound.
    EXPECT_LE(waited, c.bound);
    // The case's lines followed by the summary for its counts.
    std::vector<::testing::Matcher<std::string>> logs = c.logs;
    logs.push_back(MatchesRegex(summary(c.sent, c.failed, c.notProcessed)));
    EXPECT_THAT(screen_.logs, ::testing::ElementsAreArray(logs));
    EXPECT_EQ(result.summary.sent, c.sent);
    EXPECT_EQ(result.summary.failed, c.failed);
    // A reminder throttled and then taken went out once and is marked.
    EXPECT_EQ(deliveredRecipients(smtp), c.delivered);
    // Which receivable belongs to which address, so marks can be checked against deliveries.
    const std::pair<int, const char*> receivables[] = {
        {101, "ana@cliente.test"}, {102, "bruno@cliente.test"}, {103, "carla@cliente.test"}};
    for (const auto& [codigo, email] : receivables) {
        const bool delivered =
            std::find(c.delivered.begin(), c.delivered.end(), email) != c.delivered.end();
        EXPECT_EQ(db_.remindedOn(codigo), delivered ? std::optional(db_.today()) : std::nullopt)
            << codigo;
    }
    // With no failure the run completes without a box; otherwise it fails with one box holding its
    // detail.
    if (c.failed == 0) {
        EXPECT_EQ(result.outcome, RunOutcome::Completed);
        EXPECT_TRUE(screen_.boxes.empty());
    } else {
        // A failure that stands is the one of a run without throttle waits.
        EXPECT_EQ(result.outcome, RunOutcome::Failed);
        EXPECT_THAT(screen_.boxes,
                    ElementsAre("Erro ao disparar email de aviso: " + result.detail));
    }
}

// The who text of each customer as the log lines show it.
const std::string kAna = "Ana Souza [ana@cliente.test]";
const std::string kBruno = "Bruno Lima [bruno@cliente.test]";
const std::string kCarla = "Carla Dias [carla@cliente.test]";
// Replies the throttle entries send back; the expected lines quote them verbatim.
const std::string kTooMany = "421 4.7.0 Too many messages, closing connection";
const std::string kRate = "451 4.7.1 Sending rate exceeded, try later";
const std::string kDenied =
    "450 4.7.1 <bruno@cliente.test>: Recipient address rejected: Access denied";

// Waits start at 5 ms and double for each retry of the same reminder. With a 40 ms bound, waits of
// 5, 10 and 20 make 35 ms, and a fourth of 40 would pass it, so the reminder fails after its third
// wait. In the last case the third reminder's waits restart at 5 and 10, 20 ms on top of the
// second's 5; a further 20 would reach 40 past the 30 ms bound, so it fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottleTest,
    ::testing::Values(
        ThrottleCase{"TooManyOnceThenTaken",
                     {{"bruno@cliente.test", 1, kTooMany}},
                     {},
                     milliseconds{40},
                     {milliseconds{5}},
                     {sentLine(kAna), throttleLine(kBruno, kTooMany, "0,005"), sentLine(kBruno),
                      sentLine(kCarla)},
                     3,
                     0,
                     0,
                     {"ana@cliente.test", "bruno@cliente.test", "carla@cliente.test"}},
        ThrottleCase{"RateLimitAtTheEndOfDataTwiceWaitsDoubleThenTaken",
                     {{"bruno@cliente.test", 2, kRate, true}},
                     {},
                     milliseconds{40},
                     {milliseconds{5}, milliseconds{10}},
                     {sentLine(kAna), throttleLine(kBruno, kRate, "0,005"),
                      throttleLine(kBruno, kRate, "0,010"), sentLine(kBruno), sentLine(kCarla)},
                     3,
                     0,
                     0,
                     {"ana@cliente.test", "bruno@cliente.test", "carla@cliente.test"}},
        ThrottleCase{
            "TooManyForeverFailsOnceTheBoundWouldPass",
            {{"bruno@cliente.test", 1000, kTooMany}},
            {},
            milliseconds{40},
            {milliseconds{5}, milliseconds{10}, milliseconds{20}},
            {sentLine(kAna), throttleLine(kBruno, kTooMany, "0,005"),
             throttleLine(kBruno, kTooMany, "0,010"), throttleLine(kBruno, kTooMany, "0,020"),
             std::string(kStamp) + " - ERRO: " + kBruno +
                 " Erro ao disparar email. Erro: SMTP Error: Unable to send MailTo.\r\n" +
                 kTooMany},
            1,
            1,
            1,
            {"ana@cliente.test"}},
        // A 4.7.x to one RCPT is a policy refusal of that address, not a sending limit.
        ThrottleCase{"AccessDeniedToOneRecipientIsNoThrottleAndFailsAtOnce",
                     {{"bruno@cliente.test", 1000, kDenied}},
                     {},
                     milliseconds{40},
                     {},
                     {sentLine(kAna), std::string(kStamp) + " - ERRO: " + kBruno +
                                          " Erro ao disparar email. Erro: SMTP Error: Unable to "
                                          "send MailTo.\r\n" +
                                          kDenied},
                     1,
                     1,
                     1,
                     {"ana@cliente.test"}},
        ThrottleCase{"RefusalIsNoThrottleAndFailsAtOnce",
                     {},
                     {"bruno@cliente.test"},
                     milliseconds{40},
                     {},
                     {sentLine(kAna), StartsWith(std::string(kStamp) + " - ERRO: " + kBruno +
                                                 " Erro ao disparar email. Erro: ")},
                     1,
                     1,
                     1,
                     {"ana@cliente.test"}},
        // The waits start again from the first for each reminder; the bound holds for the run.
        ThrottleCase{
            "BoundIsPerRunDoublingPerReminder",
            {{"bruno@cliente.test", 1, kTooMany}, {"carla@cliente.test", 3, kTooMany}},
            {},
            milliseconds{30},
            {milliseconds{5}, milliseconds{5}, milliseconds{10}},
            {sentLine(kAna), throttleLine(kBruno, kTooMany, "0,005"), sentLine(kBruno),
             throttleLine(kCarla, kTooMany, "0,005"), throttleLine(kCarla, kTooMany, "0,010"),
             StartsWith(std::string(kStamp) + " - ERRO: " + kCarla)},
            2,
            1,
            0,
            {"ana@cliente.test", "bruno@cliente.test"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The gaps between reminders follow MAXPORMINUTO, waited in slices with the window's events
// pumped after each.
struct PaceCase {
    const char* name;
    // Messages per minute allowed; 0 means no limit.
    int perMinute;
    std::vector<milliseconds> gaps;  // before the second and the third reminder
    const char* line;                // the limit's log line after the stamp; none without one
};

void PrintTo(const PaceCase& c, std::ostream* os) {
    *os << c.name;
}

class PaceTest : public ReminderRunTest, public ::testing::WithParamInterface<PaceCase> {};

// Three reminders under a per-minute limit: the expected waits are the gaps before the second and
// third reminders, each cut into kWaitSlice pieces.
TEST_P(PaceTest, RemindersStartAnIntervalApart) {
    const PaceCase& c = GetParam();
    threeReceivables();
    screen_.settings.maxPorMinuto = c.perMinute;
    testsupport::CaptureServer smtp = startSmtp();
    useSmtp(smtp);

    const run::RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Completed) << result.detail;
    std::vector<milliseconds> slices;
    // A gap longer than a slice becomes whole slices plus the remainder; one shorter than a slice
    // becomes one wait of its own length, as in the 50 ms case.
    for (milliseconds gap : c.gaps) {
        for (; gap > milliseconds::zero();
             gap -= std::min(gap, composition::ReminderRun::kWaitSlice)) {
            slices.push_back(std::min(gap, composition::ReminderRun::kWaitSlice));
        }
    }
    EXPECT_EQ(waits_, slices);
    // Each recorded wait is followed at once by a pump, so the window keeps handling events during
    // a long gap.
    for (std::size_t i = 0; i < screen_.events.size(); ++i) {
        if (screen_.events[i] == "wait") {
            ASSERT_LT(i + 1, screen_.events.size());
            EXPECT_EQ(screen_.events[i + 1], "pump") << i;
        }
    }
    std::vector<::testing::Matcher<std::string>> logs;
    // The limit line, when there is one, comes before the first sent line.
    if (c.line != nullptr) {
        logs.emplace_back(std::string(kStamp) + c.line);
    }
    for (const std::string& who : {kAna, kBruno, kCarla}) {
        logs.emplace_back(sentLine(who));
    }
    logs.push_back(MatchesRegex(summary(3, 0, 0)));
    EXPECT_THAT(screen_.logs, ::testing::ElementsAreArray(logs));
    EXPECT_EQ(smtp.count(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PaceTest,
    ::testing::Values(PaceCase{"NoLimitNoWait", 0, {}, nullptr},
                      PaceCase{"OneAMinuteSixtySecondsInSlices",
                               1,
                               {milliseconds{60000}, milliseconds{60000}},
                               " - Limite de 1 mensagem por minuto: uma a cada 60,0 s."},
                      PaceCase{"SevenAMinuteRoundedUpToTheMillisecond",
                               7,
                               {milliseconds{8572}, milliseconds{8572}},
                               " - Limite de 7 mensagens por minuto: uma a cada 8,6 s."},
                      PaceCase{"ManyAMinuteBelowOneSlice",
                               1200,
                               {milliseconds{50}, milliseconds{50}},
                               " - Limite de 1200 mensagens por minuto: uma a cada 0,050 s."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lembrix::e2e
