#pragma once
// Time margins that come from the machine. On a busy machine (CI runs other
// work beside the tests, and ctest runs many at once) a thread can wait for a
// core far longer than on a quiet one, so the set-up waits of a test and the
// upper bounds of its checks are multiplied by ZENTROPE_TEST_TIME_SCALE
// (4 when unset, what CI runs with). The bound a test times, the one it proves
// a wait keeps, is never scaled: a wait that is not bounded still fails.
// Test code only.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

inline constexpr double DEFAULT_TIME_SCALE = 4.0;

// ZENTROPE_TEST_TIME_SCALE, a number from 1 to 1000; a malformed value fails
// the test that reads it rather than running with margins nobody chose.
inline double timeScale() {
    static const double scale = [] {
        const char* text = std::getenv("ZENTROPE_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0') return DEFAULT_TIME_SCALE;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end == text || *end != '\0' || !(value >= 1.0 && value <= 1000.0))
            throw std::invalid_argument(std::string("ZENTROPE_TEST_TIME_SCALE must be a number from 1 to 1000, not ") +
                                        text);
        return value;
    }();
    return scale;
}

// A margin of the test's own (a set-up wait, an upper bound), for this machine.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> quiet) {
    const double ms = std::chrono::duration<double, std::milli>(quiet).count() * timeScale();
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

} // namespace testsupport
