#pragma once

// Spaces the messages of a run so that it stays under a provider's sending limit: with a limit
// of N messages a minute, each message starts no sooner than 60 s / N after the one before it.
// The clock is the caller's, so that the pacing can be checked without waiting.

#include <chrono>
#include <optional>

namespace lembrix::run {

class SendPacer {
  public:
    using Clock = std::chrono::steady_clock;

    // perMinute 0 or less: no limit, never a wait.
    explicit SendPacer(int perMinute);

    [[nodiscard]] bool limited() const { return interval_ > Clock::duration::zero(); }
    // The least time between two starts; zero without a limit.
    [[nodiscard]] Clock::duration interval() const { return interval_; }

    // How long to wait at `now` before the next message may start: what is left of the
    // interval since the previous start, rounded up to whole milliseconds; zero before the
    // first start and without a limit. Never more than the interval, even when the clock
    // reads earlier than the previous start.
    [[nodiscard]] std::chrono::milliseconds waitAt(Clock::time_point now) const;
    // A message started at `at`.
    void started(Clock::time_point at) { previousStart_ = at; }

  private:
    Clock::duration interval_{};
    std::optional<Clock::time_point> previousStart_;
};

}  // namespace lembrix::run
