/*
 * Bounds waits on a descriptor by a fixed deadline, so interrupted polls do not lengthen the total
 * wait.
 */
#include "common/nio/PollWait.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace common::nio {

std::optional<int> pollTimeoutLeft(std::chrono::steady_clock::time_point deadline, int64_t timeoutMs) {
    if (timeoutMs <= 0) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Whole milliseconds only: with 0.4 ms left the count is 0 and the wait is over.
    if (left <= 0) return std::nullopt;
    return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

int awaitConnect(int fd, int error, int64_t timeoutMs) {
    // After EINTR the kernel goes on connecting, so that case is waited for like EINPROGRESS.
    if (error != EINPROGRESS && error != EINTR) return error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto wait = pollTimeoutLeft(deadline, timeoutMs);
        if (!wait) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, *wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno;
        if (rc == 0) continue; // the deadline check above ends it
        // Writability only says that the connect has settled; SO_ERROR tells whether it succeeded.
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        return error;
    }
}

} // namespace common::nio
