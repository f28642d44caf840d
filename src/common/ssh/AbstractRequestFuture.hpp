#pragma once
// The base of every future: done and success flags, listeners and waiters.
#include "common/ssh/RequestFuture.hpp"

#include <atomic>
#include <condition_variable>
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
    virtual void done(bool success);

    // On a done future the listener runs at once, on this thread, and is not kept.
    void addFutureListener(std::shared_ptr<RequestFutureListener> listener) final;
    using RequestFuture::addFutureListener;

    AbstractRequestFuture& waitFor(std::chrono::milliseconds timeout) final;
    AbstractRequestFuture& waitIndefinitely() final;
    using RequestFuture::waitFor;

private:
    // Under mutex_: whether a wait on this thread may return.
    bool waitIsOver() const;

    std::mutex mutex_;
    std::condition_variable doneCv_;
    std::atomic<bool> done_{false};
    std::atomic<bool> success_{false};
    std::vector<std::shared_ptr<RequestFutureListener>> listeners_;
    // Under mutex_: the first completion's listeners have run; the thread running them.
    bool listenersRan_ = false;
    std::thread::id completingThread_;
};

} // namespace common::ssh
