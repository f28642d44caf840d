#pragma once
// The named registry of live connections: it makes a transport's Connection
// when its socket has connected, attaches the connection protocol once the
// user is authenticated, drops the connection when the socket closes, and
// binds a connection to the thread that works for it, so that logging and
// lookups on that thread find it.
#include "common/logger/LogLevel.hpp"
#include "common/ssh/SshConnectionManager.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace common::logger { class LoggerContext; }

namespace orvanta::ssh {

class Connection;
class ConnectionLoggingContext;
class ConnectionService;
class SshContext;
class SshTransport;

// Thread-safe. Registration, attachment and removal are serialised by the
// manager's lock, which is taken before the logging context's.
class ConnectionManager : public common::ssh::SshConnectionManager {
public:
    // The level of the per-connection logs from the logging setting
    // zentrope.log.connection.level (default NONE); IllegalArgumentException
    // when it names no level. Otherwise as the next constructor.
    explicit ConnectionManager(std::string name);
    // Registers the manager under its name for the manager's life and makes its
    // per-connection logging context. IllegalArgumentException "There is
    // already a connection manager registered named <name>" when a live
    // manager has the name.
    ConnectionManager(std::string name, common::logger::LogLevel level);
    // With a logging context of the caller's (or none) in place of the
    // per-connection one: bound to every thread that works for a connection
    // of the manager.
    ConnectionManager(std::string name, std::shared_ptr<common::logger::LoggerContext> loggingContext);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    const std::string& getName() const noexcept { return name_; }
    // The per-connection context, or the caller's context.
    std::shared_ptr<common::logger::LoggerContext> getLoggingContext() const;
    // Null for a manager made with a context of the caller's.
    const std::shared_ptr<ConnectionLoggingContext>& getConnectionLoggingContext() const noexcept {
        return connectionLogging_;
    }

    // Makes the transport's connection and registers it under the transport's
    // id, then opens its log: an I/O error there is printed on standard error
    // and the connection stays registered; a bad logging setting passes out.
    std::shared_ptr<Connection> registerTransport(const std::shared_ptr<SshTransport>& transport,
                                                  std::shared_ptr<SshContext> context);
    // Attaches the protocol to its transport's connection and completes the
    // transport's authenticated future with success. IllegalArgumentException
    // "Cannot set connection instance on non-existent transport!" when the
    // manager holds no connection of that transport.
    std::shared_ptr<Connection> registerConnection(const std::shared_ptr<ConnectionService>& protocol);
    // Drops the transport's connection, closes it and its log; nothing for a
    // transport the manager does not hold.
    void unregisterTransport(const SshTransport& transport);

    std::shared_ptr<Connection> getConnectionById(const std::string& uuid) const;
    std::size_t getConnectionCount() const;

    // The current connection is one slot per thread, shared by every manager;
    // only the owning thread reads or changes it. Setting it up also binds the
    // manager's logging context to the thread: the caller's context always,
    // the per-connection one while that connection has a log of its own.
    // Clearing removes both.
    void setupConnection(std::shared_ptr<common::ssh::SshConnection> connection) noexcept override;
    void clearConnection() noexcept override;
    std::shared_ptr<common::ssh::SshConnection> getCurrentConnection() const noexcept override;
    // The calling thread's current connection, without a reference of its own.
    static common::ssh::SshConnection* currentConnection() noexcept;

private:
    void registerName();

    const std::string name_;
    const std::shared_ptr<ConnectionLoggingContext> connectionLogging_;
    const std::shared_ptr<common::logger::LoggerContext> callerContext_;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections_;
};

} // namespace orvanta::ssh
