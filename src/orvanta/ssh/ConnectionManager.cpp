#include "orvanta/ssh/ConnectionManager.hpp"

#include "common/logger/Log.hpp"

#include <utility>

namespace orvanta::ssh {
namespace {

thread_local std::shared_ptr<common::ssh::SshConnection> currentConnection;

} // namespace

ConnectionManager::ConnectionManager(std::string name, std::shared_ptr<common::logger::LoggerContext> loggingContext)
    : name_(std::move(name)), loggingContext_(std::move(loggingContext)) {}

void ConnectionManager::setupConnection(std::shared_ptr<common::ssh::SshConnection> connection) noexcept {
    currentConnection = std::move(connection);
    // A context left by another manager's connection must not stay bound.
    if (loggingContext_) common::logger::Log::setupCurrentContext(loggingContext_);
    else common::logger::Log::clearCurrentContext();
}

void ConnectionManager::clearConnection() noexcept {
    common::logger::Log::clearCurrentContext();
    currentConnection.reset();
}

std::shared_ptr<common::ssh::SshConnection> ConnectionManager::getCurrentConnection() const noexcept {
    return currentConnection;
}

} // namespace orvanta::ssh
