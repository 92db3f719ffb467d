#pragma once

// A transport that keeps to the server's pace: reminders spaced so that a run stays under
// MAXPORMINUTO, and a reminder the server throttles tried again after a wait that doubles each
// time, while the run's throttle waits stay within their bound. The waits go in slices that let
// the window handle its events, and end early when the run is asked to stop.

#include <chrono>
#include <functional>

#include "run/remindertransport.h"
#include "run/runobserver.h"
#include "run/sendpacer.h"

namespace lembrix::run {

struct PaceSettings {
    // At most this many messages a minute; 0 is no limit.
    int perMinute = 0;
    // A throttled reminder waits this long, then twice as long at each new throttle of the same
    // reminder, while the run's throttle waits add up to no more than throttleWaitBound.
    std::chrono::milliseconds throttleFirstWait{std::chrono::minutes{1}};
    std::chrono::milliseconds throttleWaitBound{std::chrono::minutes{15}};
};

// The waits of a run: a clock, a sleep, the window's pump between slices and the stop request.
struct Waiter {
    // The longest single sleep between two pumps of the window's events.
    static constexpr std::chrono::milliseconds kSlice{100};

    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> pump = [] {};
    std::function<bool()> stopRequested = [] { return false; };

    // Waits `time` in slices, pumping between them; false when a stop cut it short.
    bool wait(std::chrono::milliseconds time) const;
};

class PacedTransport : public ReminderTransport {
  public:
    PacedTransport(ReminderTransport& inner, PaceSettings settings, Waiter waiter,
                   RunObserver& observer);

    [[nodiscard]] std::optional<mail::SendOutcome> send(const Reminder& reminder,
                                                        const smtp::CommitGate& gate,
                                                        const Reminder* next) override;
    [[nodiscard]] std::optional<mail::Failure> begin() override { return inner_.begin(); }
    void end() override { inner_.end(); }

  private:
    ReminderTransport& inner_;
    PaceSettings settings_;
    Waiter waiter_;
    RunObserver& observer_;
    SendPacer pacer_;
    bool announced_ = false;
    // The run's throttle waits so far.
    std::chrono::milliseconds throttleWaited_{};
};

}  // namespace lembrix::run
