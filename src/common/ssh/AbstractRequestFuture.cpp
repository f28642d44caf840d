/*
 * Completes a future and holds its waiters back until its listeners have run. done sets the flags
 * and copies the listeners under mutex_, calls them unlocked, then sets listenersRan_ and wakes
 * doneCv_; fail records its error first and completes through done. Both waits go by waitIsOver,
 * not by isDone alone, and sleep in bounded steps so that they can look for cancellation.
 */
#include "common/ssh/AbstractRequestFuture.hpp"

#include "common/util/BlockingWaits.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/SpinWait.hpp"

#include <algorithm>
#include <exception>

namespace common::ssh {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Keeps deadline arithmetic far from overflow; about 35 years.
constexpr int64_t MAX_WAIT_MS = int64_t{1} << 40;
// Also the slack at the end of a timed wait, so a timeout of zero or less still sleeps one step of
// up to 10 ms.
constexpr milliseconds SHORTEST_WAIT{10};
constexpr milliseconds INDEFINITE_POLL{100};

int64_t nowMs() {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void AbstractRequestFuture::done(bool success) {
    std::vector<std::shared_ptr<RequestFutureListener>> toCall;
    {
        std::scoped_lock lock(mutex_);
        if (failed_) return; // a failure that ended the future stands
        // When done(true) races with fail and gets here after the error was recorded, it completes
        // the future as failed; the later of the two calls returns above.
        if (failure_) {
            failed_ = true;
            success = false;
        }
        success_.store(success, std::memory_order_relaxed);
        done_.store(true, std::memory_order_release);
        // Lets a listener wait on this future from this thread; it would otherwise wait for
        // itself.
        if (!listenersRan_) completingThread_ = std::this_thread::get_id();
        toCall = listeners_;
    }
    std::exception_ptr first;
    for (auto& listener : toCall) {
        try {
            listener->complete(*this);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    {
        std::scoped_lock lock(mutex_);
        // Changed under the lock so that a waiter cannot miss the wake-up between its check and
        // its sleep.
        listenersRan_ = true;
        completingThread_ = {};
    }
    doneCv_.notify_all();
    if (first) std::rethrow_exception(first);
}

bool AbstractRequestFuture::fail(std::exception_ptr error) {
    {
        std::scoped_lock lock(mutex_);
        if (done_.load(std::memory_order_relaxed) || failure_) return false;
        failure_ = std::move(error);
    }
    // Outside the lock, because done takes mutex_ itself.
    done(false);
    return true;
}

std::exception_ptr AbstractRequestFuture::getFailure() const {
    std::scoped_lock lock(mutex_);
    return failure_;
}

void AbstractRequestFuture::throwFailure() const {
    if (failed_ && failure_) std::rethrow_exception(failure_);
}

void AbstractRequestFuture::addFutureListener(std::shared_ptr<RequestFutureListener> listener) {
    if (!listener) return;
    {
        std::scoped_lock lock(mutex_);
        if (!done_.load(std::memory_order_relaxed)) {
            listeners_.push_back(std::move(listener));
            return;
        }
    }
    // May run while done is still calling the earlier listeners, as done_ is set before them.
    listener->complete(*this);
}

bool AbstractRequestFuture::waitIsOver() const {
    return listenersRan_ || (isDone() && completingThread_ == std::this_thread::get_id());
}

AbstractRequestFuture& AbstractRequestFuture::waitFor(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (waitIsOver()) {
        throwFailure();
        return *this;
    }
    // Only a wait that would block counts: a completed future is fine anywhere.
    common::util::BlockingWaits::assertMayBlock("a request future");
    const int64_t ms = std::clamp<int64_t>(timeout.count(), -MAX_WAIT_MS, MAX_WAIT_MS);
    const int64_t start = nowMs();
    // Waking within 10 ms of the end counts as the end: a 1000 ms wait begun at 5000 is over from
    // 5990 on.
    const int64_t deadline = start + ms - SHORTEST_WAIT.count();
    int64_t remaining = ms;
    int64_t last = start;
    // A tool call's wait steps short enough to notice its cancellation in time.
    const auto cancellation = common::util::Cancellation::current();
    const auto step = [&](int64_t ms) {
        const milliseconds next = ms < 1 ? SHORTEST_WAIT : milliseconds(ms);
        return cancellation ? std::min(next, milliseconds(common::util::Cancellation::POLL_STEP)) : next;
    };
    common::util::SpinWait::Scope wait;
    if (!wait.spin(lock, [this] { return waitIsOver(); })) {
        for (;;) {
            doneCv_.wait_for(lock, step(remaining));
            const int64_t now = nowMs();
            // Checked before cancellation, so a completed or timed-out wait is not reported as
            // cancelled.
            if (waitIsOver() || now >= deadline) break;
            if (cancellation && cancellation->isCancelled()) throw common::util::CancelledException();
            // An early wake-up only shortens the next wait.
            remaining -= now - last;
            last = now;
        }
    }
    // Running out of time throws nothing; the caller has to ask isDone.
    if (waitIsOver()) throwFailure();
    return *this;
}

AbstractRequestFuture& AbstractRequestFuture::waitIndefinitely() {
    std::unique_lock lock(mutex_);
    if (!waitIsOver()) common::util::BlockingWaits::assertMayBlock("a request future");
    common::util::SpinWait::Scope wait;
    const auto cancellation = common::util::Cancellation::current();
    if (!wait.spin(lock, [this] { return waitIsOver(); }))
        while (!waitIsOver()) {
            // Checked before each sleep, so a call already cancelled does not sleep here at all.
            if (cancellation && cancellation->isCancelled()) throw common::util::CancelledException();
            doneCv_.wait_for(lock, cancellation ? common::util::Cancellation::POLL_STEP : INDEFINITE_POLL);
        }
    throwFailure();
    return *this;
}

} // namespace common::ssh
