#include "orvanta/ssh/ConnectionManager.hpp"

#include <utility>

namespace orvanta::ssh {
namespace {

thread_local std::shared_ptr<common::ssh::SshConnection> currentConnection;

} // namespace

ConnectionManager::ConnectionManager(std::string name) : name_(std::move(name)) {}

void ConnectionManager::setupConnection(std::shared_ptr<common::ssh::SshConnection> connection) noexcept {
    currentConnection = std::move(connection);
}

void ConnectionManager::clearConnection() noexcept { currentConnection.reset(); }

std::shared_ptr<common::ssh::SshConnection> ConnectionManager::getCurrentConnection() const noexcept {
    return currentConnection;
}

} // namespace orvanta::ssh
