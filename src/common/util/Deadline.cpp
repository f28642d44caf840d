#include "common/util/Deadline.hpp"

#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace common::util {
namespace {

std::string errorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer); // the GNU form: returns the text
}

} // namespace

Deadline Deadline::after(int64_t timeoutMs) {
    using namespace std::chrono;
    if (timeoutMs < 1) return {};
    const auto now = Clock::now();
    // Compared in milliseconds: the clock's nanoseconds would overflow first.
    if (timeoutMs >= duration_cast<milliseconds>(Clock::time_point::max() - now).count()) return {};
    return Deadline(now + milliseconds(timeoutMs));
}

bool Deadline::hasExpired() const {
    return point_ && Clock::now() >= *point_;
}

int Deadline::pollTimeout() const {
    using namespace std::chrono;
    if (!point_) return -1;
    const auto left = ceil<milliseconds>(*point_ - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

bool pollUntil(int fd, short events, const Deadline& deadline) {
    // A call that can be cancelled looks at its cancellation between short steps;
    // one that cannot waits in one go.
    const bool cancellable = Cancellation::current() != nullptr;
    constexpr int step = static_cast<int>(Cancellation::POLL_STEP.count());
    for (;;) {
        if (cancellable) Cancellation::throwIfCancelled();
        int timeout = deadline.pollTimeout();
        if (cancellable && (timeout < 0 || timeout > step)) timeout = step;
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, timeout);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) throw IOException("poll failed: " + errorText(errno));
        // poll may wake a little early, and EINTR comes at any time: only the clock ends the wait.
        if (deadline.hasExpired()) return false;
    }
}

std::optional<int> awaitConnect(int fd, int connectError, const Deadline& deadline) {
    if (connectError != EINPROGRESS && connectError != EINTR) return connectError;
    if (!pollUntil(fd, POLLOUT, deadline)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return error;
}

} // namespace common::util
