#pragma once
// Instants as text.
#include <chrono>
#include <string>

namespace common::util {

// ISO-8601 in UTC ending in "Z"; a fraction only when not zero, in 3, 6 or 9
// digits (as few as hold it).
std::string formatInstant(std::chrono::system_clock::time_point instant);

} // namespace common::util
