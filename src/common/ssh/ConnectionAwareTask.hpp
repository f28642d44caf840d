#pragma once
// A queued task that works for one connection: while it runs, that connection
// is the worker thread's current one. The task is its own future.
#include "common/ssh/AbstractRequestFuture.hpp"

#include <exception>
#include <memory>

namespace common::ssh {

class SshConnection;

class ConnectionAwareTask : public AbstractRequestFuture {
public:
    // IllegalArgumentException, without a message, for a null connection.
    explicit ConnectionAwareTask(std::shared_ptr<SshConnection> connection);

    // Binds the connection, does the work and completes the future: true
    // unless the work failed or recorded an error, false then. The binding is
    // restored in every case. Called by the queue's worker only.
    void run();

    const std::shared_ptr<SshConnection>& getConnection() const noexcept { return connection_; }
    // What ended the work, or null; read it once the task is done.
    std::exception_ptr getLastError() const noexcept { return lastError_; }

protected:
    virtual void doTask() = 0;
    // Lets the work fail its future without throwing.
    void setLastError(std::exception_ptr error) noexcept { lastError_ = std::move(error); }

private:
    std::shared_ptr<SshConnection> connection_;
    std::exception_ptr lastError_;
};

} // namespace common::ssh
