#pragma once
// The registry of live connections. So far only the part the task queues
// need: the binding of a connection to a thread.
#include "common/ssh/SshConnectionManager.hpp"

#include <memory>
#include <string>

namespace common::logger {
class LoggerContext;
}

namespace orvanta::ssh {

class ConnectionManager : public common::ssh::SshConnectionManager {
public:
    // The logging context, when given, is bound to every thread while it
    // works for one of this manager's connections; fixed for the manager's life.
    explicit ConnectionManager(std::string name, std::shared_ptr<common::logger::LoggerContext> loggingContext = nullptr);

    const std::string& getName() const noexcept { return name_; }
    const std::shared_ptr<common::logger::LoggerContext>& getLoggingContext() const noexcept { return loggingContext_; }

    // The current connection is one slot per thread, shared by every manager;
    // only the owning thread reads or changes it. Setting it up also binds
    // this manager's logging context (or none) to the thread; clearing it
    // removes both.
    void setupConnection(std::shared_ptr<common::ssh::SshConnection> connection) noexcept override;
    void clearConnection() noexcept override;
    std::shared_ptr<common::ssh::SshConnection> getCurrentConnection() const noexcept override;

private:
    const std::string name_;
    const std::shared_ptr<common::logger::LoggerContext> loggingContext_;
};

} // namespace orvanta::ssh
