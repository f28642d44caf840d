#pragma once
// Milliseconds on a clock that never steps; idle times and the selector's
// timing use it, and tests put their own in its place.
#include <chrono>
#include <cstdint>
#include <functional>

namespace orvanta::nio {

using ClockFunction = std::function<int64_t()>;

inline int64_t monotonicMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace orvanta::nio
