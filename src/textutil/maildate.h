#pragma once

#include <chrono>
#include <string>

namespace lembrix::textutil {

// A local civil date and time, as the Date header needs it (no time zone attached).
struct LocalDateTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;   // 0..23
    int minute = 0;
    int second = 0;
    int millisecond = 0;

    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The local date and time of a moment, by the platform's time-zone settings.
[[nodiscard]] LocalDateTime toLocalDateTime(std::chrono::system_clock::time_point moment);
[[nodiscard]] LocalDateTime localNow();

// Minutes to add to UTC to obtain local time now (daylight saving included when in effect).
[[nodiscard]] int localUtcOffsetMinutes();
// "+HHMM" / "-HHMM" of an offset in minutes, and of the machine's current offset.
[[nodiscard]] std::string utcOffsetText(int offsetMinutes);
[[nodiscard]] std::string utcOffsetText();

// "Mon, 5 Dec 2022 09:03:07 -0300": fixed English names, ASCII digits, the given offset.
[[nodiscard]] std::string mailDateText(const LocalDateTime& when, int offsetMinutes);
// The same with the machine's current offset.
[[nodiscard]] std::string mailDateText(const LocalDateTime& when);

}  // namespace lembrix::textutil
