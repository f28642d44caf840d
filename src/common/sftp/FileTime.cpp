/*
 * Normalises seconds and nanoseconds into a FileTime and converts it to milliseconds, clamping
 * where 64 bits would overflow.
 */
#include "common/sftp/FileTime.hpp"

#include <limits>

namespace common::sftp {
namespace {
constexpr uint64_t NANOS_PER_SECOND = 1'000'000'000;
}

FileTime FileTime::of(int64_t seconds, uint64_t nanos) noexcept {
    const uint64_t carry = nanos / NANOS_PER_SECOND;
    const auto rest = static_cast<uint32_t>(nanos % NANOS_PER_SECOND);
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    // Compared before adding, because signed overflow is undefined. With seconds at 0 or below,
    // the carry always fits.
    if (seconds > 0 && carry > static_cast<uint64_t>(max - seconds))
        return FileTime{max, static_cast<uint32_t>(NANOS_PER_SECOND - 1)};
    return FileTime{seconds + static_cast<int64_t>(carry), rest};
}

int64_t FileTime::toMillis() const noexcept {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    const int64_t millis = static_cast<int64_t>(nanos / 1'000'000);
    if (seconds > (max - millis) / 1000) return max;
    if (seconds < min / 1000) return min;
    // The nanoseconds count forward from the second, also before the epoch: -1 s and 500,000,000
    // ns give -500.
    return seconds * 1000 + millis;
}

} // namespace common::sftp
