/*
 * Tests the mail date helpers: numeric UTC offsets, the date line built from a LocalDateTime, the
 * offset and date line of the process's time zone, and turning a clock moment into local fields.
 * ScopedTimeZone switches TZ for one block so zone-dependent results can be checked against set
 * zones. The ForeignLocale fixture puts the whole process into a non-English locale, or skips, to
 * check that the date line still uses English names and ASCII digits.
 */
#include "textutil/maildate.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <stdlib.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lembrix::textutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Sets TZ for the life of the object and restores the previous setting afterwards.
class ScopedTimeZone {
  public:
    // tzset makes the C library reread TZ after each change; without it local-time conversions
    // could keep using the old zone.
    explicit ScopedTimeZone(const char* zone) {
        // An unset TZ is kept apart from an empty one, so the destructor can unset it again rather
        // than set it to empty.
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> saved_;
};

TEST(UtcOffsetText, SignHoursMinutes) {
    // The sign comes from the minutes even when the hours are zero, e.g. -1 gives -0001, and
    // minutes are zero-padded to two digits.
    const std::vector<std::pair<int, std::string>> cases = {
        {-180, "-0300"}, {330, "+0530"}, {0, "+0000"},  {-570, "-0930"},
        {765, "+1245"},  {-1, "-0001"},  {59, "+0059"}, {-720, "-1200"},
    };
    for (const auto& [minutes, text] : cases) {
        EXPECT_EQ(utcOffsetText(minutes), text) << minutes;
    }
}

TEST(MailDateText, WeekdayComesFromTheCivilDate) {
    struct Case {
        LocalDateTime when;
        int offset;
        std::string text;
    };
    // The fields are year, month, day, hour, minute, second and millisecond; milliseconds never
    // show, and the day is not padded while the time is. The rows cross leap days, the non-leap
    // centuries 1900 and 2100, the day before the epoch, and one second past the largest signed
    // 32-bit second count.
    const std::vector<Case> cases = {
        {{2022, 12, 5, 9, 3, 7, 0}, -180, "Mon, 5 Dec 2022 09:03:07 -0300"},
        {{2023, 1, 1, 0, 0, 0, 999}, 0, "Sun, 1 Jan 2023 00:00:00 +0000"},
        {{2024, 2, 29, 23, 59, 59, 0}, 330, "Thu, 29 Feb 2024 23:59:59 +0530"},
        {{2000, 2, 29, 12, 0, 0, 0}, 60, "Tue, 29 Feb 2000 12:00:00 +0100"},
        {{1900, 3, 1, 1, 2, 3, 0}, 0, "Thu, 1 Mar 1900 01:02:03 +0000"},
        {{2100, 3, 1, 10, 20, 30, 0}, -570, "Mon, 1 Mar 2100 10:20:30 -0930"},
        {{1999, 12, 31, 23, 59, 59, 0}, -300, "Fri, 31 Dec 1999 23:59:59 -0500"},
        {{1969, 12, 31, 0, 0, 0, 0}, 0, "Wed, 31 Dec 1969 00:00:00 +0000"},
        {{2038, 1, 19, 3, 14, 8, 0}, 0, "Tue, 19 Jan 2038 03:14:08 +0000"},
        {{2023, 4, 15, 8, 5, 9, 0}, 0, "Sat, 15 Apr 2023 08:05:09 +0000"},
        {{2023, 6, 14, 8, 5, 9, 0}, 0, "Wed, 14 Jun 2023 08:05:09 +0000"},
        {{2023, 8, 11, 8, 5, 9, 0}, 0, "Fri, 11 Aug 2023 08:05:09 +0000"},
        {{2023, 10, 17, 8, 5, 9, 0}, 0, "Tue, 17 Oct 2023 08:05:09 +0000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mailDateText(c.when, c.offset), c.text);
    }
}

TEST(LocalTime, OffsetFollowsTheTimeZoneNow) {
    struct Case {
        const char* zone;
        int minutes;
        std::string text;
    };
    // POSIX TZ offsets are positive west of UTC, so <-0930>9:30 is 9:30 behind, -570 minutes. In
    // the last row daylight saving starts on day 0 at hour 0 and ends on Julian day 365 at hour
    // 25, past the end of the year.
    const std::vector<Case> cases = {
        {"<-0930>9:30", -570, "-0930"},
        {"IST-5:30", 330, "+0530"},
        {"UTC0", 0, "+0000"},
        {"<-03>3", -180, "-0300"},
        {"<+1245>-12:45", 765, "+1245"},
        {"EST5EDT,0/0,J365/25", -240, "-0400"},  // daylight saving in effect all year
    };
    const LocalDateTime when{2022, 12, 5, 9, 3, 7, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(localUtcOffsetMinutes(), c.minutes);
        EXPECT_EQ(utcOffsetText(), c.text);
        EXPECT_EQ(mailDateText(when), "Mon, 5 Dec 2022 09:03:07 " + c.text);
    }
}

TEST(LocalTime, MomentToLocalDateTime) {
    {
        const ScopedTimeZone zone("<-03>3");
        // The expected fields put this moment at 12:03:07.250 UTC, so three hours behind gives
        // 09:03:07.250.
        const system_clock::time_point moment{milliseconds(1670241787250LL)};
        EXPECT_EQ(toLocalDateTime(moment), (LocalDateTime{2022, 12, 5, 9, 3, 7, 250}));
    }
    {
        const ScopedTimeZone zone("IST-5:30");
        const system_clock::time_point moment{milliseconds(1670241787999LL)};
        // The same second 5:30 ahead: 12:03 UTC becomes 17:33.
        EXPECT_EQ(toLocalDateTime(moment), (LocalDateTime{2022, 12, 5, 17, 33, 7, 999}));
    }
    {
        // Before the epoch the fraction still counts forward from the whole second.
        const ScopedTimeZone zone("UTC0");
        // -1500 ms splits as -2 s plus 500 ms, so the second is 58 and the fraction 500.
        const system_clock::time_point moment{milliseconds(-1500)};
        EXPECT_EQ(toLocalDateTime(moment), (LocalDateTime{1969, 12, 31, 23, 59, 58, 500}));
    }
}

// Switches the whole process to a non-English locale: an installed one when there is one,
// otherwise one compiled into a temporary folder from the system's locale sources.
class ForeignLocale : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Copied into a string because the pointer setlocale returns may be overwritten by the
        // next setlocale call.
        savedLocale_ = std::setlocale(LC_ALL, nullptr);
        for (const char* name : {"pt_BR.UTF-8", "pt_BR.utf8", "de_DE.UTF-8", "de_DE.utf8",
                                 "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                // The probe puts the old locale back at once; each test applies the found locale
                // in SetUp.
                std::setlocale(LC_ALL, savedLocale_.c_str());
                localeName_ = name;
                return;
            }
        }
        compileLocale();
    }

