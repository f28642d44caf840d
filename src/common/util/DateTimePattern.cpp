/*
 * Turns broken-down time fields into text by a pattern of letters. The pattern is read from left
 * to right as runs of one repeated character: the letter picks the field, the length of the run
 * its padding. formatLocal splits an instant into seconds and leftover milliseconds, breaks the
 * seconds down in the local zone and hands both to format.
 */
#include "common/util/DateTimePattern.hpp"

#include <array>
#include <cstdint>

namespace common::util {
namespace {

constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The width is a minimum: longer numbers stay whole, and the minus sign is not counted, so -5 at
// width 4 gives -0005.
void appendPadded(std::string& out, int64_t value, std::size_t width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

} // namespace

std::string DateTimePattern::format(std::string_view pattern, const std::tm& fields, int millis) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char letter = pattern[i];
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == letter) ++run;
        const int64_t year = int64_t{fields.tm_year} + 1900;
        switch (letter) {
        case 'y':
            // Adding 100 before the second remainder keeps years below zero within 0 to 99: year
            // -1 gives 99.
            if (run == 2) appendPadded(out, ((year % 100) + 100) % 100, 2);
            else appendPadded(out, year, run);
            break;
        case 'M':
            if (run >= 3) out += MONTHS[static_cast<std::size_t>(fields.tm_mon) % MONTHS.size()];
            else appendPadded(out, fields.tm_mon + 1, run);
            break;
        case 'd': appendPadded(out, fields.tm_mday, run); break;
        case 'H': appendPadded(out, fields.tm_hour, run); break;
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        case 'h': appendPadded(out, fields.tm_hour % 12 == 0 ? 12 : fields.tm_hour % 12, run); break;
        case 'm': appendPadded(out, fields.tm_min, run); break;
        case 's': appendPadded(out, fields.tm_sec, run); break;
        case 'S': appendPadded(out, millis, run); break;
        default: out.append(run, letter); break;
        }
        i += run;
    }
    return out;
}

std::string DateTimePattern::formatLocal(std::string_view pattern, std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const int64_t ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
    // Rounds down, not toward zero, so that the milliseconds stay within 0 to 999: ms -1 gives
    // second -1 with 999 left over.
    const int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    return format(pattern, local, static_cast<int>(ms - second * 1000));
}

} // namespace common::util
