/*
 * Maps how a run ended onto the process exit status. exitStatusOf settles the outcomes that speak
 * for themselves; for a failed run it checks a store failure first, then the failure that stopped
 * the run, which statusOfFailure grades.
 */
#include "dispatch/exitstatus.h"

namespace lembrix::dispatch {

namespace {

int statusOfFailure(const mail::Failure& failure) {
    // Throttling and time-outs are checked before the scope, so a throttled or timed-out login
    // gives 75, not 69.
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

int exitStatusOf(const run::RunResult& result) {
    switch (result.outcome) {
        case run::RunOutcome::MissingSetting:
            return kExitConfiguration;
        case run::RunOutcome::ConnectFailed:
            return kExitUnavailable;
        case run::RunOutcome::Sunday:
        case run::RunOutcome::Busy:
        case run::RunOutcome::Completed:
            // A send the history could not record is not lost silently.
            return result.summary.notRecorded > 0 ? kExitSomeFailed : kExitSent;
        case run::RunOutcome::Failed:
            break;
    }
    // A failed query or marking outranks the failure that stopped the run, so it gives 2 even when
    // a mail failure is also set.
    if (result.storeFailed) {
        return kExitConfiguration;
    }
    if (result.stoppedBy) {
        return statusOfFailure(*result.stoppedBy);
    }
    return kExitSomeFailed;
}

}  // namespace lembrix::dispatch
