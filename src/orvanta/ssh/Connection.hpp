#pragma once
// A live SSH connection as the application sees it, from the moment its
// socket connects until it closes: its transport, its connection protocol
// once the user is authenticated, its addresses, user name, properties and
// event listeners.
#include "common/events/EventTrigger.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/ssh/SshConnection.hpp"

#include <any>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::events { class EventListener; }
namespace common::ssh { class AbstractRequestFuture; }
namespace common::ssh::components { class SshPublicKey; }

namespace orvanta::ssh {

class AuthenticatedFuture;
class ChannelNG;
class ConnectionManager;
class ConnectionService;
class ConnectionTransport;
class SshContext;

// Thread-safe. The transport and the connection protocol are held weakly:
// each owns its connection, so a closed connection frees them. The transport
// is reached only through ConnectionTransport, what a connection asks of it.
class Connection final : public common::ssh::SshConnection,
                         public common::events::EventTrigger,
                         public std::enable_shared_from_this<Connection> {
public:
    static constexpr std::chrono::milliseconds DISCONNECT_WAIT{60000};

    // A new connection of the manager, its authentication watcher as the
    // first listener. The manager outlives its connections.
    static std::shared_ptr<Connection> create(ConnectionManager& manager, std::shared_ptr<SshContext> context);
    ~Connection() override;

    // Nothing once the registry has closed the connection. Otherwise asks the
    // transport to disconnect (11, "By Application") and waits for its
    // disconnect future; when the wait ends first, kills the transport.
    void disconnect();
    // IllegalStateException "Not connected." before the connection protocol is attached.
    void openChannel(const std::shared_ptr<ChannelNG>& channel);

    // One event at a time: to a copy of the listeners, in order; a listener
    // that throws is logged at WARN and the next one still gets the event. A
    // listener may fire further events on this connection and add or remove
    // listeners.
    void fireEvent(const common::events::Event& event) override;
    void addEventListener(std::shared_ptr<common::events::EventListener> listener);
    void removeEventListener(const std::shared_ptr<common::events::EventListener>& listener);

    // Application properties; an empty value for an absent key.
    std::any getProperty(const std::string& key) const;
    void setProperty(const std::string& key, std::any value);
    // The value removed, empty when there was none.
    std::any removeProperty(const std::string& key);

    std::optional<std::string> getUsername() const;
    void setUsername(std::string username);

    // The transport's id in canonical text form; the session id and the text form too.
    const std::string& getUUID() const noexcept { return uuid_; }
    const std::string& getSessionId() const noexcept { return uuid_; }
    const std::string& toString() const noexcept { return uuid_; }

    // The transport's, or empty once it is gone.
    std::string getRemoteIdentification() const;
    std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() const;
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() const;
    // The server's host key once the key exchange has recorded it.
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() const;
    // The transport exists and has not closed.
    bool isConnected() const;

    // The addresses taken from the socket at registration.
    const common::net::SocketAddress& getRemoteSocketAddress() const noexcept { return remoteAddress_; }
    const common::net::SocketAddress& getLocalSocketAddress() const noexcept { return localAddress_; }
    // The host as the connection was asked for, else the numeric address.
    const std::string& getRemoteHost() const noexcept { return remoteHost_; }
    std::string getRemoteIPAddress() const { return remoteAddress_.getHostString(); }
    int32_t getRemotePort() const noexcept { return remoteAddress_.getPort(); }
    std::string getLocalAddress() const { return localAddress_.getHostString(); }
    int32_t getLocalPort() const noexcept { return localAddress_.getPort(); }

    std::chrono::system_clock::time_point getStartTime() const noexcept { return startTime_; }
    const std::shared_ptr<SshContext>& getContext() const noexcept { return context_; }
    std::shared_ptr<ConnectionTransport> getTransport() const;
    std::shared_ptr<ConnectionService> getConnectionProtocol() const;
    bool isClosed() const noexcept { return closed_.load(); }

    common::ssh::SshConnectionManager& getConnectionManager() override;
    ConnectionManager& getManager() const noexcept { return manager_; }

    // ---- The end of the connection --------------------------------------
    // "The connection was closed", then ": " and the reason when there is one: the
    // peer's DISCONNECT text, or ours where we refused what the peer sent.
    static std::string endText(const std::optional<std::string>& reason);
    // Registers a wait that belongs to this connection: its end fails the
    // future with SshException CONNECTION_CLOSED and endText, so every wait on
    // it throws that at once. Failed now when the connection has ended.
    void failOnEnd(const std::shared_ptr<common::ssh::AbstractRequestFuture>& future);
    // By the transport's close handling, once, before it stops its services:
    // records the text and fails every registered future not yet done.
    void ended(const std::optional<std::string>& reason);
    // endText once the connection has ended, else empty.
    std::optional<std::string> getEndText() const;

    // How long disconnect waits; 60000 ms unless a test shortens it.
    void setDisconnectWait(std::chrono::milliseconds wait) noexcept { disconnectWait_.store(wait); }

private:
    friend class ConnectionManager;
    class AuthenticationWatcher;

    Connection(ConnectionManager& manager, std::shared_ptr<SshContext> context);

    // By the registry: before the connection is shared, then never again.
    void setTransport(const std::shared_ptr<ConnectionTransport>& transport);
    void setConnectionProtocol(const std::shared_ptr<ConnectionService>& protocol);
    // By the registry: marks the connection closed and drops its listeners.
    void close();

    ConnectionManager& manager_;
    const std::shared_ptr<SshContext> context_;
    const std::chrono::system_clock::time_point startTime_;

    // Set once by setTransport, before any other thread sees the connection.
    std::weak_ptr<ConnectionTransport> transport_;
    std::string uuid_;
    std::string remoteHost_;
    common::net::SocketAddress remoteAddress_;
    common::net::SocketAddress localAddress_;
    std::shared_ptr<AuthenticatedFuture> authenticatedFuture_;
    std::shared_ptr<common::ssh::AbstractRequestFuture> disconnectFuture_;

    mutable std::mutex mutex_; // protocol, user name, listener list
    std::weak_ptr<ConnectionService> connectionProtocol_;
    std::optional<std::string> username_;
    std::vector<std::shared_ptr<common::events::EventListener>> listeners_;
    // Held while an event is delivered, so that listeners see one event at a
    // time; re-entrant for a listener that fires another event.
    std::recursive_mutex deliveryMutex_;

    mutable std::mutex propertiesMutex_;
    std::map<std::string, std::any, std::less<>> properties_;

    mutable std::mutex endMutex_; // a leaf: futures are failed after it is released
    std::optional<std::string> endText_;                                   // under endMutex_
    std::vector<std::weak_ptr<common::ssh::AbstractRequestFuture>> waits_; // under endMutex_
    std::size_t pruneAt_ = 16;                                             // under endMutex_

    std::atomic<bool> closed_{false};
    std::atomic<std::chrono::milliseconds> disconnectWait_{DISCONNECT_WAIT};
};

} // namespace orvanta::ssh
