// lembrix-dispatch's exit status for every way a run can end: what the timer and a scheduler's
// mail see of a run.

#include "dispatch/exitstatus.h"

#include <gtest/gtest.h>

#include <functional>

namespace lembrix::dispatch {
namespace {

using run::RunOutcome;
using run::RunResult;

// Checks exitStatusOf against a table of the ways a run can end, each starting from a default
// RunResult that a lambda changes: the outcome, the store flag, a count of sends left unrecorded,
// or the failure that stopped the run. This helper builds the mail::Failure those lambdas put in
// stoppedBy, with timedOut false unless a case asks for it. The table fixes the mapping. A default
// result, Sunday and Busy count as sent. Failed alone, unrecorded sends or a permanent reminder
// failure give some-failed. Throttling, a dropped session or a timed-out transport give temporary.
// Login and transport refusals give unavailable. A refused store or a local failure gives
// configuration.
mail::Failure failure(mail::FailureScope scope, mail::FailureKind kind, bool timedOut = false) {
    mail::Failure f;
    f.scope = scope;
    f.kind = kind;
    f.timedOut = timedOut;
    return f;
}

TEST(ExitStatus, OfEveryWayARunEnds) {
    using mail::FailureKind;
    using mail::FailureScope;
    struct Case {
        const char* name;
        std::function<void(RunResult&)> arrange;
        int status;
    };
    // storeFailed outweighs the Failed outcome: MarkingRefused expects kExitConfiguration, while
    // SomeFailedTheRestSent, with the same outcome and no flag, expects kExitSomeFailed.
    const Case cases[] = {
        {"EverythingSent", [](RunResult&) {}, kExitSent},
        // A send the history could not record is not lost silently.
        {"SentButNotRecorded", [](RunResult& r) { r.summary.notRecorded = 2; }, kExitSomeFailed},
        {"Sunday", [](RunResult& r) { r.outcome = RunOutcome::Sunday; }, kExitSent},
        {"AnotherStationSends", [](RunResult& r) { r.outcome = RunOutcome::Busy; }, kExitSent},
        {"MissingSetting", [](RunResult& r) { r.outcome = RunOutcome::MissingSetting; },
         kExitConfiguration},
        {"DatabaseUnreachable", [](RunResult& r) { r.outcome = RunOutcome::ConnectFailed; },
         kExitUnavailable},
        // A keep-going run whose failures were all of single reminders.
        {"SomeFailedTheRestSent", [](RunResult& r) { r.outcome = RunOutcome::Failed; },
         kExitSomeFailed},
        {"MarkingRefused",
         [](RunResult& r) {
             r.outcome = RunOutcome::Failed;
             r.storeFailed = true;
         },
         kExitConfiguration},
        {"RefusedRecipientStops",
         [](RunResult& r) {
             r.outcome = RunOutcome::Failed;
             r.stoppedBy = failure(FailureScope::Reminder, FailureKind::Permanent);
         },
         kExitSomeFailed},
        {"ThrottledPastTheBound",
         [](RunResult& r) {
             r.outcome = RunOutcome::Failed;
             r.stoppedBy = failure(FailureScope::Reminder, FailureKind::Throttled);
         },
         kExitTemporary},
        {"DroppedSession",
         [](RunResult& r) {
             r.outcome = RunOutcome::Failed;
             r.stoppedBy = failure(FailureScope::Session, FailureKind::Temporary);
         },
         kExitTemporary},
        {"RefusedLogin",
         [](RunResult& r) {
             r.outcome = RunOutcome::Failed;
             r.stoppedBy = failure(FailureScope::Login, FailureKind::Permanent);
         },
         kExitUnavailable},
        {"TlsFailure",
         [](RunResult& r) {
             r.outcome = RunOutcome::Failed;
             r.stoppedBy = failure(FailureScope::Transport, FailureKind::Permanent);
         },
         kExitUnavailable},
        {"TimeOut",
         [](RunResult& r) {
             r.outcome = RunOutcome::Failed;
             r.stoppedBy = failure(FailureScope::Transport, FailureKind::Temporary, true);
         },
         kExitTemporary},
        {"LocalSetting",
         [](RunResult& r) {
             r.outcome = RunOutcome::Failed;
             r.stoppedBy = failure(FailureScope::Local, FailureKind::Permanent);
         },
         kExitConfiguration},
    };
    for (const Case& c : cases) {
        RunResult result;
        // A fresh default RunResult maps to kExitSent on its own (the EverythingSent case), so
        // each lambda sets only the fields its case is about.
        c.arrange(result);
        // The loop gives no test name per case, so the case's name goes into the failure message.
        EXPECT_EQ(exitStatusOf(result), c.status) << c.name;
    }
}

}  // namespace
}  // namespace lembrix::dispatch
