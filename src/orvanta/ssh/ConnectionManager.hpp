#pragma once
// The registry of live connections. So far only the part the task queues
// need: the binding of a connection to a thread.
#include "common/ssh/SshConnectionManager.hpp"

#include <memory>
#include <string>

namespace orvanta::ssh {

class ConnectionManager : public common::ssh::SshConnectionManager {
public:
    explicit ConnectionManager(std::string name);

    const std::string& getName() const noexcept { return name_; }

    // The current connection is one slot per thread, shared by every manager;
    // only the owning thread reads or changes it.
    void setupConnection(std::shared_ptr<common::ssh::SshConnection> connection) noexcept override;
    void clearConnection() noexcept override;
    std::shared_ptr<common::ssh::SshConnection> getCurrentConnection() const noexcept override;

private:
    const std::string name_;
};

} // namespace orvanta::ssh
