/*
 * Runs the work with its connection bound to the thread and turns a return, a recorded error or an
 * exception into the future's completion.
 */
#include "common/ssh/ConnectionAwareTask.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshConnection.hpp"
#include "common/ssh/SshConnectionManager.hpp"
#include "common/util/Errors.hpp"

#include <utility>

namespace common::ssh {

ConnectionAwareTask::ConnectionAwareTask(std::shared_ptr<SshConnection> connection)
    : connection_(std::move(connection)) {
    // Tests the member, as the parameter has been moved from.
    if (!connection_) throw common::util::IllegalArgumentException("");
}

void ConnectionAwareTask::run() {
    SshConnectionManager::Binding binding(connection_);
    try {
        doTask();
        // False when doTask returned normally but had called setLastError.
        done(!lastError_);
    } catch (...) {
        // A listener that threw in done(true) lands here too: the task then fails.
        lastError_ = std::current_exception();
        common::logger::Log::error("Connection task failed with an error", lastError_);
        done(false);
    }
}

} // namespace common::ssh
