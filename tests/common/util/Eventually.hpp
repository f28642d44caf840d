#pragma once
// Polls until a condition holds or the time is up, so that a broken test fails
// instead of hanging. Test code only.
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace testsupport