    static void TearDownTestSuite() {
        std::setlocale(LC_ALL, savedLocale_.c_str());
        if (!localeDir_.empty()) {
            std::filesystem::remove_all(localeDir_);
            ::unsetenv("LOCPATH");
        }
    }

    void SetUp() override {
        // Any failure in finding or compiling a locale leaves localeName_ empty, so each test
        // skips rather than fails.
        if (localeName_.empty() || std::setlocale(LC_ALL, localeName_.c_str()) == nullptr) {
            GTEST_SKIP() << "no non-English locale is available";
        }
        // ABDAY_2 is the short name of Monday, as ABDAY_1 is Sunday; an English name here would
        // leave the test proving nothing.
        if (std::string(nl_langinfo(ABDAY_2)) == "Mon") {
            GTEST_SKIP() << localeName_ << " still names Monday in English";
        }
    }

    void TearDown() override { std::setlocale(LC_ALL, savedLocale_.c_str()); }

  private:
    static void compileLocale() {
        if (!std::filesystem::exists("/usr/share/i18n/locales/pt_BR")) {
            return;
        }
        std::string dir = (std::filesystem::temp_directory_path() / "lembrix-locale-XXXXXX");
        if (::mkdtemp(dir.data()) == nullptr) {
            return;
        }
        // Recorded before localedef runs, so TearDownTestSuite removes the folder and unsets
        // LOCPATH even when compiling fails.
        localeDir_ = dir;
        const std::string command =
            "localedef -i pt_BR -f UTF-8 '" + dir + "/pt_BR.UTF-8' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            return;
        }
        ::setenv("LOCPATH", dir.c_str(), 1);
        // LOCPATH, set just above, points the C library at the compiled folder, so setlocale can
        // find this name.
        localeName_ = "pt_BR.UTF-8";
    }

    static inline std::string savedLocale_;
    static inline std::string localeName_;
    static inline std::string localeDir_;
};

TEST_F(ForeignLocale, DateTextStaysEnglishWithAsciiDigits) {
    const ScopedTimeZone zone("<-0930>9:30");
    // The first call takes the offset from the zone set above; the others pass it explicitly.
    EXPECT_EQ(mailDateText({2022, 12, 5, 9, 3, 7, 0}), "Mon, 5 Dec 2022 09:03:07 -0930");
    EXPECT_EQ(mailDateText({2023, 2, 1, 18, 30, 0, 0}, 330), "Wed, 1 Feb 2023 18:30:00 +0530");
    EXPECT_EQ(mailDateText({2023, 5, 6, 7, 8, 9, 0}, 0), "Sat, 6 May 2023 07:08:09 +0000");
}

}  // namespace
}  // namespace lembrix::textutil
