#pragma once
// Any piece of work as a task bound to its connection: while it runs, the
// connection is the worker thread's current one.
#include "common/ssh/ConnectionAwareTask.hpp"

#include <functional>
#include <memory>

namespace orvanta::ssh {

class ConnectionTaskWrapper : public common::ssh::ConnectionAwareTask {
public:
    // IllegalArgumentException for a null connection.
    ConnectionTaskWrapper(std::shared_ptr<common::ssh::SshConnection> connection, std::function<void()> work);

protected:
    void doTask() override;

private:
    std::function<void()> work_;
};

} // namespace orvanta::ssh
