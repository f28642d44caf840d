#include "common/util/InstantFormat.hpp"

#include <gtest/gtest.h>

namespace common::util {
namespace {

TEST(InstantFormatTest, WritesSecondsAndOnlyNeededFractionDigits) {
    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(1769847330)); // 2026-01-31T08:15:30Z
    const struct {
        const char* name;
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
    EXPECT_EQ(formatInstant(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

} // namespace
} // namespace common::util
