#include "common/ssh/SshConnectionManager.hpp"

#include "common/ssh/SshConnection.hpp"

#include <utility>

namespace common::ssh {

SshConnectionManager::Binding::Binding(const std::shared_ptr<SshConnection>& connection)
    : manager_(connection->getConnectionManager()), previous_(manager_.getCurrentConnection()) {
    manager_.setupConnection(connection);
}

SshConnectionManager::Binding::~Binding() {
    if (!previous_) {
        manager_.clearConnection();
        return;
    }
    // The earlier connection may belong to another manager: rebind through its own.
    auto& owner = previous_->getConnectionManager();
    owner.setupConnection(std::move(previous_));
}

} // namespace common::ssh
