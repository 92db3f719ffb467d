/*
 * Reads a wrapping 32-bit millisecond tick from the monotonic clock, measures the span between two
 * such ticks across one wrap, and suspends the calling thread for a given time.
 */
#include "textutil/ticks.h"

#include <chrono>
#include <thread>

namespace lembrix::textutil {

std::uint32_t readTickMs() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
    // Going through uint64_t keeps the low 32 bits of the count, so the tick wraps modulo 2^32.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::uint32_t tickSpan(std::uint32_t oldTick, std::uint32_t newTick) {
    if (oldTick == newTick) {
        return 0;
    }
    // Shifting both by half the range moves a wrapped pair back into order.
    if (newTick < oldTick) {
        constexpr std::uint32_t kHalf = 0x80000000U;
        oldTick += kHalf;
        newTick += kHalf;
    }
    std::uint32_t span = newTick - oldTick;
    if (newTick < oldTick && span > 0) {
        // Example: old 100 and new 50 become a wrapped pair after the shift; 50 - 100 gives
        // 0xFFFFFFCE, negated to 50.
        span = 0U - span;
    }
    return span;
}

void pauseMs(std::uint32_t milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

}  // namespace lembrix::textutil
