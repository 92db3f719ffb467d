#pragma once

#include <cstdint>

namespace lembrix::textutil {

// Milliseconds of a monotonic clock (never set back by wall-clock changes), truncated to 32
// bits: the value wraps around at 2^32.
[[nodiscard]] std::uint32_t readTickMs();

// Distance between two ticks, allowing for one wrap of the counter: a counter that wrapped
// (oldTick in the upper half, newTick in the lower half) gives the forward distance; a newTick
// below oldTick in the same half gives the backward distance; otherwise newTick - oldTick.
[[nodiscard]] std::uint32_t tickSpan(std::uint32_t oldTick, std::uint32_t newTick);

// Suspends the calling thread; 0 yields the processor once.
void pauseMs(std::uint32_t milliseconds);

}  // namespace lembrix::textutil
