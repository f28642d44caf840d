#pragma once
// Told when a future completes.

namespace common::ssh {

class RequestFuture;

class RequestFutureListener {
public:
    virtual ~RequestFutureListener() = default;
    // Runs on the completing thread, or on the adding thread when the future
    // was already done. It must not block on work that needs the same future.
    virtual void complete(RequestFuture& future) = 0;
};

} // namespace common::ssh
