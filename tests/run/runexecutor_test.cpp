// The run's decisions, driven with small fakes of its three pieces: a store of receivables, a
// transport that answers each reminder with a given outcome, and an observer that records what
// the run reports. Every decision is taken from the outcome alone.

#include "run/runexecutor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "run/pacedtransport.h"
#include "textutil/error.h"

namespace lembrix::run {
namespace {

using mail::FailureKind;
using mail::FailureScope;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The clock every run here reads, via the environment's now and the observer's timestamps.
const QDateTime kNow(QDate(2026, 3, 7), QTime(14, 5, 9));

// Store double. Its fields set what each call answers, and its logs record the calls, the markings
// handed over and what ended up marked.
class FakeStore : public ReceivableStore {
  public:
    std::vector<Receivable> due;
    // When set, connect throws a plain Error. This is the path where the store gives no failure
    // kind.
    bool unreachable = false;
    // Why connecting fails, as the store tells it; none: it connects (unless unreachable).
    std::optional<StoreFailure> connectFailure;
    bool lockHeldElsewhere = false;
    // Receivables whose marking the store refuses.
    std::set<std::uint32_t> refuse;

    // Codes actually marked, appended only when a whole marking succeeds.
    std::vector<std::uint32_t> marked;
    // Each marking handed over, as one list.
    std::vector<std::vector<std::uint32_t>> markings;
    // Order of store calls (connect, lock, select with its forma, unlock), checked against the
    // run's sequence.
    std::vector<std::string> calls;

    // connect is logged before either failure is thrown, so a failing connect still shows in
    // calls.
    void connect() override {
        calls.push_back("connect");
        if (unreachable) {
            throw Error("Can't connect to server");
        }
        if (connectFailure) {
            throw StoreError(*connectFailure);
        }
    }
    // Fixed parameters. The third value is the forma that the expected "select 7" call carries.
    Parametros parametros() override { return {"Razão", "Loja", 7}; }
    void openUsuario(std::int32_t /*usuario*/) override {}
    // Answers false when another holder has the lock, which the run must report as busy.
    bool lock() override {
        calls.push_back("lock");
        return !lockHeldElsewhere;
    }
    void unlock() noexcept override { calls.push_back("unlock"); }
    // Ignores the date and returns the prepared list as is, in its given order.
    std::vector<Receivable> select(std::int32_t forma, std::chrono::year_month_day) override {
        calls.push_back("select " + std::to_string(forma));
        return due;
    }
    // Starting a marking first finishes the one still pending. A refusal of the previous marking
    // is therefore thrown here, when the next marking is handed over.
    void startMarking(std::vector<std::uint32_t> codigos) override {
        finishMarking();
        markings.push_back(codigos);
        pending_ = std::move(codigos);
    }
    // All of a marking or none, as the store promises.
    void finishMarking() override {
        // The pending list is emptied before checking, so a refused marking leaves nothing
        // pending. A second finishMarking then does nothing instead of throwing again.
        const std::vector<std::uint32_t> pending = std::exchange(pending_, {});
        // Every code is checked before any is appended. One refused code rejects the whole marking
        // and none of its codes reach marked.
        for (const std::uint32_t codigo : pending) {
            if (refuse.contains(codigo)) {
                throw Error("UPDATE command denied to user 'lembrix'");
            }
        }
        marked.insert(marked.end(), pending.begin(), pending.end());
    }

  private:
    // The marking handed over but not yet finished, at most one at a time.
    std::vector<std::uint32_t> pending_;
};

// Answers each reminder, by customer, with the outcome given (accepted when none is given).
// An accepted message is handed over only when the gate lets it.
class FakeTransport : public ReminderTransport {
  public:
    // Outcome per customer name. Only non-accepted outcomes are used; a customer with none, or
    // with an accepted outcome, goes through the gate.
    std::map<std::string, mail::SendOutcome> outcomes;
    std::vector<std::string> sent;  // customers the server took
    std::vector<std::string> tried;
    // The next reminder each send was told of ("-" for none).
    std::vector<std::string> told;
    // Called inside every send, before the outcome is chosen, so a test can change state while a
    // reminder is in flight.
    std::function<void()> onSend;
    // A failure here makes begin fail, as when the transport cannot get what every send needs.
    std::optional<mail::Failure> beginFailure;
    bool ended = false;

