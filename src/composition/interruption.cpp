/*
 * Makes a nonblocking, close-on-exec eventfd, and on the first raise() adds one to its count, so
 * every wait watching the descriptor wakes and keeps waking.
 */
#include "composition/interruption.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "textutil/error.h"

namespace lembrix::composition {

Interruption::Interruption() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        throw Error(std::string("Não foi possível criar o sinal de cancelamento: ") +
                    std::strerror(errno));
    }
}

Interruption::~Interruption() {
    ::close(fd_);
}

void Interruption::raise() noexcept {
    // exchange lets only the first caller write.
    if (raised_.exchange(true)) {
        return;
    }
    // Nothing ever reads it back: the count stays above 0 and the descriptor readable.
    const std::uint64_t one = 1;
    ssize_t written = 0;
    // The write is retried only when a signal interrupts it.
    do {
        written = ::write(fd_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

}  // namespace lembrix::composition
