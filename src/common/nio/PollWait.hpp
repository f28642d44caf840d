#pragma once
// Waits on a descriptor bounded by a time-out: what is left of it for poll, and
// the wait for a non-blocking connect to settle.
#include <chrono>
#include <cstdint>
#include <optional>

namespace common::nio {

// The poll timeout that ends at the deadline of a timeoutMs wait: -1 when
// timeoutMs is 0 (no limit), none once the deadline has passed.
std::optional<int> pollTimeoutLeft(std::chrono::steady_clock::time_point deadline, int64_t timeoutMs);

// error is what ::connect left in errno (0 when it connected at once). On
// EINPROGRESS or EINTR this polls fd for writability until the connect settles or
// timeoutMs runs out (0: no limit). 0, or the errno of the failure (ETIMEDOUT
// when our own limit ran out).
int awaitConnect(int fd, int error, int64_t timeoutMs);

} // namespace common::nio