    std::optional<mail::Failure> begin() override { return beginFailure; }

    // A given failure is returned before the gate is consulted, as a server refusal would come
    // before commit. An accepted send consults the gate only when one is set, and a closed gate
    // turns it into a session-scoped temporary failure that is never recorded as sent.
    std::optional<mail::SendOutcome> send(const Reminder& reminder, const smtp::CommitGate& gate,
                                          const Reminder* next) override {
        tried.push_back(reminder.razao);
        told.push_back(next != nullptr ? next->razao : "-");
        if (onSend) {
            onSend();
        }
        const auto found = outcomes.find(reminder.razao);
        if (found != outcomes.end() && !found->second.isAccepted()) {
            return found->second;
        }
        if (gate && !gate()) {
            mail::Failure held;
            held.scope = FailureScope::Session;
            held.kind = FailureKind::Temporary;
            held.message = "retida";
            return mail::SendOutcome::failed(held);
        }
        sent.push_back(reminder.razao);
        mail::Accepted accepted;
        // The reply names the customer, so an observer can check it received this reminder's own
        // acceptance.
        accepted.reply = "250 2.0.0 Ok: queued as " + reminder.razao;
        return mail::SendOutcome::accepted(accepted);
    }
    void end() override { ended = true; }
};

// Observer double that turns each report into one line of text, so a whole run's reporting is
// compared as one ordered list.
class RecordingObserver : public RunObserver {
  public:
    std::vector<std::string> events;
    RunSummary summary;

    void settingMissing(const std::string& field) override { events.push_back("missing " + field); }
    void started() override { events.push_back("started"); }
    void sunday() override { events.push_back("sunday"); }
    // The " (port)" suffix shows whether the store's failure kind reached the observer, not only
    // its text.
    void storeUnreachable(const StoreFailure& failure) override {
        events.push_back("unreachable " + failure.detail +
                         (failure.problem == StoreProblem::InvalidPort ? " (port)" : ""));
    }
    void busy() override { events.push_back("busy"); }
    void selected(int count) override { events.push_back("selected " + std::to_string(count)); }
    // Also keeps the sent reminder's codes, to check that a grouped message reports all of its
    // receivables.
    void sent(const Reminder& reminder, const mail::Accepted&, const QDateTime&) override {
        events.push_back("sent " + reminder.razao);
        sentReceivables.push_back(reminder.codigos());
    }
    // The receivables of each reminder reported sent, as a history would record them.
    std::vector<std::vector<std::uint32_t>> sentReceivables;
    void failed(const Reminder& reminder, const mail::Failure& failure, const QDateTime&,
                bool runGoesOn) override {
        // The text shows whether the run said it goes on or stops after this failure, with the
        // failure's message.
        events.push_back("failed " + reminder.razao + (runGoesOn ? " goes on" : " stops") + ": " +
                         failure.message);
    }
    void notStarted(const mail::Failure& failure) override {
        events.push_back("not started: " + failure.message);
    }
    void markingFailed(const Reminder& reminder, const mail::Accepted&, const QDateTime&,
                       const StoreFailure& failure) override {
        events.push_back("marking failed " + reminder.razao + ": " + failure.detail);
    }
    void stopping(int notProcessed) override {
        events.push_back("stopping " + std::to_string(notProcessed));
    }
    // Counts are messages sent, failed and not processed. For a grouped run they are followed by
    // the same three counts in receivables.
    void finished(const RunSummary& s) override {
        summary = s;
        events.push_back("finished " + std::to_string(s.sent) + "/" + std::to_string(s.failed) +
                         "/" + std::to_string(s.notProcessed));
        if (s.grouped) {
            events.back() += " receivables " + std::to_string(s.sentReceivables) + "/" +
                             std::to_string(s.failedReceivables) + "/" +
                             std::to_string(s.notProcessedReceivables);
        }
    }
};

// Builds a failed outcome of the given scope and kind. The message is always "recusado", so event
// lines stay predictable.
mail::SendOutcome failure(FailureScope scope, FailureKind kind, bool timedOut = false) {
    mail::Failure f;
    f.scope = scope;
    f.kind = kind;
    f.timedOut = timedOut;
    f.message = "recusado";
    return mail::SendOutcome::failed(f);
}

// A receivable whose address is derived from the customer name, due Monday 9 March 2026.
// Instalment and amount are left at their defaults.
Receivable due(std::uint32_t codigo, std::string razao) {
    Receivable r;
    r.codigo = codigo;
    r.razao = std::move(razao);
    r.email = r.razao + "@cliente.test";
    r.vencimento = std::chrono::year{2026} / 3 / 9;
    return r;
}

class RunExecutorTest : public ::testing::Test {
  public:
    // Default fixture: three customers with one receivable each, the three required settings in
    // the order the run checks them, and a Saturday reference date.
    RunExecutorTest() {
        store.due = {due(1, "ana"), due(2, "bruno"), due(3, "carla")};
        input.parameters.required = {
            {"host", "db.test"}, {"banco", "erp"}, {"usuarioemail", "a@x"}};
        input.referenceDate = std::chrono::year{2026} / 3 / 7;  // a Saturday
    }

