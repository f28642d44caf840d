#pragma once
// The base of every future: done and success flags, listeners and waiters.
#include "common/ssh/RequestFuture.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace common::ssh {

// Thread-safe: any thread may wait on it or add listeners, before and after it
// completes. Listeners are called with no lock held. Whoever calls done keeps
// the future alive until done returns.
class AbstractRequestFuture : public RequestFuture {
public:
    AbstractRequestFuture() = default;
    AbstractRequestFuture(const AbstractRequestFuture&) = delete;
    AbstractRequestFuture& operator=(const AbstractRequestFuture&) = delete;
    ~AbstractRequestFuture() override = default;

    // Lock-free reads; success is stored before done, so reading done as true
    // and then success sees the final outcome.
    bool isDone() const noexcept final { return done_.load(std::memory_order_acquire); }
    bool isSuccess() const noexcept final { return success_.load(std::memory_order_acquire); }

    // Sets the flags, calls every listener in the order added, then wakes
    // every waiter: a wait returns only once the listeners have run (a wait on
    // the completing thread, from a listener, returns at once). A listener that throws stops neither the other listeners
    // nor the wake-up; the first failure is rethrown afterwards. Not guarded
    // against a second call: that sets the flags and calls the listeners again.
    // Derived futures may override it to record the outcome, then call this.
    // Once fail has completed the future, later calls change nothing.
    virtual void done(bool success);

    // Completes the future with failure and the error that ended it, unless it
    // is done already: true when this call completed it. Every wait on it then
    // throws the error (the end of a connection fails what waits on it so).
    bool fail(std::exception_ptr error);
    // The error fail recorded, else null.
    std::exception_ptr getFailure() const;

    // On a done future the listener runs at once, on this thread, and is not kept.
    void addFutureListener(std::shared_ptr<RequestFutureListener> listener) final;
    using RequestFuture::addFutureListener;

    // Both throw the error of a future completed by fail, and CancelledException
    // once the tool call bound to this thread is cancelled (common/util/Cancellation).
    // A wait on a future not yet over calls BlockingWaits::assertMayBlock.
    AbstractRequestFuture& waitFor(std::chrono::milliseconds timeout) final;
    AbstractRequestFuture& waitIndefinitely() final;
    using RequestFuture::waitFor;

private:
    // Under mutex_: whether a wait on this thread may return.
    bool waitIsOver() const;
    // Under mutex_, once the wait is over: throws the recorded failure.
    void throwFailure() const;

    mutable std::mutex mutex_;
    std::condition_variable doneCv_;
    std::atomic<bool> done_{false};
    std::atomic<bool> success_{false};
    std::vector<std::shared_ptr<RequestFutureListener>> listeners_;
    // Under mutex_: the first completion's listeners have run; the thread running them.
    bool listenersRan_ = false;
    std::thread::id completingThread_;
    std::exception_ptr failure_; // under mutex_, set once by fail
    bool failed_ = false;        // under mutex_: fail's completion has begun
};

} // namespace common::ssh
