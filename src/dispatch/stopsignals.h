#pragma once

// SIGTERM (a service stopped) and SIGINT (Ctrl+C) ask a run to stop instead of killing it: the
// reminder in flight finishes or fails within its bounds, what the server took is marked, and
// the summary is written. The signals are blocked in every thread and taken by one thread of
// their own, so that no socket wait is ever cut short by them. A second signal ends the program
// at once.

#include <atomic>
#include <csignal>
#include <thread>

namespace lembrix::dispatch {

class StopSignals {
  public:
    // Must be made before any other thread starts, so that every thread inherits the mask.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    [[nodiscard]] bool requested() const { return signal_.load() != 0; }
    // The signal that asked to stop; 0 when none did.
    [[nodiscard]] int signal() const { return signal_.load(); }

  private:
    void watch();

    sigset_t set_{};
    std::atomic<int> signal_{0};
    std::thread watcher_;
};

}  // namespace lembrix::dispatch
