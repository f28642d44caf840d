#pragma once
// Instants as text.
#include <chrono>
#include <cstdint>
#include <string>

namespace common::util {

// ISO-8601 in UTC ending in "Z"; a fraction only when not zero, in 3, 6 or 9
// digits (as few as hold it).
std::string formatInstant(std::chrono::system_clock::time_point instant);

// The same for whole seconds since the epoch and the nanoseconds (0 to
// 999,999,999) after them, over the whole 64-bit range of seconds: a time that
// the platform cannot break down into a date is written as its seconds in
// decimal followed by "s".
std::string formatInstant(int64_t seconds, uint32_t nanos);

} // namespace common::util