    // Each call builds a fresh executor on the fixture's store, observer and transport.
    // stopRequested reads the fixture's stop at the time the run asks, so a callback can raise it
    // mid-run.
    RunResult run() {
        RunEnvironment environment;
        environment.now = [] { return kNow; };
        environment.stopRequested = [this] { return stop; };
        RunExecutor executor(store, observer, formats, environment);
        return executor.run(input, transport);
    }

    FakeStore store;
    FakeTransport transport;
    RecordingObserver observer;
    Formats formats{QLocale::c()};
    RunInput input;
    bool stop = false;
};

// The plain path: every reminder is accepted, marked and reported in plan order.
TEST_F(RunExecutorTest, EveryReminderSentIsMarkedAndReportedInOrder) {
    const RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Completed);
    EXPECT_EQ(result.summary.sent, 3);
    EXPECT_THAT(store.marked, ElementsAre(1u, 2u, 3u));
    EXPECT_THAT(observer.events, ElementsAre("started", "selected 3", "sent ana", "sent bruno",
                                             "sent carla", "finished 3/0/0"));
    // Each send knows the reminder that follows it in the plan, the last one none.
    EXPECT_THAT(transport.told, ElementsAre("bruno", "carla", "-"));
    // The store is connected, locked, queried with the forma from its parameters, and unlocked
    // last.
    EXPECT_THAT(store.calls, ElementsAre("connect", "lock", "select 7", "unlock"));
    EXPECT_TRUE(transport.ended);
    EXPECT_FALSE(result.stoppedBy.has_value());
}

// The server's acceptance is reported before its marking is handed over, so that a history
// has its row before anything is marked; sent follows once the marking is known, and a marking
// refused follows as its failure. A reminder that marks nothing (a dry run) is only sent.
TEST_F(RunExecutorTest, AcceptanceIsReportedBeforeItsMarkingStarts) {
    // Records, at each acceptance, how many markings the store has been handed. This shows each
    // marking starts only after its own acceptance is reported.
    class AcceptanceObserver : public RecordingObserver {
      public:
        explicit AcceptanceObserver(const FakeStore& store) : store_(store) {}
        void accepted(const Reminder& reminder, const mail::Accepted& acceptance,
                      const QDateTime& at) override {
            EXPECT_EQ(acceptance.reply, "250 2.0.0 Ok: queued as " + reminder.razao);
            EXPECT_EQ(at, kNow);
            events.push_back("accepted " + reminder.razao + " with " +
                             std::to_string(store_.markings.size()) + " markings handed over");
        }

      private:
        const FakeStore& store_;
    };
    // Carla's marking is refused. Her message was taken, but she is counted as failed: 2 sent, 1
    // failed.
    store.refuse = {3};
    AcceptanceObserver accepting(store);
    RunEnvironment environment;
    environment.now = [] { return kNow; };
    RunExecutor executor(store, accepting, formats, environment);
    (void)executor.run(input, transport);
    EXPECT_THAT(accepting.events,
                ElementsAre("started", "selected 3", "accepted ana with 0 markings handed over",
                            "sent ana", "accepted bruno with 1 markings handed over", "sent bruno",
                            "accepted carla with 2 markings handed over",
                            "marking failed carla: UPDATE command denied to user 'lembrix'",
                            "finished 2/1/0"));

    // The same store is reused. Its earlier markings stay, but this observer's events do not show
    // them.
    AcceptanceObserver dry(store);
    // With mark off, acceptance is not reported separately; each reminder goes straight to sent.
    input.mark = false;
    RunExecutor dryExecutor(store, dry, formats, environment);
    (void)dryExecutor.run(input, transport);
    EXPECT_THAT(dry.events, ElementsAre("started", "selected 3", "sent ana", "sent bruno",
                                        "sent carla", "finished 3/0/0"));
}

// Bruno's reminder gets each outcome; Ana's and Carla's are taken when they are sent.
struct OutcomeCase {
    const char* name;
    mail::SendOutcome outcome;
    bool keepGoing;
    bool goesOn;
};

// Names a failing parameter by its case name in gtest output.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class OutcomeTest : public RunExecutorTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, DecidesWhatIsMarkedCountedAndWhetherTheRunGoesOn) {
    const OutcomeCase& c = GetParam();
    // Bruno is the middle reminder, so going on is visible in whether Carla is tried.
    input.parameters.continuarAposFalha = c.keepGoing;
    transport.outcomes.emplace("bruno", c.outcome);

