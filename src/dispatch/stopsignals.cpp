#include "dispatch/stopsignals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace lembrix::dispatch {

namespace {

// Wakes the watcher when the program ends without a signal.
constexpr int kWake = SIGUSR2;

}  // namespace

StopSignals::StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, kWake);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
    pthread_kill(watcher_.native_handle(), kWake);
    watcher_.join();
}

void StopSignals::watch() {
    for (;;) {
        int received = 0;
        if (sigwait(&set_, &received) != 0 || received == kWake) {
            return;
        }
        if (signal_.load() != 0) {
            // Asked twice: the operator does not want to wait for the reminder in flight.
            static constexpr char kNote[] = "lembrix-dispatch: interrompido.\n";
            (void)!::write(STDERR_FILENO, kNote, sizeof kNote - 1);
            std::_Exit(128 + received);
        }
        signal_.store(received);
    }
}

}  // namespace lembrix::dispatch
