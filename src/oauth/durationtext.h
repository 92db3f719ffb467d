#pragma once

// A bound as the operator reads it: "30 s", "5 min", or "1500 ms" for a test's short one.

#include <chrono>
#include <string>

namespace lembrix::oauth::detail {

[[nodiscard]] inline std::string durationText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 60'000 == 0 && ms >= 60'000) {
        return std::to_string(ms / 60'000) + " min";
    }
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms) + " ms";
}

}  // namespace lembrix::oauth::detail
