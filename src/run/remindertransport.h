#pragma once

// How the run hands one reminder over: to the mail server (one connection per message, or one
// session for the run, paced and throttled), into files for a dry run, or to a fake in the
// executor's tests. Each send gives one outcome.

#include <optional>

#include "mail/sendoutcome.h"
#include "run/reminderplan.h"
#include "smtp/smtpclient.h"

namespace lembrix::run {

class ReminderTransport {
  public:
    virtual ~ReminderTransport() = default;

    // Sends one reminder. `gate` is asked before the message is handed over (the end of its
    // data); a false answer holds it back and fails the send. `next` is the reminder the run
    // sends right after this one (none after the last): a hint that lets a transport start the
    // next message's transaction together with the end of this one, never handing anything of
    // it over before the next send's gate; transports that gain nothing from it ignore it.
    // Nothing when the run was asked to stop before the reminder went out.
    [[nodiscard]] virtual std::optional<mail::SendOutcome> send(const Reminder& reminder,
                                                                const smtp::CommitGate& gate,
                                                                const Reminder* next) = 0;
    // Before the first reminder of a run: what every send needs and can fail on its own (an
    // access token of the OAuth 2.0 sign-in). A failure ends the run before anything is sent.
    [[nodiscard]] virtual std::optional<mail::Failure> begin() { return std::nullopt; }
    // The run is over: an open session says QUIT.
    virtual void end() {}
};

}  // namespace lembrix::run
