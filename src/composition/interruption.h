#pragma once

// A one-shot interruption that another thread raises to end work in progress at once: a
// descriptor that becomes readable, and stays so, for the socket waits to watch
// (net::BaseSocket::setInterruptHandle), and a flag for the steps between waits.

#include <atomic>

namespace lembrix::composition {

class Interruption {
  public:
    // Throws lembrix::Error when the system gives no descriptor.
    Interruption();
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // From any thread; raising twice is raising once.
    void raise() noexcept;
    [[nodiscard]] bool raised() const noexcept { return raised_.load(); }
    // Readable once raised.
    [[nodiscard]] int handle() const { return fd_; }

  private:
    int fd_;
    std::atomic<bool> raised_{false};
};

}  // namespace lembrix::composition
