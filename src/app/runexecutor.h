#pragma once

// The reminder run's executor: connects the store, takes the run's lock, selects the receivables,
// plans the reminders and hands each to the transport, marking what the server took and telling
// the observer every result. Every decision is taken from the send's outcome: a failure of one
// reminder lets a keep-going run go on; a failure of the login, the transport or the session,
// a throttle past the run's bound, and a failed marking end it.

#include <QDateTime>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/receivablestore.h"
#include "app/reminderplan.h"
#include "app/remindertransport.h"
#include "app/runobserver.h"
#include "app/settings.h"

namespace lembrix::app {

// How a run ended, for callers that report it (the dispatcher's exit status).
enum class RunOutcome {
    MissingSetting,  // host, banco or usuarioemail empty
    Sunday,          // the reference date is a Sunday: nothing done
    ConnectFailed,   // the store could not be reached
    Busy,            // another station holds the dispatch lock: nothing sent
    Completed,       // every selected receivable was reminded (perhaps none)
    Failed,          // a reminder failed, or its marking did
};

struct RunResult {
    RunOutcome outcome = RunOutcome::Completed;
    // The empty field's name, the connection error, or the failed reminder's message.
    std::string detail;
    // Messages.
    int reminded = 0;
    int failed = 0;
    // The receivables in them (as many as the messages unless AGRUPAR).
    int remindedReceivables = 0;
    int failedReceivables = 0;
    // The customers of the reminders that failed while the run went on.
    std::vector<std::string> failedCustomers;
    // The send failure that ended the run before its last reminder.
    std::optional<mail::Failure> stoppedBy;
    // A marking failed: the store could not be used any more.
    bool storeFailed = false;
    // The run was asked to stop (a signal) and ended early.
    bool interrupted = false;
    // Attempts the history could not record (set by the caller that keeps the history).
    int notRecorded = 0;
};

// The run's seams of time and of the window's event loop.
struct RunEnvironment {
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    // Lets the window handle its pending events; handlers may run inside.
    std::function<void()> pump = [] {};
    // The pause before the first reminder (nothing is handled meanwhile).
    std::function<void()> pause = [] {};
    // Whether the run was asked to stop; checked between reminders.
    std::function<bool()> stopRequested = [] { return false; };
    // What must be ready before anything is sent, once the store is reached with these
    // settings (the history's table): a failure ends the run there, as a failed start.
    std::function<std::optional<mail::Failure>(const ConnectionSettings&)> prepare =
        [](const ConnectionSettings&) { return std::optional<mail::Failure>(); };
};

// What one run works on, read once when it starts.
struct RunInput {
    Settings settings;
    std::chrono::year_month_day referenceDate{};
    // Whether a reminder the server took marks its receivables (false for a dry run).
    bool mark = true;
};

class RunExecutor {
  public:
    RunExecutor(ReceivableStore& store, RunObserver& observer, const Formats& formats,
                RunEnvironment environment);

    ~RunExecutor();
    RunExecutor(const RunExecutor&) = delete;
    RunExecutor& operator=(const RunExecutor&) = delete;

    // The whole run: settings check, the Sunday rule, connection, lock, selection and every
    // reminder through `transport`. Errors of the store's queries are not handled here: they
    // end the run (after its summary) and reach the caller.
    RunResult run(const RunInput& input, ReminderTransport& transport);

    // Where a transport reports what happens during a send (a throttle, its pace): the
    // observer's, after the previous reminder's line, which waits for its marking.
    [[nodiscard]] RunObserver& notices();

  private:
    RunResult connectAndSend(const RunInput& input, ReminderTransport& transport);
    RunResult sendAll(const RunInput& input, const std::vector<Reminder>& plan,
                      ReminderTransport& transport);
    // The gate of every message: the previous reminder's marking succeeded.
    bool awaitMarking();
    // Reports the previous reminder once its marking is known; false when it failed, now or
    // before.
    bool reportMarking(RunResult& result);
    class Notices;
    void finish(const RunResult& result);

    ReceivableStore& store_;
    RunObserver& observer_;
    const Formats& formats_;
    RunEnvironment environment_;
    std::chrono::steady_clock::time_point started_;
    int selected_ = 0;
    int selectedReceivables_ = 0;
    bool grouped_ = false;
    bool keepGoing_ = false;
    // The counts so far, for the summary of a run that a store error ends.
    RunResult progress_;
    // A marking failed: no message is handed over any more.
    bool holdBack_ = false;
    std::unique_ptr<Notices> notices_;

    // The reminder whose marking is on its way. The next message is composed and sent
    // meanwhile, and handed over only once the marking succeeded, so that a failed marking
    // still stops the run before another customer is reminded.
    struct PendingMarking {
        Reminder reminder;
        mail::Accepted accepted;
        QDateTime at;
        std::optional<DatabaseFailure> error;
    };
    std::optional<PendingMarking> marking_;
};

}  // namespace lembrix::app
