#pragma once
// The wait for a non-blocking connect to settle, bounded by a time-out.
#include <cstdint>

namespace common::nio {

// error is what ::connect left in errno (0 when it connected at once). On
// EINPROGRESS or EINTR this polls fd for writability until the connect settles or
// timeoutMs runs out (0: no limit). 0, or the errno of the failure (ETIMEDOUT
// when our own limit ran out).
int awaitConnect(int fd, int error, int64_t timeoutMs);

} // namespace common::nio
