// The spacing of a run's messages under MAXPORMINUTO, on a clock the test sets.

#include "run/sendpacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "support/casename.h"

namespace lembrix::run {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = SendPacer::Clock;

// Checks how long SendPacer makes a run wait before its next message, on time points the test
// builds itself instead of reading a clock. Each PaceCase gives a per-minute limit, an optional
// offset at which the previous message started, and the offset at which the wait is asked. The
// fixture turns both offsets into time points after one origin, reports the start through started,
// then compares waitAt with the expected milliseconds. Two plain tests check the interval a limit
// yields, and that each call to started becomes the new point the interval counts from.
struct PaceCase {
    const char* name;
    int perMinute;
    std::optional<nanoseconds> previousStart;  // none: nothing has started yet
    nanoseconds now;
    milliseconds wait;
};

// Found by gtest through argument-dependent lookup, so a failing case is printed by its name
// instead of as raw bytes.
void PrintTo(const PaceCase& c, std::ostream* os) {
    *os << c.name;
}

class SendPacerTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(SendPacerTest, WaitsWhatIsLeftOfTheInterval) {
    const PaceCase& c = GetParam();
    // An origin far from the clock's epoch, so that "earlier" is a real time point.
    const Clock::time_point origin = Clock::time_point{} + std::chrono::hours{1000};
    // A fresh pacer per case, so no start reported in one case shapes the wait of another.
    SendPacer pacer(c.perMinute);
    if (c.previousStart) {
        pacer.started(origin + *c.previousStart);
    }
    // Example: limit 60 gives a 1000 ms interval; started at 0 and asked at 400 ms, 1000 − 400
    // leaves 600 ms. The last case asks 10 s before the start, and the wait still stays at 1000 ms
    // rather than 11000.
    EXPECT_EQ(pacer.waitAt(origin + c.now), c.wait);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendPacerTest,
    ::testing::Values(
        PaceCase{"no limit never waits", 0, nanoseconds{0}, nanoseconds{0}, milliseconds{0}},
        PaceCase{"a negative limit is no limit", -5, nanoseconds{0}, nanoseconds{0},
                 milliseconds{0}},
        PaceCase{"the first message starts at once", 60, std::nullopt, nanoseconds{0},
                 milliseconds{0}},
        PaceCase{"right after a start: the whole interval", 60, nanoseconds{0}, nanoseconds{0},
                 milliseconds{1000}},
        PaceCase{"the send's own time counts", 60, nanoseconds{0}, milliseconds{400},
                 milliseconds{600}},
        PaceCase{"interval just over", 60, nanoseconds{0}, milliseconds{1000}, milliseconds{0}},
        PaceCase{"a send slower than the interval: no wait", 60, nanoseconds{0},
                 std::chrono::seconds{5}, milliseconds{0}},
        PaceCase{"one a minute", 1, nanoseconds{0}, nanoseconds{0}, milliseconds{60000}},
        PaceCase{"an interval of no whole milliseconds is rounded up", 7, nanoseconds{0},
                 nanoseconds{0}, milliseconds{8572}},
        PaceCase{"a fraction of a millisecond left is a whole one", 7, nanoseconds{0},
                 milliseconds{8571}, milliseconds{1}},
        PaceCase{"below a millisecond an interval still waits", 120000, nanoseconds{0},
                 nanoseconds{0}, milliseconds{1}},
        PaceCase{"a clock behind the previous start waits the interval at most", 60,
                 std::chrono::seconds{10}, nanoseconds{0}, milliseconds{1000}}),
    [](const auto& info) { return testsupport::caseName(info.param.name); });

TEST(SendPacer, IntervalIsAMinuteOverTheLimit) {
    EXPECT_FALSE(SendPacer(0).limited());
    EXPECT_EQ(SendPacer(0).interval(), Clock::duration::zero());
    EXPECT_TRUE(SendPacer(1).limited());
    EXPECT_EQ(SendPacer(1).interval(), std::chrono::minutes{1});
    // One minute over 7 is 8571428571.43 ns and the interval keeps whole nanoseconds; the wait
    // cases round that up to 8572 ms, and at 8571 ms the 428571 ns left still wait 1 ms.
    EXPECT_EQ(SendPacer(7).interval(), nanoseconds{8571428571});
}

// Each start counts from itself, not from the first.
TEST(SendPacer, EachStartRestartsTheInterval) {
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours{1};
    SendPacer pacer(120);  // one every 500 ms
    pacer.started(t0);
    EXPECT_EQ(pacer.waitAt(t0 + milliseconds{100}), milliseconds{400});
    pacer.started(t0 + milliseconds{500});
    // With the second start at 500 ms, the wait at 600 ms is 500 + 500 − 600 = 400 ms; counted
    // from t0 there would be none.
    EXPECT_EQ(pacer.waitAt(t0 + milliseconds{600}), milliseconds{400});
}

}  // namespace
}  // namespace lembrix::run
