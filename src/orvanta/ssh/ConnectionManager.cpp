/*
 * Keeps live SSH connections in a map keyed by UUID and records which one the current thread is
 * working for. A connection enters the map through registerTransport, gains its protocol in
 * registerConnection, and leaves through unregisterTransport. Separately, setupConnection and
 * clearConnection change a thread-local slot and the bound logging context without touching the
 * map or its lock. Managers also share a process-wide table of names, under a lock of its own,
 * which keeps two live managers from having the same name.
 */
#include "orvanta/ssh/ConnectionManager.hpp"

#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/Log.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionLoggingContext.hpp"
#include "orvanta/ssh/ConnectionService.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/SshTransport.hpp"

#include <iostream>
#include <utility>

namespace orvanta::ssh {
namespace {

using common::logger::Log;

// Holds a share of the connection, so a thread that never clears or replaces its slot keeps that
// connection alive after it has been unregistered.
thread_local std::shared_ptr<common::ssh::SshConnection> currentConnectionSlot;

// The live managers by name. Never destroyed: managers of static lifetime
// may unregister while statics go.
struct Managers {
    std::mutex mutex;
    // Plain pointers that own nothing; each manager's destructor takes its entry out.
    std::map<std::string, const ConnectionManager*, std::less<>> byName;
};

Managers& managers() {
    static Managers* m = new Managers;
    return *m;
}

common::logger::LogLevel configuredLevel() {
    return Log::levelOf(Log::getDefaultContext().getProperty("zentrope.log.connection.level", "NONE"));
}

} // namespace

ConnectionManager::ConnectionManager(std::string name) : ConnectionManager(std::move(name), configuredLevel()) {}

ConnectionManager::ConnectionManager(std::string name, common::logger::LogLevel level)
    : name_(std::move(name)), connectionLogging_(std::make_shared<ConnectionLoggingContext>(level, name_)) {
    // Comes last: if the name is taken, the constructor throws, the destructor does not run, and
    // the earlier manager's entry is untouched.
    registerName();
}

// Leaves connectionLogging_ null, which the other methods test to tell the two kinds of manager
// apart.
ConnectionManager::ConnectionManager(std::string name, std::shared_ptr<common::logger::LoggerContext> loggingContext)
    : name_(std::move(name)), callerContext_(std::move(loggingContext)) {
    registerName();
}

void ConnectionManager::registerName() {
    auto& m = managers();
    std::scoped_lock lock(m.mutex);
    if (!m.byName.emplace(name_, this).second)
        throw common::util::IllegalArgumentException("There is already a connection manager registered named " +
                                                     name_);
}

ConnectionManager::~ConnectionManager() {
    auto& m = managers();
    std::scoped_lock lock(m.mutex);
    if (const auto it = m.byName.find(name_); it != m.byName.end() && it->second == this) m.byName.erase(it);
}

std::shared_ptr<common::logger::LoggerContext> ConnectionManager::getLoggingContext() const {
    if (connectionLogging_) return connectionLogging_;
    return callerContext_;
}

std::shared_ptr<Connection> ConnectionManager::registerTransport(const std::shared_ptr<SshTransport>& transport,
                                                                 std::shared_ptr<SshContext> context) {
    std::scoped_lock lock(mutex_);
    auto connection = Connection::create(*this, context);
    connection->setTransport(transport);
    if (context) connection->addEventListener(context->getConnectionEventListener());
    // Later lookups use the transport's UUID, so the connection's must equal it. A second
    // registration under the same id replaces the first.
    connections_.insert_or_assign(connection->getUUID(), connection);
    const std::size_t count = connections_.size();
    // The count includes the new connection: 1 gives "There is now 1", 2 gives "There are now 2".
    Log::debug("There {} now {} active connections on {} connection manager", count < 2 ? "is" : "are", count,
               name_);
    if (connectionLogging_) {
        try {
            connectionLogging_->open(connection);
        } catch (const common::util::IOException&) {
            std::cerr << common::logger::DefaultLoggerContext::formatError(std::current_exception()) << '\n' << std::flush;
        }
    }
    return connection;
}

std::shared_ptr<Connection> ConnectionManager::registerConnection(const std::shared_ptr<ConnectionService>& protocol) {
    std::shared_ptr<Connection> connection;
    {
        std::scoped_lock lock(mutex_);
        const auto transport = protocol ? protocol->getTransport() : nullptr;
        const std::string uuid = transport ? transport->getUUID() : std::string();
        Log::debug("Connection {} is now authenticated", uuid);
        // A null protocol or a protocol without a transport takes the end iterator, and so meets
        // the same exception as an unknown id.
        const auto it = transport ? connections_.find(uuid) : connections_.end();
        if (it == connections_.end())
            throw common::util::IllegalArgumentException("Cannot set connection instance on non-existent transport!");
        connection = it->second;
        // Attached before the future completes, so whoever the future wakes finds the protocol in
        // place.
        connection->setConnectionProtocol(protocol);
        Log::debug("Notifying future that authentication is complete");
    }
    // Outside the lock: the future's listeners may register or unregister.
    if (const auto future = connection->getAuthenticatedFuture()) future->done(true);
    return connection;
}

void ConnectionManager::unregisterTransport(const SshTransport& transport) {
    std::scoped_lock lock(mutex_);
    const auto it = connections_.find(transport.getUUID());
    if (it == connections_.end()) return;
    // Taken out of the map before the erase, so the connection outlives its entry for the two
    // calls below.
    const auto connection = std::move(it->second);
    connections_.erase(it);
    // Closed while its sink still exists; the log goes afterwards.
    connection->close();
    if (connectionLogging_) connectionLogging_->close(*connection);
}

std::shared_ptr<Connection> ConnectionManager::getConnectionById(const std::string& uuid) const {
    std::scoped_lock lock(mutex_);
    const auto it = connections_.find(uuid);
    return it == connections_.end() ? nullptr : it->second;
}

std::size_t ConnectionManager::getConnectionCount() const {
    std::scoped_lock lock(mutex_);
    return connections_.size();
}

void ConnectionManager::setupConnection(std::shared_ptr<common::ssh::SshConnection> connection) noexcept {
    // Nothing remembers the previous connection, so nested calls do not restore the outer one. The
    // parameter is empty after the move, hence the check below reads the slot.
    currentConnectionSlot = std::move(connection);
    // A context left by another manager's connection must not stay bound.
    if (callerContext_) Log::setupCurrentContext(callerContext_);
    else if (connectionLogging_ && connectionLogging_->isLogged(currentConnectionSlot.get()))
        Log::setupCurrentContext(connectionLogging_);
    else Log::clearCurrentContext();
}

void ConnectionManager::clearConnection() noexcept {
    // Unbound before the slot empties, because the per-connection context finds its file through
    // the thread's current connection.
    Log::clearCurrentContext();
    currentConnectionSlot.reset();
}

std::shared_ptr<common::ssh::SshConnection> ConnectionManager::getCurrentConnection() const noexcept {
    return currentConnectionSlot;
}

// The slot's share is the only one this relies on: do not keep the pointer past the thread's next
// setup or clear.
common::ssh::SshConnection* ConnectionManager::currentConnection() noexcept { return currentConnectionSlot.get(); }

} // namespace orvanta::ssh