    const RunResult result = run();

    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    EXPECT_EQ(result.summary.failed, 1);
    EXPECT_EQ(result.summary.sent, c.goesOn ? 2 : 1);
    // The failed reminder is never marked: the next run tries it again.
    const std::vector<std::uint32_t> marked =
        c.goesOn ? std::vector<std::uint32_t>{1, 3} : std::vector<std::uint32_t>{1};
    // Only accepted reminders are marked: Ana's, plus Carla's when the run goes on.
    EXPECT_EQ(store.marked, marked);
    const std::vector<std::string> tried = c.goesOn
                                               ? std::vector<std::string>{"ana", "bruno", "carla"}
                                               : std::vector<std::string>{"ana", "bruno"};
    EXPECT_EQ(transport.tried, tried);
    std::vector<std::string> events = {"started", "selected 3", "sent ana"};
    if (c.goesOn) {
        events.insert(events.end(),
                      {"failed bruno goes on: recusado", "sent carla", "finished 2/1/0"});
    } else {
        // When the run stops, Carla is neither tried nor reported; she counts as one not
        // processed.
        events.insert(events.end(), {"failed bruno stops: recusado", "finished 1/1/1"});
    }
    EXPECT_THAT(observer.events, ElementsAreArray(events));
    // Failed customers, as "razao [email]", are listed only when the run went on. A stopped run
    // leaves the list empty.
    EXPECT_EQ(observer.summary.failedCustomers,
              c.goesOn ? std::vector<std::string>{"bruno [bruno@cliente.test]"}
                       : std::vector<std::string>{});
    // What stopped the run is the send's own failure, for its caller's exit status.
    ASSERT_EQ(result.stoppedBy.has_value(), !c.goesOn);
    if (result.stoppedBy) {
        EXPECT_EQ(result.stoppedBy->scope, c.outcome.failure().scope);
        EXPECT_EQ(result.stoppedBy->kind, c.outcome.failure().kind);
        EXPECT_EQ(result.stoppedBy->timedOut, c.outcome.failure().timedOut);
    }
}

