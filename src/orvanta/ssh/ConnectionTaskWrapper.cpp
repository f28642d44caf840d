/*
 * Runs a stored function as a task bound to an SSH connection, which the base class receives; an
 * empty function does nothing.
 */
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"

#include <utility>

namespace orvanta::ssh {

ConnectionTaskWrapper::ConnectionTaskWrapper(std::shared_ptr<common::ssh::SshConnection> connection,
                                             std::function<void()> work)
    : ConnectionAwareTask(std::move(connection)), work_(std::move(work)) {}

void ConnectionTaskWrapper::doTask() {
    if (work_) work_();
}

} // namespace orvanta::ssh
