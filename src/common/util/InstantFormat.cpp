/*
 * Writes an instant as UTC text. The clock overload splits its time into whole seconds and a
 * fraction that is never negative, then leaves the formatting to the other overload.
 */
#include "common/util/InstantFormat.hpp"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace common::util {

std::string formatInstant(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<nanoseconds>(instant.time_since_epoch());
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto nanos = (sinceEpoch - secs).count();
    if (nanos < 0) { // before 1970: the fraction counts forward from the second below
        // For -1.5 seconds the cast gives -1 and -500,000,000; this turns them into -2 and
        // 500,000,000, written as 1969-12-31T23:59:58.500Z.
        secs -= seconds(1);
        nanos += 1'000'000'000;
    }
    return formatInstant(static_cast<int64_t>(secs.count()), static_cast<uint32_t>(nanos));
}

std::string formatInstant(int64_t seconds, uint32_t nanos) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r returns null when the year does not fit its int field; the nanoseconds are then
    // left out.
    if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds) + "s";
    char text[64];
    int n = static_cast<int>(std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm));
    if (nanos != 0) {
        // The coarsest exact unit wins, with zeros filled in on the left: 5,000,000 gives .005 and
        // 120,000 gives .000120.
        if (nanos % 1'000'000 == 0)
            n += std::snprintf(text + n, sizeof text - n, ".%03u", static_cast<unsigned>(nanos / 1'000'000));
        else if (nanos % 1'000 == 0)
            n += std::snprintf(text + n, sizeof text - n, ".%06u", static_cast<unsigned>(nanos / 1'000));
        else
            n += std::snprintf(text + n, sizeof text - n, ".%09u", static_cast<unsigned>(nanos));
    }
    return std::string(text, static_cast<std::size_t>(n)) + "Z";
}

} // namespace common::util
