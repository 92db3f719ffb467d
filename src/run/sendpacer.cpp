/*
 * Turns a per-minute limit into a gap between starts, then measures how much of that gap is left.
 */
#include "run/sendpacer.h"

#include <algorithm>

namespace lembrix::run {

SendPacer::SendPacer(int perMinute) {
    if (perMinute > 0) {
        interval_ =
            std::chrono::duration_cast<Clock::duration>(std::chrono::minutes{1}) / perMinute;
    }
}

std::chrono::milliseconds SendPacer::waitAt(Clock::time_point now) const {
    if (!limited() || !previousStart_) {
        return std::chrono::milliseconds::zero();
    }
    // For 40 a minute the gap is 60 s / 40 = 1.5 s; after a start at 10 s, a call at 10.4 s waits
    // 1.1 s.
    const Clock::duration left =
        std::clamp(*previousStart_ + interval_ - now, Clock::duration::zero(), interval_);
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace lembrix::run
