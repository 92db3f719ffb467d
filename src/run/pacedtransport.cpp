#include "run/pacedtransport.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace lembrix::run {

bool Waiter::wait(std::chrono::milliseconds time) const {
    while (time > std::chrono::milliseconds::zero()) {
        if (stopRequested()) {
            return false;
        }
        const std::chrono::milliseconds slice = std::min(time, kSlice);
        if (sleep) {
            sleep(slice);
        } else {
            std::this_thread::sleep_for(slice);
        }
        pump();
        time -= slice;
    }
    return !stopRequested();
}

PacedTransport::PacedTransport(ReminderTransport& inner, PaceSettings settings, Waiter waiter,
                               RunObserver& observer)
    : inner_(inner),
      settings_(settings),
      waiter_(std::move(waiter)),
      observer_(observer),
      pacer_(settings.perMinute) {}

std::optional<mail::SendOutcome> PacedTransport::send(const Reminder& reminder,
                                                      const smtp::CommitGate& gate,
                                                      const Reminder* next) {
    // A paced run waits between two reminders: the next one's transaction must not sit open on
    // the server meanwhile, so nothing of it starts early.
    if (pacer_.limited()) {
        next = nullptr;
    }
    if (pacer_.limited() && !announced_) {
        announced_ = true;
        observer_.paced(settings_.perMinute,
                        std::chrono::duration_cast<std::chrono::milliseconds>(pacer_.interval()));
    }
    std::chrono::milliseconds throttleWait = settings_.throttleFirstWait;
    for (;;) {
        if (!waiter_.wait(pacer_.waitAt(waiter_.clock()))) {
            return std::nullopt;
        }
        pacer_.started(waiter_.clock());
        std::optional<mail::SendOutcome> outcome = inner_.send(reminder, gate, next);
        // The server asked to slow down before it took the message: the same reminder goes
        // again after a wait, while the run's throttle waits stay within their bound. A run
        // asked to stop leaves it for the next run instead.
        if (!outcome || outcome->isAccepted() ||
            outcome->failure().kind != mail::FailureKind::Throttled ||
            throttleWaited_ + throttleWait > settings_.throttleWaitBound) {
            return outcome;
        }
        if (waiter_.stopRequested()) {
            return std::nullopt;
        }
        observer_.throttled(reminder, outcome->failure(), throttleWait);
        if (!waiter_.wait(throttleWait)) {
            return std::nullopt;
        }
        throttleWaited_ += throttleWait;
        throttleWait *= 2;
    }
}

}  // namespace lembrix::run
