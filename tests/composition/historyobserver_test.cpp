// The run's history observer on a real history file: what each event records, that every event
// still reaches the screen, and what a history that cannot be written does to the run's report.

#include "composition/historyobserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "composition/screenobserver.h"
#include "history/sqlitestore.h"
#include "testing/tempdir.h"

namespace lembrix::composition {
namespace {

using config::Settings;
using run::Formats;
using run::Receivable;
using run::Reminder;
using run::RunObserver;
using run::RunSummary;
using run::StoreFailure;
using run::StoreProblem;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Every event by name, in order.
class EventLog : public RunObserver {
  public:
    // Each override appends its event's name with one identifying value, so a test can compare the
    // whole sequence at once with ElementsAre.
    std::vector<std::string> events;

    void settingMissing(const std::string& f) override { events.push_back("settingMissing " + f); }
    void started() override { events.push_back("started"); }
    void sunday() override { events.push_back("sunday"); }
    void storeUnreachable(const StoreFailure& f) override {
        events.push_back("unreachable " + f.detail);
    }
    void storeFailed(const StoreFailure& f) override { events.push_back("failed " + f.detail); }
    void busy() override { events.push_back("busy"); }
    void selected(int count) override { events.push_back("selected " + std::to_string(count)); }
    void paced(int perMinute, std::chrono::milliseconds) override {
        events.push_back("paced " + std::to_string(perMinute));
    }
    void notStarted(const mail::Failure& f) override {
        events.push_back("notStarted " + f.message);
    }
    void starting(int position, const Reminder&) override {
        events.push_back("starting " + std::to_string(position));
    }
    void throttled(const Reminder& r, const mail::Failure&, std::chrono::milliseconds) override {
        events.push_back("throttled " + r.razao);
    }
    void sent(const Reminder& r, const mail::Accepted&, const QDateTime&) override {
        events.push_back("sent " + r.razao);
    }
    void failed(const Reminder& r, const mail::Failure&, const QDateTime&, bool) override {
        events.push_back("failed " + r.razao);
    }
    void markingFailed(const Reminder& r, const mail::Accepted&, const QDateTime&,
                       const StoreFailure&) override {
        events.push_back("markingFailed " + r.razao);
    }
    void historyUnwritable(const std::string&) override { events.push_back("historyUnwritable"); }
    void stopping(int n) override { events.push_back("stopping " + std::to_string(n)); }
    void finished(const RunSummary& s) override {
        events.push_back("finished notRecorded=" + std::to_string(s.notRecorded));
    }
};

Reminder reminderFor(const std::string& razao, std::uint32_t codigo, bool redirected = false) {
    Reminder r;
    Receivable receivable;
    receivable.codigo = codigo;
    receivable.parcela = 2;
    receivable.valor = 99.5;
    receivable.vencimento = std::chrono::year{2026} / 12 / 20;
    r.receivables = {receivable};
    r.razao = razao;
    r.email = razao + "@cliente.test";
    r.recipients = redirected ? "conferencia@empresa.test" : r.email;
    r.redirected = redirected;
    r.subject = "Aviso";
    return r;
}

mail::Accepted acceptedBy(const std::string& queueId) {
    return {"250 2.0.0 Ok: queued as " + queueId,
            "<" + queueId + "@empresa.test>",
            {"x@cliente.test"},
            ""};
}

// Always a permanent failure. The message wraps the reply the same way the rows' reason is
// checked, and the scope decides the bracketed scope of the row.
mail::Failure failureOf(mail::FailureScope scope, const std::string& reply) {
    mail::Failure f;
    f.scope = scope;
    f.kind = mail::FailureKind::Permanent;
    f.message = "Erro ao disparar email. Erro: " + reply;
    f.reply = reply;
    return f;
}

// A fixed UTC instant given as the clock of every recorder and observer, so the rows' times
// compare exactly.
const QDateTime kAt(QDate(2026, 12, 17), QTime(11, 30), Qt::UTC);

class HistoryObserverTest : public ::testing::Test {
  protected:
    [[nodiscard]] std::filesystem::path file() const { return dir_.path() / "historico.sqlite"; }

    HistoryRecorder recorder(const Settings& settings, const std::filesystem::path& file,
                             bool dryRun = false) {
        // The station, program and run id are fixed so that every row can be checked for them; the
        // fourth value marks a dry run.
        return HistoryRecorder(settings, file, {"estacao-9", "janela", "run-9", dryRun, false},
                               [] { return kAt; });
    }

