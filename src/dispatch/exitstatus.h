#pragma once

// The exit statuses of lembrix-dispatch, so that monitoring tells apart what went wrong
// (sysexits-style beyond the first three).

#include "run/runexecutor.h"

namespace lembrix::dispatch {

enum ExitStatus : int {
    kExitSent = 0,           // every reminder was sent, none was due, or another station sent
    kExitSomeFailed = 1,     // one or more reminders failed, or the history missed some
    kExitConfiguration = 2,  // bad option or settings, or the database failed a query or marking
    kExitUnavailable = 69,   // the mail server or the database could not be used (connect, TLS,
                             // login)
    kExitTemporary = 75,     // throttled past the run's bound, a time-out or a dropped session
    kExitSignalBase = 128,   // stopped by a signal: 128 + its number (130 SIGINT, 143 SIGTERM)
};

// The status of a run that ended on its own (not by a signal).
[[nodiscard]] int exitStatusOf(const run::RunResult& result);

}  // namespace lembrix::dispatch