// Only a reminder-scoped permanent or temporary failure lets a keep-going run continue. A
// throttled reminder, or any failure of the session, login, transport or local settings, stops the
// run even with keep-going set.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"RefusedRecipientStops",
                    failure(FailureScope::Reminder, FailureKind::Permanent), false, false},
        OutcomeCase{"RefusedRecipientKeepGoing",
                    failure(FailureScope::Reminder, FailureKind::Permanent), true, true},
        OutcomeCase{"MailboxFullKeepGoing", failure(FailureScope::Reminder, FailureKind::Temporary),
                    true, true},
        OutcomeCase{"ThrottledPastTheBoundStopsEvenKeepGoing",
                    failure(FailureScope::Reminder, FailureKind::Throttled), true, false},
        OutcomeCase{"DroppedSessionStopsEvenKeepGoing",
                    failure(FailureScope::Session, FailureKind::Temporary), true, false},
        OutcomeCase{"RefusedLoginStopsEvenKeepGoing",
                    failure(FailureScope::Login, FailureKind::Permanent), true, false},
        OutcomeCase{"TlsFailureStops", failure(FailureScope::Transport, FailureKind::Permanent),
                    true, false},
        OutcomeCase{"TimeOutStops", failure(FailureScope::Transport, FailureKind::Temporary, true),
                    true, false},
        OutcomeCase{"LocalSettingStops", failure(FailureScope::Local, FailureKind::Permanent), true,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Keep-going is on, yet a refused marking must still end the run.
TEST_F(RunExecutorTest, RefusedMarkingHoldsTheNextMessageBackAndEndsTheRun) {
    input.parameters.continuarAposFalha = true;
    // Ana's marking is the one refused.
    store.refuse = {1};

    const RunResult result = run();

    // Ana's message was taken; Bruno's was held back at its gate, so no customer is reminded
    // after a marking that failed.
    EXPECT_THAT(transport.sent, ElementsAre("ana"));
    EXPECT_THAT(transport.tried, ElementsAre("ana", "bruno"));
    EXPECT_TRUE(store.marked.empty());
    EXPECT_TRUE(result.storeFailed);
    // Ana counts as failed although the server took her message. Bruno, held at his gate, and
    // Carla count as not processed, and Bruno gets no failed event of his own.
    EXPECT_THAT(observer.events,
                ElementsAre("started", "selected 3",
                            "marking failed ana: UPDATE command denied to user 'lembrix'",
                            "finished 0/1/2"));
}

// With AGRUPAR a customer's receivables go in one message: all of them are marked in one
// marking once the server took it, none when it failed; the counts are of messages and of
// receivables.
TEST_F(RunExecutorTest, GroupedMessageIsMarkedAsOne) {
    // Each case sets Bruno's outcome (accepted when empty), the codes the store refuses, and the
    // expected markings, marks and events.
    struct Case {
        const char* name;
        std::optional<mail::SendOutcome> brunoOutcome;  // accepted when none
        std::set<std::uint32_t> refuse;
        bool keepGoing;
        std::vector<std::vector<std::uint32_t>> markings;
        std::vector<std::uint32_t> marked;
        std::vector<std::string> events;
    };
    // The due list is ana 1, ana 4, bruno 2, bruno 5 (due the 8th), carla 3. Grouped markings are
    // therefore {1,4}, {5,2}, {3}, with Bruno's in due-date order. When Bruno's send or marking
    // fails, neither of his codes is marked, and his two receivables count as failed.
    const Case cases[] = {
        {"AllTaken",
         std::nullopt,
         {},
         false,
         {{1, 4}, {5, 2}, {3}},
         {1, 4, 5, 2, 3},
         {"started", "selected 3", "sent ana", "sent bruno", "sent carla",
          "finished 3/0/0 receivables 5/0/0"}},
        {"RefusedMarksNoneOfItAndStops",
         failure(FailureScope::Reminder, FailureKind::Permanent),
         {},
         false,
         {{1, 4}},
         {1, 4},
         {"started", "selected 3", "sent ana", "failed bruno stops: recusado",
          "finished 1/1/1 receivables 2/2/1"}},
        {"RefusedMarksNoneOfItAndGoesOn",
         failure(FailureScope::Reminder, FailureKind::Permanent),
         {},
         true,
         {{1, 4}, {3}},
         {1, 4, 3},
         {"started", "selected 3", "sent ana", "failed bruno goes on: recusado", "sent carla",
          "finished 2/1/0 receivables 3/2/0"}},
        {"RefusedMarkingOfOneMarksNone",
         std::nullopt,
         {2},
         true,
         {{1, 4}, {5, 2}},
         {1, 4},
         {"started", "selected 3", "sent ana",
          "marking failed bruno: UPDATE command denied to user 'lembrix'",
          "finished 1/1/1 receivables 2/2/1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Store and observer are replaced for each case. transport.sent is not reset, but no case
        // checks it.
        store = FakeStore{};
        observer = RecordingObserver{};
        transport.outcomes.clear();
        transport.tried.clear();
        Receivable bruno5 = due(5, "bruno");
        bruno5.vencimento = std::chrono::year{2026} / 3 / 8;  // before bruno's 2
        store.due = {due(1, "ana"), due(4, "ana"), due(2, "bruno"), bruno5, due(3, "carla")};
        store.refuse = c.refuse;
        input.parameters.agrupar = true;
        input.parameters.continuarAposFalha = c.keepGoing;
        if (c.brunoOutcome) {
            transport.outcomes.emplace("bruno", *c.brunoOutcome);
        }

        const RunResult result = run();

        EXPECT_EQ(store.markings, c.markings);
        EXPECT_EQ(store.marked, c.marked);
        EXPECT_EQ(observer.events, c.events);
        // What the observer hears of a message sent names all of its receivables.
        EXPECT_EQ(observer.sentReceivables.front(), (std::vector<std::uint32_t>{1, 4}));
        // The run's result and the observer's final summary must agree on receivable counts.
        EXPECT_EQ(result.summary.sentReceivables, observer.summary.sentReceivables);
        EXPECT_EQ(result.summary.failedReceivables, observer.summary.failedReceivables);
    }
}

// Without AGRUPAR the summary counts messages only, as before; each marking holds one
// receivable.
TEST_F(RunExecutorTest, UngroupedRunMarksEachReceivableOnItsOwn) {
    // A second receivable for Ana comes last. Without grouping it is its own message, after
    // Carla's.
    store.due.push_back(due(4, "ana"));

    (void)run();

    EXPECT_EQ(store.markings, (std::vector<std::vector<std::uint32_t>>{{1}, {2}, {3}, {4}}));
    EXPECT_FALSE(observer.summary.grouped);
    EXPECT_EQ(observer.events.back(), "finished 4/0/0");
}

// What every send needs (an access token) is had once, before the first reminder; without it
// nothing goes out, even in a run that keeps going.
TEST_F(RunExecutorTest, TransportThatCannotBeginSendsNothing) {
    // Keep-going is on, yet a transport that cannot begin must send nothing at all.
    input.parameters.continuarAposFalha = true;
    mail::Failure expired;
    expired.scope = FailureScope::Login;
    expired.message = "Autorização OAuth 2.0 expirada ou revogada";
    transport.beginFailure = expired;

    const RunResult result = run();

    EXPECT_TRUE(transport.tried.empty());
    EXPECT_TRUE(store.marked.empty());
    // The selection still happens and is reported. All three reminders then count as not
    // processed.
    EXPECT_THAT(
        observer.events,
        ElementsAre("started", "selected 3",
                    "not started: Autorização OAuth 2.0 expirada ou revogada", "finished 0/0/3"));
    ASSERT_TRUE(result.stoppedBy.has_value());
    EXPECT_EQ(result.stoppedBy->scope, FailureScope::Login);
    // end is called even though begin failed.
    EXPECT_TRUE(transport.ended);
}

TEST_F(RunExecutorTest, StopEndsAfterTheReminderInFlightWithItMarked) {
    // The stop flag is raised from inside Ana's send, while her reminder is in flight.
    transport.onSend = [this] { stop = true; };  // the signal arrives while Ana's goes out

    const RunResult result = run();

    EXPECT_TRUE(result.interrupted);
    EXPECT_THAT(transport.tried, ElementsAre("ana"));
    EXPECT_THAT(store.marked, ElementsAre(1u));
    // Ana's reminder completes, with its marking. The two not yet tried are reported as the count
    // the run stops short of.
    EXPECT_THAT(observer.events,
                ElementsAre("started", "selected 3", "sent ana", "stopping 2", "finished 1/0/2"));
    EXPECT_TRUE(transport.ended);
}

TEST_F(RunExecutorTest, RunsThatSendNothing) {
    // Each case changes the default setup through arrange and expects an outcome and the complete
    // event list.
    struct Case {
        const char* name;
        std::function<void(RunExecutorTest&)> arrange;
        RunOutcome outcome;
        std::vector<std::string> events;
    };
    // A missing setting is reported before "started". In these cases nothing else happens.
    const Case cases[] = {
        {"MissingValue",
         [](RunExecutorTest& t) { t.input.parameters.required[1].value.clear(); },
         RunOutcome::MissingSetting,
         {"missing banco"}},
        // The first empty one in their order; a blank is text.
        {"FirstMissingValue",
         [](RunExecutorTest& t) {
             // Host is empty even though a later one is blank and another empty: the report names
             // only the first empty setting in their order.
             t.input.parameters.required[1].value = " ";
             t.input.parameters.required[2].value.clear();
             t.input.parameters.required[0].value.clear();
         },
         RunOutcome::MissingSetting,
         {"missing host"}},
        {"BlankIsAValue",
         [](RunExecutorTest& t) {
             // A single blank counts as set, so the first missing one here is usuarioemail.
             t.input.parameters.required[1].value = " ";
             t.input.parameters.required[2].value.clear();
         },
         RunOutcome::MissingSetting,
         {"missing usuarioemail"}},
        {"Sunday",
         [](RunExecutorTest& t) { t.input.referenceDate = std::chrono::year{2026} / 3 / 8; },
         RunOutcome::Sunday,
         {"started", "sunday", "finished 0/0/0"}},
        {"Unreachable",
         [](RunExecutorTest& t) { t.store.unreachable = true; },
         RunOutcome::ConnectFailed,
         {"started", "unreachable Can't connect to server", "finished 0/0/0"}},
        // The store's own failure reaches the observer with its kind.
        {"BadPort",
         [](RunExecutorTest& t) {
             // A store failure with its kind, such as an invalid port, must reach the observer
             // with that kind intact.
             t.store.connectFailure =
                 StoreFailure{StoreProblem::InvalidPort, "Porta inválida: \"3306x\"", {}};
         },
         RunOutcome::ConnectFailed,
         {"started", "unreachable Porta inválida: \"3306x\" (port)", "finished 0/0/0"}},
        {"Busy",
         [](RunExecutorTest& t) { t.store.lockHeldElsewhere = true; },
         RunOutcome::Busy,
         {"started", "busy", "finished 0/0/0"}},
        {"NothingDue",
         [](RunExecutorTest& t) { t.store.due.clear(); },
         RunOutcome::Completed,
         {"started", "selected 0", "finished 0/0/0"}},
    };
    // Each case starts from one due receivable and the default settings and date, so only its own
    // arrange differs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunExecutorTest& t = *this;
        t.store = FakeStore{};
        t.store.due = {due(1, "ana")};
        t.observer = RecordingObserver{};
        t.transport.tried.clear();
        t.input.parameters.required = {
            {"host", "db.test"}, {"banco", "erp"}, {"usuarioemail", "a@x"}};
        t.input.referenceDate = std::chrono::year{2026} / 3 / 7;
        c.arrange(t);
        const RunResult result = run();
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(observer.events, c.events);
        EXPECT_TRUE(transport.tried.empty());
        // None of these runs stops on a send, so no stopping failure is returned.
        EXPECT_FALSE(result.stoppedBy.has_value());
    }
}

// The pacing and throttle waits live in the transport: a throttled reminder goes again after
// waits that double, within the run's bound; past it the failure stands.
TEST(PacedTransport, TriesAThrottledReminderAgainWithinTheBound) {
    // Each case sets how many times the server throttles before it takes the message, the total
    // wait allowed, and the sleeps expected.
    struct Case {
        const char* name;
        int throttles;  // how many times the server throttles before taking the message
        std::chrono::milliseconds bound;
        bool accepted;
        std::vector<std::chrono::milliseconds> waits;
    };
    using std::chrono::milliseconds;
    // The first value in the transport's settings is the per-minute pace, here 0, so each sleep
    // recorded is a throttle wait. Waits start at 5 ms and double. Two throttles cost 5+10 = 15 ms
    // and the message then goes. After 5+10+20 = 35 ms, a 40 ms wait would pass the 40 ms bound,
    // so the failure stands. A zero bound allows no wait at all.
    const Case cases[] = {
        {"TakenAfterTwo", 2, milliseconds{40}, true, {milliseconds{5}, milliseconds{10}}},
        {"PastTheBound",
         5,
         milliseconds{40},
         false,
         {milliseconds{5}, milliseconds{10}, milliseconds{20}}},
        {"NoBudget", 1, milliseconds{0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        class Throttling : public ReminderTransport {
          public:
            int left = 0;
            std::optional<mail::SendOutcome> send(const Reminder&, const smtp::CommitGate&,
                                                  const Reminder*) override {
                // Throttles while left stays positive, then accepts every later send.
                if (left-- > 0) {
                    return failure(FailureScope::Session, FailureKind::Throttled);
                }
                return mail::SendOutcome::accepted({});
            }
        } inner;
        inner.left = c.throttles;
        RecordingObserver observer;
        std::vector<milliseconds> slept;
        // A clock that moves only when the waiter sleeps, so waits are counted without real time
        // passing.
        std::chrono::steady_clock::time_point clock{};
        Waiter waiter;
        waiter.clock = [&clock] { return clock; };
        waiter.sleep = [&](milliseconds time) {
            slept.push_back(time);
            clock += time;
        };
        // The observer only receives the paced transport's reports here; its events are not
        // checked.
        PacedTransport paced(inner, {0, milliseconds{5}, c.bound}, waiter, observer);

        // A default reminder with no next one. Only the waits and the final outcome matter.
        const std::optional<mail::SendOutcome> outcome = paced.send(Reminder{}, {}, nullptr);

        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->isAccepted(), c.accepted);
        EXPECT_EQ(slept, c.waits);
    }
}

// At 60 a minute the first send goes straight out. The pacing wait before the second raises the
// stop, so that send returns no outcome and the inner transport is called only once.
TEST(PacedTransport, AStopDuringAWaitSendsNothingMore) {
    class Counting : public ReminderTransport {
      public:
        int sends = 0;
        std::optional<mail::SendOutcome> send(const Reminder&, const smtp::CommitGate&,
                                              const Reminder*) override {
            ++sends;
            return mail::SendOutcome::accepted({});
        }
    } inner;
    RecordingObserver observer;
    bool stop = false;
    std::chrono::steady_clock::time_point clock{};
    Waiter waiter;
    waiter.clock = [&clock] { return clock; };
    waiter.sleep = [&](std::chrono::milliseconds time) {
        clock += time;
        stop = true;  // the signal arrives during the pacing wait
    };
    waiter.stopRequested = [&stop] { return stop; };
    PacedTransport paced(inner, {60}, waiter, observer);

    EXPECT_TRUE(paced.send(Reminder{}, {}, nullptr).has_value());
    EXPECT_FALSE(paced.send(Reminder{}, {}, nullptr).has_value());
    EXPECT_EQ(inner.sends, 1);
}

// The next reminder reaches the transport only when no pacing wait lies between the two: a
// transaction started early must not sit open on the server through a wait.
TEST(PacedTransport, TellsTheNextReminderOnlyWhenNotPaced) {
    // Records the next-reminder pointer each send receives.
    class Telling : public ReminderTransport {
      public:
        std::vector<const Reminder*> told;
        std::optional<mail::SendOutcome> send(const Reminder&, const smtp::CommitGate&,
                                              const Reminder* next) override {
            told.push_back(next);
            return mail::SendOutcome::accepted({});
        }
    };
    // Pace 0 means no pacing wait; 600 a minute forces a wait between every two sends.
    for (const int perMinute : {0, 600}) {
        SCOPED_TRACE(perMinute);
        Telling inner;
        RecordingObserver observer;
        std::chrono::steady_clock::time_point clock{};
        Waiter waiter;
        waiter.clock = [&clock] { return clock; };
        waiter.sleep = [&clock](std::chrono::milliseconds time) { clock += time; };
        PacedTransport paced(inner, {perMinute}, waiter, observer);
        const Reminder first{};
        const Reminder second{};

        EXPECT_TRUE(paced.send(first, {}, &second).has_value());
        EXPECT_TRUE(paced.send(second, {}, nullptr).has_value());

        // Unpaced, the first send is told of the second. Paced, it gets nullptr, since a wait
        // follows before the second goes. The last send is always told of none.
        const Reminder* told = perMinute == 0 ? &second : nullptr;
        EXPECT_THAT(inner.told, ElementsAre(told, nullptr));
    }
}

}  // namespace
}  // namespace lembrix::run
