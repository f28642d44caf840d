/*
 * Lets one thread cancel work that another is waiting on. A Scope binds a Cancellation to the
 * running thread, and waits there find it through the thread-local pointer, either polling with
 * throwIfCancelled() or registering a waker through Callback. SilenceBound adds a time limit to
 * such a polling loop.
 */
#include "common/util/Cancellation.hpp"

#include <algorithm>
#include <utility>

namespace common::util {

namespace {
// Each thread starts with null here, so a helper thread sees a cancellation only after making its
// own Scope.
thread_local std::shared_ptr<Cancellation> boundCancellation;
} // namespace

CancelledException::CancelledException() : IOException("Cancelled by the client") {}

ReplyTimeoutException::ReplyTimeoutException(int64_t timeoutMs, const std::string& awaited)
    : IOException("The server did not answer within " + std::to_string(timeoutMs) + " ms: " + awaited),
      timeoutMs_(timeoutMs) {}

void Cancellation::cancel() {
    std::vector<std::pair<std::size_t, std::function<void()>>> toCall;
    {
        std::scoped_lock lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // Taken out under the lock but run after it is released, so a callback may call back into
        // this object without deadlocking on the mutex.
        toCall.swap(callbacks_);
    }
    for (auto& [id, callback] : toCall) {
        try {
            callback();
        } catch (...) {
            // a waker that fails leaves its wait to the next poll step
        }
    }
}

bool Cancellation::isCancelled() const noexcept {
    std::scoped_lock lock(mutex_);
    return cancelled_;
}

std::size_t Cancellation::onCancel(std::function<void()> callback) {
    {
        std::scoped_lock lock(mutex_);
        // Flag test and registration share one lock, so a concurrent cancel() either finds the
        // callback in the list or has already set the flag.
        if (!cancelled_) {
            const std::size_t id = nextId_++;
            callbacks_.emplace_back(id, std::move(callback));
            return id;
        }
    }
    try {
        callback();
    } catch (...) {
    }
    // Real ids start at 1, so 0 tells Callback that there is nothing to remove.
    return 0;
}

void Cancellation::removeOnCancel(std::size_t id) {
    std::scoped_lock lock(mutex_);
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

const std::shared_ptr<Cancellation>& Cancellation::current() noexcept { return boundCancellation; }

bool Cancellation::currentIsCancelled() noexcept { return boundCancellation && boundCancellation->isCancelled(); }

void Cancellation::throwIfCancelled() {
    if (currentIsCancelled()) throw CancelledException();
}

Cancellation::Scope::Scope(std::shared_ptr<Cancellation> cancellation)
    : previous_(std::exchange(boundCancellation, std::move(cancellation))) {}

Cancellation::Scope::~Scope() { boundCancellation = std::move(previous_); }

// Holds its own reference, so removal reaches the same object even if the thread's binding has
// changed since.
Cancellation::Callback::Callback(std::function<void()> callback) : cancellation_(boundCancellation) {
    if (cancellation_) id_ = cancellation_->onCancel(std::move(callback));
}

Cancellation::Callback::~Callback() {
    if (cancellation_ && id_ != 0) cancellation_->removeOnCancel(id_);
}

std::chrono::milliseconds SilenceBound::nextStep() const {
    if (!isLimited()) return Cancellation::POLL_STEP;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_ + std::chrono::milliseconds(timeoutMs_) - Clock::now());
    // With 400 ms left this gives 50, with 30 left 30. The floor of 1 ms avoids a zero or negative
    // sleep once time is up; check() is what reports the expiry.
    return std::clamp(left, std::chrono::milliseconds(1), Cancellation::POLL_STEP);
}

void SilenceBound::check(const std::string& awaited) const {
    // Tested first, so a wait both cancelled and expired ends as cancelled.
    Cancellation::throwIfCancelled();
    if (hasExpired()) throw ReplyTimeoutException(timeoutMs_, awaited);
}

} // namespace common::util
