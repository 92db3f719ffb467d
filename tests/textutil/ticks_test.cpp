#include "textutil/ticks.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace lembrix::textutil {
namespace {

constexpr std::uint32_t kTop = 0xFFFFFFFFU;
constexpr std::uint32_t kHalf = 0x80000000U;

TEST(TickSpan, DistanceAllowingOneWrap) {
    struct Case {
        std::uint32_t oldTick, newTick, span;
    };
    const std::vector<Case> cases = {
        {100, 100, 0},
        {100, 350, 250},
        {kTop - 295, 200, 496},  // wrapped: forward distance
        {kTop, 0, 1},
        {kHalf, kHalf - 1, kTop},  // the oldest tick of the upper half, newest of the lower
        {1000, 900, 100},          // backwards within the lower half
        {kTop, kHalf, kHalf - 1},  // backwards within the upper half
        {kHalf - 1, kHalf, 1},     // forward across the middle
        {0, kTop, kTop},
        {kHalf + 5, kHalf + 5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tickSpan(c.oldTick, c.newTick), c.span) << c.oldTick << " -> " << c.newTick;
    }
}

TEST(TickSpan, ForwardDistanceSurvivesTheWrap) {
    // A start in the upper half and a forward step that crosses 2^32.
    for (const std::uint32_t start : {kTop, kTop - 1000, kHalf + 12345, kHalf}) {
        for (const std::uint32_t step : {1U, 999U, 60000U, kHalf - 1}) {
            EXPECT_EQ(tickSpan(start, start + step), step) << start << " + " << step;
        }
    }
}

std::uint32_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000U +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
    return static_cast<std::uint32_t>(ms);
}

TEST(ReadTickMs, CountsMillisecondsOfTheMonotonicClock) {
    const std::uint32_t before = monotonicMs();
    const std::uint32_t tick = readTickMs();
    const std::uint32_t after = monotonicMs();
    EXPECT_LE(tickSpan(before, tick), tickSpan(before, after));
    EXPECT_LE(tickSpan(tick, after), tickSpan(before, after));
}

TEST(PauseMs, SleepsAtLeastTheGivenTime) {
    const std::uint32_t start = readTickMs();
    pauseMs(0);
    pauseMs(20);
    EXPECT_GE(tickSpan(start, readTickMs()), 20U);
}

}  // namespace
}  // namespace lembrix::textutil