    std::vector<history::Entry> rows() {
        history::SqliteStore store(file());
        std::vector<history::Entry> out = store.entries({}, 0, 100);
        // Reversed so that index 0 is the earliest row recorded, which is the order the assertions
        // read them in.
        std::reverse(out.begin(), out.end());
        return out;
    }

    testbed::TempDir dir_;
    EventLog screen_;
};

// Every event reaches the observer it wraps, in order, whatever it records.
TEST_F(HistoryObserverTest, EveryEventGoesOn) {
    HistoryRecorder rec = recorder({}, file());
    HistoryObserver observer(screen_, rec, [] { return kAt; });
    // With an openable history, prepare returns no failure. The tests call it before any event.
    ASSERT_EQ(observer.prepare({}), std::nullopt);
    const Reminder ana = reminderFor("ana", 1);
    observer.settingMissing("host");
    observer.started();
    observer.sunday();
    observer.storeUnreachable({StoreProblem::ServerNotAnswering, "x", {}});
    observer.storeFailed({StoreProblem::Other, "q", {}});
    observer.busy();
    observer.selected(3);
    observer.paced(6, std::chrono::seconds(10));
    observer.notStarted(failureOf(mail::FailureScope::Login, "535"));
    observer.starting(1, ana);
    observer.throttled(ana, failureOf(mail::FailureScope::Session, "421"),
                       std::chrono::seconds(60));
    observer.sent(ana, acceptedBy("A"), kAt);
    observer.failed(ana, failureOf(mail::FailureScope::Reminder, "550"), kAt, true);
    observer.markingFailed(ana, acceptedBy("B"), kAt, {StoreProblem::Other, "lock wait", {}});
    observer.historyUnwritable("y");
    observer.stopping(2);
    observer.finished({});
    EXPECT_THAT(
        screen_.events,
        ElementsAre("settingMissing host", "started", "sunday", "unreachable x", "failed q", "busy",
                    "selected 3", "paced 6", "notStarted Erro ao disparar email. Erro: 535",
                    "starting 1", "throttled ana", "sent ana", "failed ana", "markingFailed ana",
                    "historyUnwritable", "stopping 2", "finished notRecorded=0"));
}

// Each attempt becomes a row with its result, its failure's scope and reason, the server's
// reply and the run's station, program and run id.
TEST_F(HistoryObserverTest, AttemptsBecomeRows) {
    HistoryRecorder rec = recorder({}, file());
    // This observer's clock runs 5 s behind kAt. The throttled row takes that time, while the sent
    // row takes the time passed with its event, as the checks on all[0].at and all[1].at show.
    HistoryObserver observer(screen_, rec, [] { return kAt.addSecs(-5); });
    ASSERT_EQ(observer.prepare({}), std::nullopt);
    observer.throttled(reminderFor("bruno", 2),
                       failureOf(mail::FailureScope::Session, "421 4.7.0 devagar"),
                       std::chrono::seconds(60));
    observer.sent(reminderFor("bruno", 2), acceptedBy("B2"), kAt);
    observer.failed(reminderFor("carla", 3),
                    failureOf(mail::FailureScope::Reminder, "550 5.1.1 não"), kAt, true);
    observer.sent(reminderFor("davi", 4, true), acceptedBy("D4"), kAt);
    observer.markingFailed(reminderFor("eva", 5), acceptedBy("E5"), kAt,
                           {StoreProblem::Other, "Lock wait timeout", {}});
    observer.finished({});

    const auto all = rows();
    ASSERT_THAT(all, SizeIs(5));
    // Joins razao, result text, bracketed scope and reply, so one string checks four columns at
    // once.
    const auto summary = [](const history::Entry& e) {
        return e.razao + " " + std::string(history::resultText(e.result)) + " [" + e.scope + "] " +
               e.reply;
    };
    EXPECT_EQ(summary(all[0]), "bruno adiado [sessão] 421 4.7.0 devagar");
    EXPECT_EQ(summary(all[1]), "bruno enviado [] 250 2.0.0 Ok: queued as B2");
    EXPECT_EQ(summary(all[2]), "carla falhou [lembrete] 550 5.1.1 não");
    EXPECT_EQ(summary(all[3]), "davi redirecionado [] 250 2.0.0 Ok: queued as D4");
    // The server took eva's message, so the result stays enviado. The marcação scope and the
    // database's reason record that marking it failed.
    EXPECT_EQ(summary(all[4]), "eva enviado [marcação] 250 2.0.0 Ok: queued as E5");
    EXPECT_EQ(all[0].at, kAt.addSecs(-5));
    EXPECT_EQ(all[1].at, kAt);
    EXPECT_EQ(all[1].messageId, "<B2@empresa.test>");
    // The sent row takes its recipients from the accepted reply; the failed row takes them from
    // the reminder's own address.
    EXPECT_EQ(all[1].recipients, "x@cliente.test");
    EXPECT_EQ(all[2].recipients, "carla@cliente.test");
    EXPECT_EQ(all[2].reason, "Erro ao disparar email. Erro: 550 5.1.1 não");
    EXPECT_EQ(all[4].reason, "Lock wait timeout");
    EXPECT_THAT(all[1].documents, ElementsAre(history::Document{2, 2, 99.5, QDate(2026, 12, 20)}));
    for (const history::Entry& e : all) {
        EXPECT_EQ(e.station, "estacao-9");
        EXPECT_EQ(e.program, "janela");
        EXPECT_EQ(e.runId, "run-9");
    }
    EXPECT_EQ(screen_.events.back(), "finished notRecorded=0");
}

// A reminder the server took is recorded before its marking starts, as pending; the marking's
// answer completes the row (confirmed, or failed with the database's words), and a row that a
// stopped run left pending is completed by the next run from what the ERP marked.
TEST_F(HistoryObserverTest, AcceptedRowIsPendingUntilItsMarkingIsKnown) {
    // Rereads the file on each call and returns the first row for that razao. When there is none,
    // it fails the test and returns an empty entry.
    const auto only = [this](const std::string& razao) {
        for (const history::Entry& e : rows()) {
            if (e.razao == razao) {
                return e;
            }
        }
        ADD_FAILURE() << "no row of " << razao;
        return history::Entry{};
    };
    mail::Accepted warned = acceptedBy("A1");
    warned.warning = "QUIT sem resposta";
    {
        HistoryRecorder rec = recorder({}, file());
        HistoryObserver observer(screen_, rec, [] { return kAt; });
        ASSERT_EQ(observer.prepare({}), std::nullopt);
        // The row is written as soon as the server accepts, with scope marcação and a reason of
        // kMarkingPending followed by the server's warning. The sent call then completes that same
        // row.
        observer.accepted(reminderFor("ana", 1), warned, kAt);
        EXPECT_EQ(only("ana").scope, "marcação");
        EXPECT_EQ(only("ana").reason, std::string(history::kMarkingPending) + " QUIT sem resposta");
        observer.sent(reminderFor("ana", 1), warned, kAt);

        // Bruno's marking answer is a failure, so the row keeps the marcação scope and takes the
        // database's words as its reason.
        observer.accepted(reminderFor("bruno", 2), acceptedBy("B2"), kAt);
        observer.markingFailed(reminderFor("bruno", 2), acceptedBy("B2"), kAt,
                               {StoreProblem::Other, "Lock wait timeout", {}});
        // Stopped before the marking's answer.
        observer.accepted(reminderFor("carla", 3), warned, kAt);
    }
    {
        HistoryRecorder rec = recorder({}, file());
        HistoryObserver observer(screen_, rec, [] { return kAt; });
        ASSERT_EQ(observer.prepare({}), std::nullopt);
        // A second run leaves davi pending as well, for the run after it to settle.
        observer.accepted(reminderFor("davi", 4), acceptedBy("D4"), kAt);
    }
    // Four rows for four reminders: each later answer completed its reminder's pending row instead
    // of adding a new one.
    ASSERT_THAT(rows(), SizeIs(4));
    EXPECT_EQ(only("ana").result, history::Result::Enviado);
    EXPECT_EQ(only("ana").scope, "");
    EXPECT_EQ(only("ana").reason, "QUIT sem resposta");
    EXPECT_EQ(only("bruno").scope, "marcação");
    EXPECT_EQ(only("bruno").reason, "Lock wait timeout");
    EXPECT_EQ(only("carla").reason, std::string(history::kMarkingPending) + " QUIT sem resposta");

    // The next run: the ERP marked Carla's receivable that day, not Davi's.
    std::vector<std::uint32_t> asked;
    HistoryRecorder rec = recorder({}, file());
    HistoryObserver observer(screen_, rec, [] { return kAt; });
    // The lookup receives the codigos of the rows still pending and returns the date on which the
    // ERP marked each one. Carla's 3 is marked on kAt's local date, so her row becomes sent with
    // the server's warning. Davi's 4 carries the day before, so his row keeps marcação with
    // kMarkingLost.
    ASSERT_EQ(observer.prepare({},
                               [&asked](const std::vector<std::uint32_t>& codigos) {
                                   asked.insert(asked.end(), codigos.begin(), codigos.end());
                                   return std::map<std::uint32_t, QDate>{
                                       {3, kAt.toLocalTime().date()},
                                       {4, kAt.toLocalTime().date().addDays(-1)}};
                               }),
              std::nullopt);
    // Only the rows still pending are asked about, carla's 3 and davi's 4, in that order. Ana and
    // bruno were already settled.
    EXPECT_THAT(asked, ElementsAre(3u, 4u));
    EXPECT_EQ(only("carla").scope, "");
    EXPECT_EQ(only("carla").reason, "QUIT sem resposta");
    EXPECT_EQ(only("davi").scope, "marcação");
    EXPECT_EQ(only("davi").reason, history::kMarkingLost);
    EXPECT_EQ(only("ana").reason, "QUIT sem resposta");
    EXPECT_EQ(rec.notRecorded(), 0);
}

// A dry run's rows say so.
TEST_F(HistoryObserverTest, DryRunRowsAreSimulated) {
    // With the dry-run flag set, a send is recorded as Simulado.
    HistoryRecorder rec = recorder({}, file(), true);
    HistoryObserver observer(screen_, rec, [] { return kAt; });
    ASSERT_EQ(observer.prepare({}), std::nullopt);
    observer.sent(reminderFor("ana", 1), acceptedBy("A"), kAt);
    ASSERT_THAT(rows(), SizeIs(1));
    EXPECT_EQ(rows()[0].result, history::Result::Simulado);
}

// A file that cannot be made: the run goes on, one warning (when the history is opened), and
// the summary counts every send not recorded, and the screen's summary line says so.
TEST_F(HistoryObserverTest, UnwritableHistoryWarnsOnceAndCounts) {
    // /dev/null is not a directory, so nothing can be created beneath it and opening the history
    // fails.
    HistoryRecorder rec = recorder({}, "/dev/null/lembrix/historico.sqlite");
    HistoryObserver observer(screen_, rec, [] { return kAt; });
    // prepare still reports no failure: a history that cannot be written does not stop the run.
    EXPECT_EQ(observer.prepare({}), std::nullopt);
    observer.sent(reminderFor("ana", 1), acceptedBy("A"), kAt);
    observer.failed(reminderFor("bruno", 2), failureOf(mail::FailureScope::Reminder, "550"), kAt,
                    true);
    observer.finished({});
    // One warning for two sends, and it comes first because the history is opened in prepare.
    // finished then counts both sends as not recorded.
    EXPECT_EQ(std::count(screen_.events.begin(), screen_.events.end(), "historyUnwritable"), 1);
    EXPECT_EQ(screen_.events.front(), "historyUnwritable");
    EXPECT_EQ(screen_.events.back(), "finished notRecorded=2");
    EXPECT_EQ(rec.notRecorded(), 2);
}

// A history file with damaged pages: the run's check finds it when the history is opened, says
// so once with what to do, and the reminders go on unrecorded (nothing written into it).
TEST_F(HistoryObserverTest, DamagedFileIsSaidOnceAndLeftAlone) {
    {
        history::SqliteStore store(file());
        // 400 rows with 300-character reasons make the file large enough that its middle lies
        // inside the stored rows.
        std::vector<history::Entry> many;
        for (int i = 0; i < 400; ++i) {
            history::Entry e = acceptedEntry(reminderFor("c" + std::to_string(i), i + 1),
                                             acceptedBy("Q"), kAt, history::Result::Enviado);
            e.reason = std::string(300, 'x');
            many.push_back(e);
        }
        store.recordAll(many);
    }
    const auto size = std::filesystem::file_size(file());
    {
        std::fstream damage(file(), std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(static_cast<std::streamoff>(size / 2));
        // 8192 bytes of filler are written over the middle of the file.
        const std::string garbage(8192, '\x5A');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // The write time is taken here to show afterwards that the damaged file was left untouched.
    const auto before = std::filesystem::last_write_time(file());
    HistoryRecorder rec = recorder({}, file());
    HistoryObserver observer(screen_, rec, [] { return kAt; });
    EXPECT_EQ(observer.prepare({}), std::nullopt);
    observer.sent(reminderFor("ana", 1), acceptedBy("A"), kAt);
    observer.sent(reminderFor("bruno", 2), acceptedBy("B"), kAt);
    observer.finished({});
    EXPECT_EQ(std::count(screen_.events.begin(), screen_.events.end(), "historyUnwritable"), 1);
    EXPECT_EQ(screen_.events.back(), "finished notRecorded=2");
    EXPECT_EQ(std::filesystem::last_write_time(file()), before);
}

// HISTORICO=0 records nothing and warns of nothing; an unknown value keeps the run from
// starting, with a text that names the setting.
TEST_F(HistoryObserverTest, HistoryOffAndUnknownSetting) {
    Settings off;
    // With the history off, prepare succeeds, nothing counts as unrecorded, and the file is never
    // created.
    off.historico = "0";
    HistoryRecorder quiet = recorder(off, file());
    HistoryObserver observer(screen_, quiet, [] { return kAt; });
    EXPECT_EQ(observer.prepare({}), std::nullopt);
    observer.sent(reminderFor("ana", 1), acceptedBy("A"), kAt);
    EXPECT_EQ(quiet.notRecorded(), 0);
    EXPECT_FALSE(std::filesystem::exists(file()));

    Settings unknown;
    // An unrecognised value makes prepare return a Local failure whose message names
    // HISTORICO=SIM. No history warning is shown.
    unknown.historico = "SIM";
    HistoryRecorder refused = recorder(unknown, file());
    HistoryObserver strict(screen_, refused, [] { return kAt; });
    const std::optional<mail::Failure> failure = strict.prepare({});
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->scope, mail::FailureScope::Local);
    EXPECT_THAT(failure->message, HasSubstr("HISTORICO=SIM"));
    EXPECT_THAT(screen_.events, ::testing::Not(::testing::Contains("historyUnwritable")));
}

// A screen that keeps its log lines.
class LogScreen : public Screen {
  public:
    std::vector<std::string> log;
    void selectPage(Page) override {}
    void setProgressMaximum(int) override {}
    void setProgressPosition(int) override {}
    void setCounterLabel(const std::string&) override {}
    void appendLog(const std::string& line) override { log.push_back(line); }
    void showMessage(const std::string&) override {}
};

// The summary line names the sends not recorded only when there are some, so that every other
// summary reads as before; the warning names the reason.
TEST(HistoryScreenTest, SummaryAndWarningLines) {
    LogScreen screen;
    // Brazilian Portuguese formats give the decimal comma expected in "1,5 s".
    const Formats formats(QLocale(QLocale::Portuguese, QLocale::Brazil));
    ScreenObserver observer(
        screen, formats, [] { return kAt.toLocalTime(); }, Settings{});
    RunSummary summary;
    summary.sent = 3;
    summary.seconds = 1.5;
    // With notRecorded at 0, the summary keeps its usual wording.
    observer.finished(summary);
    summary.notRecorded = 3;
    // With notRecorded at 3, "não gravados no histórico 3" is inserted before the duration.
    observer.finished(summary);
    // The warning line carries the reason text unchanged after its fixed wording.
    observer.historyUnwritable("Histórico (arquivo /x): o arquivo é somente leitura");
    ASSERT_THAT(screen.log, SizeIs(3));
    EXPECT_THAT(screen.log[0],
                ::testing::EndsWith(" - Resumo: enviados 3, com falha 0, não processados 0; "
                                    "duração 1,5 s."));
    EXPECT_THAT(screen.log[1],
                ::testing::EndsWith(" - Resumo: enviados 3, com falha 0, não processados 0, não "
                                    "gravados no histórico 3; duração 1,5 s."));
    EXPECT_THAT(screen.log[2],
                ::testing::EndsWith(" - Aviso: não foi possível gravar o histórico; os avisos "
                                    "seguem sem registro. Histórico (arquivo /x): o arquivo é "
                                    "somente leitura"));
}

}  // namespace
}  // namespace lembrix::composition
