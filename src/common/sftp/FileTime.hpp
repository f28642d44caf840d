#pragma once
// A file's point in time as SFTP carries it: whole seconds since the epoch
// (signed 64-bit, as a version 4 to 6 block has them) and the nanoseconds
// within that second. Never one nanosecond or millisecond count: a hostile
// server's seconds would overflow it.
#include <compare>
#include <cstdint>

namespace common::sftp {

struct FileTime {
    int64_t seconds = 0;
    uint32_t nanos = 0; // 0..999,999,999

    // Seconds plus any count of nanoseconds; a carry beyond the 64-bit range
    // stays at the last representable instant.
    static FileTime of(int64_t seconds, uint64_t nanos) noexcept;

    // Milliseconds since the epoch, saturated at the signed 64-bit range.
    int64_t toMillis() const noexcept;

    friend constexpr bool operator==(const FileTime&, const FileTime&) noexcept = default;
    friend constexpr auto operator<=>(const FileTime&, const FileTime&) noexcept = default;
};

} // namespace common::sftp
