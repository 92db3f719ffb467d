/*
 * Turns clock time into a local civil date and writes it as a mail Date header with fixed English
 * names. toLocalDateTime splits a time point into whole seconds, which localtime_r converts by the
 * platform's time zone, and leftover milliseconds. mailDateText recomputes the weekday from the
 * date itself and writes every number through appendNumber, so no locale setting changes the text;
 * the offset comes from tm_gmtoff of the current moment.
 */
#include "textutil/maildate.h"

#include <array>
#include <cstdlib>
#include <ctime>

namespace lembrix::textutil {

namespace {

constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localTm(std::time_t seconds) {
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

// Weekday of a civil (proleptic Gregorian) date, 0 = Sunday, independent of any locale.
int weekdayOf(int year, int month, int day) {
    // Years are counted from March so a leap day ends its year. For 2022-12-05: y 2022, era 5,
    // yearOfEra 22, shiftedMonth 9, dayOfYear 279, dayOfEra 8314, daysSinceEpoch 19331, and (19331
    // + 4) % 7 = 1, Monday.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    const int shiftedMonth = month > 2 ? month - 3 : month + 9;
    const int dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const long long daysSinceEpoch = static_cast<long long>(era) * 146097 + dayOfEra - 719468;
    // 1970-01-01 was a Thursday.
    const long long weekday = (daysSinceEpoch + 4) % 7;
    // The remainder is negative for dates before 1970, so it is moved into 0-6.
    return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

// Appends value in ASCII decimal, left-padded with zeros to at least `width` digits.
void appendNumber(std::string& out, long long value, int width) {
    // The sign goes before the zero padding: -5 at width 2 gives "-05".
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // Width only pads; a longer number is never cut, so 2022 at width 2 stays "2022".
    for (int i = count; i < width; ++i) {
        out.push_back('0');
    }
    while (count > 0) {
        out.push_back(digits[--count]);
    }
}

const char* nameAt(const auto& table, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < table.size() ? table[index] : "???";
}

}  // namespace

LocalDateTime toLocalDateTime(std::chrono::system_clock::time_point moment) {
    const auto sinceEpoch = moment.time_since_epoch();
    // floor instead of truncation keeps millis in 0-999 before 1970: -1500 ms gives -2 s and 500
    // ms.
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::tm tm = localTm(static_cast<std::time_t>(seconds.count()));
    return LocalDateTime{
        tm.tm_year + 1900, tm.tm_mon + 1,           tm.tm_mday, tm.tm_hour, tm.tm_min,
        tm.tm_sec,         static_cast<int>(millis)};
}

LocalDateTime localNow() {
    return toLocalDateTime(std::chrono::system_clock::now());
}

int localUtcOffsetMinutes() {
    const std::tm tm = localTm(std::time(nullptr));
    // tm_gmtoff is in seconds east of UTC, so local minus UTC.
    return static_cast<int>(tm.tm_gmtoff / 60);
}

std::string utcOffsetText(int offsetMinutes) {
    // The sign comes from the offset, the digits from its magnitude: -180 gives "-0300", 330 gives
    // "+0530".
    std::string text(1, offsetMinutes >= 0 ? '+' : '-');
    const int magnitude = std::abs(offsetMinutes);
    appendNumber(text, magnitude / 60, 2);
    appendNumber(text, magnitude % 60, 2);
    return text;
}

std::string utcOffsetText() {
    return utcOffsetText(localUtcOffsetMinutes());
}

std::string mailDateText(const LocalDateTime& when, int offsetMinutes) {
    std::string text;
    text.reserve(32);
    text += nameAt(kDayNames, weekdayOf(when.year, when.month, when.day));
    text += ", ";
    // The day is not padded, the year has at least four digits, the time fields two each.
    appendNumber(text, when.day, 1);
    text += ' ';
    text += nameAt(kMonthNames, when.month - 1);
    text += ' ';
    appendNumber(text, when.year, 4);
    text += ' ';
    appendNumber(text, when.hour, 2);
    text += ':';
    appendNumber(text, when.minute, 2);
    text += ':';
    appendNumber(text, when.second, 2);
    text += ' ';
    text += utcOffsetText(offsetMinutes);
    return text;
}

std::string mailDateText(const LocalDateTime& when) {
    return mailDateText(when, localUtcOffsetMinutes());
}

}  // namespace lembrix::textutil
