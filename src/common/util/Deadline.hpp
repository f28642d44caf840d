#pragma once
// Bounded waits on the monotonic clock: a deadline, what is left of it for
// poll, and waits on a descriptor that end at it.
#include <chrono>
#include <cstdint>
#include <optional>

namespace common::util {

// A point on the monotonic clock, or no limit at all.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No limit.
    Deadline() = default;
    // timeoutMs from now; below 1 (how callers say "no limit of its own"), or
    // too far for the clock to hold: no limit.
    static Deadline after(int64_t timeoutMs);
    static Deadline at(Clock::time_point point) { return Deadline(point); }

    bool isLimited() const noexcept { return point_.has_value(); }
    bool hasExpired() const;
    // For poll: -1 without a limit, 0 once passed, else the milliseconds left
    // rounded up (so a wait never ends just short of the deadline), at most INT_MAX.
    int pollTimeout() const;

private:
    explicit Deadline(Clock::time_point point) : point_(point) {}
    std::optional<Clock::time_point> point_;
};

// Polls fd for events until it is ready or the deadline passes; EINTR is
// retried with what is left. True when ready (an error or hang-up counts: the
// call that follows reports it), false when the deadline passed first. A
// deadline that has already passed still looks once, without waiting.
// IOException "poll failed: <reason>" when poll itself fails. When this thread
// has a call's Cancellation bound, CancelledException within one
// Cancellation::POLL_STEP of its cancel (awaitConnect too).
bool pollUntil(int fd, short events, const Deadline& deadline);

// Waits for a non-blocking connect to settle. connectError is what connect
// left in errno (0 when it connected at once); only EINPROGRESS and EINTR are
// waited on. 0 when connected, the errno of the failure, or none when the
// deadline passed first.
std::optional<int> awaitConnect(int fd, int connectError, const Deadline& deadline);

} // namespace common::util
