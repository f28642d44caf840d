#pragma once
// The completion of an asynchronous operation, as its callers see it.
#include "common/ssh/RequestFutureListener.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace common::ssh {

// A wait never fails because the time passed: it returns the future, and the
// caller tests isDone and isSuccess.
class RequestFuture {
public:
    virtual ~RequestFuture() = default;

    virtual bool isDone() const noexcept = 0;
    virtual bool isSuccess() const noexcept = 0;
    virtual void addFutureListener(std::shared_ptr<RequestFutureListener> listener) = 0;
    // Until done or until the time has passed, whichever comes first.
    virtual RequestFuture& waitFor(std::chrono::milliseconds timeout) = 0;
    virtual RequestFuture& waitIndefinitely() = 0;

    RequestFuture& waitFor(int64_t timeoutMs) { return waitFor(std::chrono::milliseconds(timeoutMs)); }
    RequestFuture& waitForever() { return waitIndefinitely(); }
    void addFutureListener(std::function<void(RequestFuture&)> onComplete);
};

// Adapts a callable to the listener interface.
class FunctionFutureListener final : public RequestFutureListener {
public:
    explicit FunctionFutureListener(std::function<void(RequestFuture&)> onComplete)
        : onComplete_(std::move(onComplete)) {}
    void complete(RequestFuture& future) override { onComplete_(future); }

private:
    std::function<void(RequestFuture&)> onComplete_;
};

inline void RequestFuture::addFutureListener(std::function<void(RequestFuture&)> onComplete) {
    addFutureListener(std::make_shared<FunctionFutureListener>(std::move(onComplete)));
}

} // namespace common::ssh
