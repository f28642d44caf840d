/*
 * Checks how a broken-down time and a count of milliseconds become text under a letter pattern. A
 * table of fixed times covers field widths, the twelve-hour clock and literal characters through
 * format; the local-time entry point is then compared with format itself, fed with the platform's
 * breakdown of the same instant.
 */
#include "common/util/DateTimePattern.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using common::util::DateTimePattern;

// Takes the full year and a month from 1 to 12, while tm counts from 1900 and from 0: 2024 and 1
// are stored as 124 and 0. The weekday and the day of the year stay zero.
std::tm fields(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(DateTimePatternTest, FormatsEachLetterRunAndKeepsOtherCharacters) {
    // The twelve-hour rows cover the edges of the hour: 14 gives 02, 0 and 12 both give 12, and 23
    // gives 11.
    const struct {
        const char* name;
        const char* pattern;
        std::tm time;
        int millis;
        const char* expected;
    } CASES[] = {
        {"LogFileDefault", "yyyy-MM-dd-HH-mm-ss-SSS", fields(2024, 1, 31, 12, 0, 0), 0, "2024-01-31-12-00-00-000"},
        {"PaddedFields", "yyyy-MM-dd-HH-mm-ss-SSS", fields(2009, 3, 4, 5, 6, 7), 8, "2009-03-04-05-06-07-008"},
        {"MonthAbbreviation", "MMM dd HH:mm", fields(2023, 12, 5, 23, 59, 0), 0, "Dec 05 23:59"},
        {"YearForm", "MMM dd yyyy", fields(1999, 7, 14, 0, 0, 0), 0, "Jul 14 1999"},
        {"TwelveHourAfternoon", "MMM dd hh:mm", fields(2025, 6, 5, 14, 5, 0), 0, "Jun 05 02:05"},
        {"TwelveHourMidnightIsTwelve", "hh:mm", fields(2025, 6, 5, 0, 30, 0), 0, "12:30"},
        {"TwelveHourNoon", "hh HH", fields(2025, 6, 5, 12, 0, 0), 0, "12 12"},
        {"TwelveHourMorning", "hh HH h", fields(2025, 6, 5, 9, 0, 0), 0, "09 09 9"},
        {"TwelveHourLastHour", "hh", fields(2025, 6, 5, 23, 0, 0), 0, "11"},
        {"TwoDigitYear", "yy/M/d", fields(2005, 2, 9, 0, 0, 0), 0, "05/2/9"},
        {"OtherLettersAreLiteral", "T'Z' x", fields(2024, 1, 1, 0, 0, 0), 0, "T'Z' x"},
        {"Empty", "", fields(2024, 1, 1, 0, 0, 0), 0, ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DateTimePattern::format(c.pattern, c.time, c.millis), c.expected);
    }
}

TEST(DateTimePatternTest, LocalTimeAgreesWithThePlatformsBreakdown) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&t, &local);
    // Both sides work from the one captured instant, so the clock moving on between the calls
    // cannot make them differ.
    EXPECT_EQ(DateTimePattern::formatLocal("yyyy-MM-dd-HH-mm-ss-SSS", now),
              DateTimePattern::format("yyyy-MM-dd-HH-mm-ss-SSS", local, static_cast<int>(ms % 1000)));
}

} // namespace
