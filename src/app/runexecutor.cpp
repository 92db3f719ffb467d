#include "app/runexecutor.h"

#include <exception>
#include <iterator>
#include <utility>

namespace lembrix::app {

namespace {

// The run's lock on the store, released at the end of the run whatever way it ends.
class StoreLock {
  public:
    StoreLock(ReceivableStore& store, std::string name)
        : store_(store), name_(std::move(name)), held_(store_.lock(name_)) {}
    ~StoreLock() {
        if (held_) {
            store_.unlock(name_);
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    [[nodiscard]] bool held() const { return held_; }

  private:
    ReceivableStore& store_;
    std::string name_;
    bool held_;
};

// The transport's end (an open session's QUIT) however the sends end.
class TransportEnd {
  public:
    explicit TransportEnd(ReminderTransport& transport) : transport_(transport) {}
    ~TransportEnd() { transport_.end(); }
    TransportEnd(const TransportEnd&) = delete;
    TransportEnd& operator=(const TransportEnd&) = delete;

  private:
    ReminderTransport& transport_;
};

// Only a failure of this reminder lets a keep-going run go on; one of the login, the transport
// or the session would meet every later reminder too, and a throttle that outlasted the run's
// bound would only be met again.
bool goesOnAfter(const mail::Failure& failure, bool keepGoing) {
    return keepGoing && failure.scope == mail::FailureScope::Reminder &&
           failure.kind != mail::FailureKind::Throttled;
}

void countReminded(RunResult& result, const Reminder& reminder) {
    ++result.reminded;
    result.remindedReceivables += static_cast<int>(reminder.receivables.size());
}

void countFailed(RunResult& result, const Reminder& reminder) {
    ++result.failed;
    result.failedReceivables += static_cast<int>(reminder.receivables.size());
}

// A run that ended before any reminder went out.
RunResult endedEarly(RunOutcome outcome, std::string detail = {}) {
    RunResult result;
    result.outcome = outcome;
    result.detail = std::move(detail);
    return result;
}

}  // namespace

// A transport's notices in their place: the previous reminder is reported first.
class RunExecutor::Notices : public RunObserver {
  public:
    explicit Notices(RunExecutor& executor) : executor_(executor) {}

    void paced(int perMinute, std::chrono::milliseconds interval) override {
        executor_.observer_.paced(perMinute, interval);
    }
    void throttled(const Reminder& reminder, const mail::Failure& failure,
                   std::chrono::milliseconds wait) override {
        (void)executor_.reportMarking(executor_.progress_);
        executor_.observer_.throttled(reminder, failure, wait);
    }

