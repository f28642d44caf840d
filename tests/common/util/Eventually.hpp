#pragma once
// Polls until a condition holds or the time is up, so that a broken test fails
// instead of hanging. The limit is a margin, never a bound under test: it is
// scaled for the machine (TestTime.hpp). Test code only.
#include "TestTime.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace testsupport
