#pragma once
// Dates and times as text by a pattern of letters: yyyy (year), yy (its last
// two digits), MM (month number), MMM (month abbreviation, "Jan"), dd, HH
// (hour of day), hh (hour on the 12-hour clock, 01 to 12, no marker), mm, ss
// and SSS (milliseconds). A run of one of these letters is padded with zeros
// to its length; every other character stands for itself.
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace common::util {

class DateTimePattern {
public:
    // The fields as given (a std::tm as localtime_r fills it) and the milliseconds.
    static std::string format(std::string_view pattern, const std::tm& fields, int millis);
    // The instant in the process's local time zone.
    static std::string formatLocal(std::string_view pattern, std::chrono::system_clock::time_point instant);
};

} // namespace common::util