  private:
    RunExecutor& executor_;
};

RunExecutor::RunExecutor(ReceivableStore& store, RunObserver& observer, const Formats& formats,
                         RunEnvironment environment)
    : store_(store),
      observer_(observer),
      formats_(formats),
      environment_(std::move(environment)),
      notices_(std::make_unique<Notices>(*this)) {}

RunExecutor::~RunExecutor() = default;

RunObserver& RunExecutor::notices() {
    return *notices_;
}

RunResult RunExecutor::run(const RunInput& input, ReminderTransport& transport) {
    started_ = environment_.clock();
    selected_ = 0;
    selectedReceivables_ = 0;
    grouped_ = input.settings.agrupar;
    progress_ = {};
    holdBack_ = false;
    marking_.reset();
    keepGoing_ = input.settings.continuarAposFalha;
    if (const char* missing = missingSetting(input.settings)) {
        observer_.settingMissing(missing);
        return endedEarly(RunOutcome::MissingSetting, missing);
    }
    observer_.started();
    RunResult result;
    try {
        result = connectAndSend(input, transport);
    } catch (const DatabaseError& error) {
        observer_.storeFailed(databaseFailure(error));
        finish(progress_);
        throw;
    } catch (...) {
        // A store error ends the run as an error; the log still says what was done.
        finish(progress_);
        throw;
    }
    finish(result);
    return result;
}

void RunExecutor::finish(const RunResult& result) {
    RunSummary summary;
    summary.sent = result.reminded;
    summary.failed = result.failed;
    summary.notProcessed = selected_ - result.reminded - result.failed;
    summary.grouped = grouped_;
    summary.sentReceivables = result.remindedReceivables;
    summary.failedReceivables = result.failedReceivables;
    summary.notProcessedReceivables =
        selectedReceivables_ - result.remindedReceivables - result.failedReceivables;
    summary.seconds =
        std::chrono::duration<double>(environment_.clock() - started_).count();
    summary.failedCustomers = result.failedCustomers;
    observer_.finished(summary);
}

RunResult RunExecutor::connectAndSend(const RunInput& input, ReminderTransport& transport) {
    if (isSunday(input.referenceDate)) {
        observer_.sunday();
        return endedEarly(RunOutcome::Sunday);
    }
    const Settings& settings = input.settings;
    ConnectionSettings connection;
    try {
        int port = 0;
        try {
            port = parsePort(settings.porta);
        } catch (const Error& error) {
            throw DatabaseError(error.what(), DatabaseProblem::InvalidPort);
        }
        connection = {settings.host, port, settings.banco, settings.usuarioBanco,
                      settings.senhaBanco};
        store_.connect(connection);
    } catch (const std::exception& error) {
        observer_.storeUnreachable(databaseFailure(error));
        return endedEarly(RunOutcome::ConnectFailed, error.what());
    }
    environment_.pump();
    if (std::optional<mail::Failure> failure = environment_.prepare(connection)) {
        RunResult& result = progress_;
        result.outcome = RunOutcome::Failed;
        result.detail = failure->message;
        result.stoppedBy = *failure;
        observer_.notStarted(*failure);
        return result;
    }

    const Parametros parametros = store_.parametros();
    store_.openUsuario(settings.usuario);
    const StoreLock lock(store_, dispatchLockName(settings.banco));
    if (!lock.held()) {
        observer_.busy();
        return endedEarly(RunOutcome::Busy);
    }
    const std::vector<Receivable> receivables =
        store_.select(parametros.boleto, input.referenceDate);
    const std::vector<Reminder> plan = planReminders(
        {settings, parametros.fantasia, environment_.now(), input.mark}, receivables, formats_);
    selected_ = static_cast<int>(plan.size());
    selectedReceivables_ = static_cast<int>(receivables.size());
    observer_.selected(selected_);

    environment_.pause();
    environment_.pump();
    const TransportEnd end(transport);
    if (!plan.empty()) {
        if (std::optional<mail::Failure> failure = transport.begin()) {
            RunResult& result = progress_;
            result.outcome = RunOutcome::Failed;
            result.detail = failure->message;
            result.stoppedBy = *failure;
            observer_.notStarted(*failure);
            return result;
        }
    }
    return sendAll(input, plan, transport);
}

RunResult RunExecutor::sendAll(const RunInput& input, const std::vector<Reminder>& plan,
                               ReminderTransport& transport) {
    (void)input;
    RunResult& result = progress_;
    const smtp::CommitGate gate = [this] { return awaitMarking(); };
    int position = 0;
    try {
        for (auto it = plan.begin(); it != plan.end(); ++it) {
            const Reminder& reminder = *it;
            // What comes next, so that the transport may start its transaction behind this
            // message's end; the gate still holds its message until this one is marked.
            const Reminder* next = std::next(it) == plan.end() ? nullptr : &*std::next(it);
            if (environment_.stopRequested()) {
                break;
            }
            environment_.pump();
            observer_.starting(++position, reminder);
            const std::optional<mail::SendOutcome> outcome = transport.send(reminder, gate, next);
            const QDateTime at = environment_.now();
            // A message held back for the previous reminder's failed marking fails with it.
            if (!reportMarking(result)) {
                return result;
            }
            if (!outcome) {
                break;  // stopped before it went out
            }
            if (outcome->isAccepted()) {
                if (reminder.mark) {
                    // Its answer is read while the next message goes out, or at the end. All
                    // of its receivables go in one marking: all marked, or none.
                    store_.startMarking(reminder.codigos());
                    marking_ = PendingMarking{reminder, outcome->acceptance(), at, std::nullopt};
                } else {
                    observer_.sent(reminder, outcome->acceptance(), at);
                    countReminded(result, reminder);
                }
                continue;
            }
            const mail::Failure& failure = outcome->failure();
            const bool goesOn = goesOnAfter(failure, keepGoing_);
            countFailed(result, reminder);
            result.outcome = RunOutcome::Failed;
            result.detail = failure.message;
            if (goesOn) {
                result.failedCustomers.push_back(reminder.label());
            } else {
                result.stoppedBy = failure;
            }
            observer_.failed(reminder, failure, at, goesOn);
            if (!goesOn) {
                return result;
            }
        }
    } catch (...) {
        // The last marking's answer is read before the store serves anything else.
        (void)reportMarking(result);
        throw;
    }
    if (!reportMarking(result)) {
        return result;
    }
    const int left = selected_ - result.reminded - result.failed;
    if (left > 0 && environment_.stopRequested()) {
        result.interrupted = true;
        observer_.stopping(left);
    }
    return result;
}

bool RunExecutor::awaitMarking() {
    if (holdBack_) {
        return false;
    }
    if (!marking_) {
        return true;
    }
    // Once answered, there is nothing left to read; a refusal is kept for the report.
    if (!marking_->error) {
        try {
            store_.finishMarking();
        } catch (const std::exception& error) {
            marking_->error = databaseFailure(error);
        }
    }
    return !marking_->error;
}

bool RunExecutor::reportMarking(RunResult& result) {
    if (!marking_) {
        return !holdBack_;
    }
    const bool marked = awaitMarking();
    const PendingMarking done = std::move(*marking_);
    marking_.reset();
    if (marked) {
        observer_.sent(done.reminder, done.accepted, done.at);
        countReminded(result, done.reminder);
        return true;
    }
    holdBack_ = true;
    countFailed(result, done.reminder);
    result.outcome = RunOutcome::Failed;
    result.detail = done.error->detail;
    result.storeFailed = true;
    observer_.markingFailed(done.reminder, done.accepted, done.at, *done.error);
    return false;
}

}  // namespace lembrix::app
