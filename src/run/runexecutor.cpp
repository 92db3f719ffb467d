#include "run/runexecutor.h"

#include <exception>
#include <iterator>
#include <utility>
#include <vector>

namespace lembrix::run {

namespace {

// The run's lock on the store, released at the end of the run whatever way it ends.
class StoreLock {
  public:
    explicit StoreLock(ReceivableStore& store) : store_(store), held_(store_.lock()) {}
    ~StoreLock() {
        if (held_) {
            store_.unlock();
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    [[nodiscard]] bool held() const { return held_; }

  private:
    ReceivableStore& store_;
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

int receivablesOf(const Reminder& reminder) {
    return static_cast<int>(reminder.receivables.size());
}

}  // namespace

// One run from its start to its summary: everything it learns on the way lives here, and goes
// with it.
class RunExecutor::Run {
  public:
    Run(RunExecutor& executor, const RunInput& input, ReminderTransport& transport)
        : store_(executor.store_),
          observer_(executor.observer_),
          formats_(executor.formats_),
          environment_(executor.environment_),
          input_(input),
          transport_(transport),
          started_(environment_.clock()) {
        result_.summary.grouped = input.parameters.agrupar;
    }

    RunResult go() {
        for (const RequiredValue& required : input_.parameters.required) {
            if (required.value.empty()) {
                observer_.settingMissing(required.name);
                return end(RunOutcome::MissingSetting, required.name);
            }
        }
        observer_.started();
        try {
            connectAndSend();
        } catch (const StoreError& error) {
            observer_.storeFailed(error.failure());
            finish();
            throw;
        } catch (...) {
            // A store error ends the run as an error; the log still says what was done.
            finish();
            throw;
        }
        finish();
        return result_;
    }

    // Reports the previous reminder once its marking is known; false when it failed, now or
    // before.
    bool reportMarking() {
        if (!marking_) {
            return !holdBack_;
        }
        const bool marked = awaitMarking();
        const PendingMarking done = std::move(*marking_);
        marking_.reset();
        if (marked) {
            countSent(done.reminder);
            observer_.sent(done.reminder, done.accepted, done.at);
            return true;
        }
        holdBack_ = true;
        countFailed(done.reminder);
        result_.outcome = RunOutcome::Failed;
        result_.detail = done.error->detail;
        result_.storeFailed = true;
        observer_.markingFailed(done.reminder, done.accepted, done.at, *done.error);
        return false;
    }

  private:
    // The reminder whose marking is on its way. The next message is composed and sent
    // meanwhile, and handed over only once the marking succeeded, so that a failed marking
    // still stops the run before another customer is reminded.
    struct PendingMarking {
        Reminder reminder;
        mail::Accepted accepted;
        QDateTime at;
        std::optional<StoreFailure> error;
    };

    RunResult end(RunOutcome outcome, std::string detail = {}) {
        result_.outcome = outcome;
        result_.detail = std::move(detail);
        return result_;
    }

    // What every send needs could not be had: nothing is sent.
    void notStarted(const mail::Failure& failure) {
        result_.outcome = RunOutcome::Failed;
        result_.detail = failure.message;
        result_.stoppedBy = failure;
        observer_.notStarted(failure);
    }

    void connectAndSend() {
        if (isSunday(input_.referenceDate)) {
            observer_.sunday();
            end(RunOutcome::Sunday);
            return;
        }
        try {
            store_.connect();
        } catch (const std::exception& error) {
            const StoreFailure failure = storeFailure(error);
            observer_.storeUnreachable(failure);
            end(RunOutcome::ConnectFailed, failure.detail);
            return;
        }
        environment_.pump();
        if (std::optional<mail::Failure> failure = environment_.prepare()) {
            notStarted(*failure);
            return;
        }

        const RunParameters& parameters = input_.parameters;
        const Parametros parametros = store_.parametros();
        store_.openUsuario(parameters.usuario);
        const StoreLock lock(store_);
        if (!lock.held()) {
            observer_.busy();
            end(RunOutcome::Busy);
            return;
        }
        const std::vector<Receivable> receivables =
            store_.select(parametros.boleto, input_.referenceDate);
        const std::vector<Reminder> plan =
            planReminders({parameters, parametros.fantasia, environment_.now(), input_.mark},
                          receivables, formats_);
        selected_ = static_cast<int>(plan.size());
        selectedReceivables_ = static_cast<int>(receivables.size());
        observer_.selected(selected_);

        environment_.pause();
        environment_.pump();
        const TransportEnd transportEnd(transport_);
        if (!plan.empty()) {
            if (std::optional<mail::Failure> failure = transport_.begin()) {
                notStarted(*failure);
                return;
            }
        }
        sendAll(plan);
    }

    void sendAll(const std::vector<Reminder>& plan) {
        const smtp::CommitGate gate = [this] { return awaitMarking(); };
        const bool keepGoing = input_.parameters.continuarAposFalha;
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
                const std::optional<mail::SendOutcome> outcome =
                    transport_.send(reminder, gate, next);
                const QDateTime at = environment_.now();
                // A message held back for the previous reminder's failed marking fails with it.
                if (!reportMarking()) {
                    return;
                }
                if (!outcome) {
                    break;  // stopped before it went out
                }
                if (outcome->isAccepted()) {
                    if (reminder.mark) {
                        // Told before anything is marked, so that no stop leaves a marked
                        // receivable that the record of the sends does not know.
                        observer_.accepted(reminder, outcome->acceptance(), at);
                        // Its answer is read while the next message goes out, or at the end.
                        // All of its receivables go in one marking: all marked, or none.
                        store_.startMarking(reminder.codigos());
                        marking_ =
                            PendingMarking{reminder, outcome->acceptance(), at, std::nullopt};
                    } else {
                        countSent(reminder);
                        observer_.sent(reminder, outcome->acceptance(), at);
                    }
                    continue;
                }
                const mail::Failure& failure = outcome->failure();
                const bool goesOn = goesOnAfter(failure, keepGoing);
                countFailed(reminder);
                result_.outcome = RunOutcome::Failed;
                result_.detail = failure.message;
                if (goesOn) {
                    result_.summary.failedCustomers.push_back(reminder.label());
                } else {
                    result_.stoppedBy = failure;
                }
                observer_.failed(reminder, failure, at, goesOn);
                if (!goesOn) {
                    return;
                }
            }
        } catch (...) {
            // The last marking's answer is read before the store serves anything else.
            (void)reportMarking();
            throw;
        }
        if (!reportMarking()) {
            return;
        }
        const int left = selected_ - result_.summary.sent - result_.summary.failed;
        if (left > 0 && environment_.stopRequested()) {
            result_.interrupted = true;
            observer_.stopping(left);
        }
    }

