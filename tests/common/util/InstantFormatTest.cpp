/*
 * Checks the text form of instants, given either as a clock time point or as seconds and
 * nanoseconds. The fraction is left out when zero and otherwise written in groups of three digits,
 * as many as the value needs.
 */
#include "common/util/InstantFormat.hpp"

#include <gtest/gtest.h>

namespace common::util {
namespace {

TEST(InstantFormatTest, WritesSecondsAndOnlyNeededFractionDigits) {
    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(1769847330)); // 2026-01-31T08:15:30Z
    const struct {
        const char* name;
        // Nanoseconds convert to this type implicitly only where the system clock ticks at least
        // that finely, so the table needs such a clock.
        system_clock::duration extra;
        const char* expected;
    } cases[] = {
        {"whole", nanoseconds(0), "2026-01-31T08:15:30Z"},
        {"millis", milliseconds(120), "2026-01-31T08:15:30.120Z"},
        {"micros", microseconds(123456), "2026-01-31T08:15:30.123456Z"},
        {"nanos", nanoseconds(123456789), "2026-01-31T08:15:30.123456789Z"},
        {"nanosTrailingZero", nanoseconds(100000010), "2026-01-31T08:15:30.100000010Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatInstant(base + duration_cast<system_clock::duration>(c.extra)), c.expected);
    }
    // Seconds must round down, not toward zero: -1 ms is second -1 plus 999 ms.
    EXPECT_EQ(formatInstant(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

TEST(InstantFormatTest, SecondsAndNanosecondsCoverTheWholeRange) {
    const struct {
        const char* name;
        int64_t seconds;
        // Counts forward from seconds even before the epoch, so -1 and 999000000 mean one
        // millisecond before it.
        uint32_t nanos;
        const char* expected;
    } cases[] = {
        {"whole", 1714558530, 0, "2024-05-01T10:15:30Z"},
        {"millis", 1714558530, 120000000, "2024-05-01T10:15:30.120Z"},
        {"nanos", 0, 1, "1970-01-01T00:00:00.000000001Z"},
        {"beforeEpoch", -1, 999000000, "1969-12-31T23:59:59.999Z"},
        {"year9999", 253402300799, 0, "9999-12-31T23:59:59Z"},
        {"maxSeconds", INT64_MAX, 999999999, "9223372036854775807s"},
        {"minSeconds", INT64_MIN, 0, "-9223372036854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extreme values have no calendar form here and come out as the raw count with an "s";
        // the fraction is dropped, as the maxSeconds row shows.
        EXPECT_EQ(formatInstant(c.seconds, c.nanos), c.expected);
    }
}

} // namespace
} // namespace common::util
