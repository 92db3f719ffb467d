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

#include "run/formats.h"
#include "run/receivablestore.h"
#include "run/reminderplan.h"
#include "run/remindertransport.h"
#include "run/runobserver.h"

namespace lembrix::run {

// How a run ended, for callers that report it (the dispatcher's exit status).
enum class RunOutcome {
    MissingSetting,  // a required value is empty
    Sunday,          // the reference date is a Sunday: nothing done
    ConnectFailed,   // the store could not be reached
    Busy,            // another station holds the dispatch lock: nothing sent
    Completed,       // every selected receivable was reminded (perhaps none)
    Failed,          // a reminder failed, or its marking did
};

struct RunResult {
    RunOutcome outcome = RunOutcome::Completed;
    // The empty value's name, the connection error, or the failed reminder's message.
    std::string detail;
    // What was sent, failed and left, as the summary says it.
    RunSummary summary;
    // The send failure that ended the run before its last reminder.
    std::optional<mail::Failure> stoppedBy;
    // A marking failed: the store could not be used any more.
    bool storeFailed = false;
    // The run was asked to stop (a signal) and ended early.
    bool interrupted = false;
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
    // What must be ready before anything is sent, once the store is reached (the history's
    // table): a failure ends the run there, as a failed start.
    std::function<std::optional<mail::Failure>()> prepare = [] {
        return std::optional<mail::Failure>();
    };
};

// What one run works on, read once when it starts.
struct RunInput {
    RunParameters parameters;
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

    // The whole run: the required values, the Sunday rule, connection, lock, selection and
    // every reminder through `transport`. Errors of the store's queries are not handled here:
    // they end the run (after its summary) and reach the caller.
    RunResult run(const RunInput& input, ReminderTransport& transport);

    // Where a transport reports what happens during a send (a throttle, its pace): the
    // observer's, after the previous reminder's line, which waits for its marking.
    [[nodiscard]] RunObserver& notices();

  private:
    class Run;
    class Notices;

    ReceivableStore& store_;
    RunObserver& observer_;
    const Formats& formats_;
    RunEnvironment environment_;
    std::unique_ptr<Notices> notices_;
    // The run in progress, for the notices; none between runs.
    Run* active_ = nullptr;
};

}  // namespace lembrix::run