    // The gate of every message: the previous reminder's marking succeeded.
    bool awaitMarking() {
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
                marking_->error = storeFailure(error);
            }
        }
        return !marking_->error;
    }

    void countSent(const Reminder& reminder) {
        ++result_.summary.sent;
        result_.summary.sentReceivables += receivablesOf(reminder);
    }

    void countFailed(const Reminder& reminder) {
        ++result_.summary.failed;
        result_.summary.failedReceivables += receivablesOf(reminder);
    }

    void finish() {
        RunSummary& summary = result_.summary;
        summary.notProcessed = selected_ - summary.sent - summary.failed;
        summary.notProcessedReceivables =
            selectedReceivables_ - summary.sentReceivables - summary.failedReceivables;
        summary.seconds = std::chrono::duration<double>(environment_.clock() - started_).count();
        observer_.finished(summary);
    }

    ReceivableStore& store_;
    RunObserver& observer_;
    const Formats& formats_;
    const RunEnvironment& environment_;
    const RunInput& input_;
    ReminderTransport& transport_;
    const std::chrono::steady_clock::time_point started_;
    RunResult result_;
    int selected_ = 0;
    int selectedReceivables_ = 0;
    // A marking failed: no message is handed over any more.
    bool holdBack_ = false;
    std::optional<PendingMarking> marking_;
};

// A transport's notices in their place: the previous reminder is reported first.
class RunExecutor::Notices : public ForwardingObserver {
  public:
    explicit Notices(RunExecutor& executor)
        : ForwardingObserver(executor.observer_), executor_(executor) {}

    void throttled(const Reminder& reminder, const mail::Failure& failure,
                   std::chrono::milliseconds wait) override {
        if (executor_.active_ != nullptr) {
            (void)executor_.active_->reportMarking();
        }
        ForwardingObserver::throttled(reminder, failure, wait);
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
    Run run(*this, input, transport);
    // The notices reach this run while it goes, and no other after it.
    struct Active {
        Run*& slot;
        ~Active() { slot = nullptr; }
    } active{active_ = &run};
    return run.go();
}

}  // namespace lembrix::run
