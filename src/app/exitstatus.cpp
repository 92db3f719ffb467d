/*
 * Maps a run's result to a process exit status. The outcome decides first; only a failed run looks
 * further, at a store failure and then at the failure that stopped it, whose kind and scope pick a
 * temporary, unavailable, configuration or partial-failure code.
 */
#include "app/exitstatus.h"

namespace lembrix::app {

namespace {

int statusOfFailure(const mail::Failure& failure) {
    // A throttle or a timeout counts as temporary before the scope is looked at, so a throttled or
    // timed-out login failure still maps to the temporary status rather than unavailable.
    if (failure.kind == mail::FailureKind::Throttled || failure.timedOut) {
        return kExitTemporary;
    }
    switch (failure.scope) {
        case mail::FailureScope::Reminder:
            return kExitSomeFailed;
        case mail::FailureScope::Session:
            return kExitTemporary;
        case mail::FailureScope::Login:
        case mail::FailureScope::Transport:
            return kExitUnavailable;
        case mail::FailureScope::Local:
            return kExitConfiguration;
    }
    return kExitSomeFailed;
}

}  // namespace

int exitStatusOf(const RunResult& result) {
    switch (result.outcome) {
        case RunOutcome::MissingSetting:
            return kExitConfiguration;
        case RunOutcome::ConnectFailed:
            return kExitUnavailable;
        case RunOutcome::Sunday:
        case RunOutcome::Busy:
        case RunOutcome::Completed:
            // A send the history could not record is not lost silently.
            return result.notRecorded > 0 ? kExitSomeFailed : kExitSent;
        case RunOutcome::Failed:
            break;
    }
    if (result.storeFailed) {
        return kExitConfiguration;
    }
    if (result.stoppedBy) {
        return statusOfFailure(*result.stoppedBy);
    }
    return kExitSomeFailed;
}

}  // namespace lembrix::app
