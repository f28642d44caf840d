#pragma once
// What a Connection asks of its transport, and all it asks: the identity and
// addresses recorded at registration, the futures, the peer's line, the host
// key, whether it is open, and the two ways to end it. The connection reaches
// its transport only through this; SshTransport extends it for the services
// and channels.
#include "common/net/SocketAddress.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace common::ssh { class AbstractRequestFuture; }
namespace common::ssh::components { class SshPublicKey; }

namespace orvanta::ssh {

class AuthenticatedFuture;

enum class TransportState : int32_t { STATE_IDENTIFYING = 1, STATE_KEY_EXCHANGE = 2, STATE_CONNECTED = 3, STATE_CLOSED = 4 };

// Every operation may be called from any thread.
class ConnectionTransport {
public:
    virtual ~ConnectionTransport() = default;

    // The transport's random identity in canonical text form; fixed for its life.
    virtual std::string getUUID() const = 0;
    virtual common::net::SocketAddress getRemoteAddress() const = 0;
    virtual common::net::SocketAddress getLocalAddress() const = 0;
    // The host as the connection was asked for (a name or a numeric address);
    // the numeric form of the remote address when nothing better is known.
    virtual std::string getRemoteHost() const { return getRemoteAddress().getHostString(); }
    // The peer's identification line, trimmed; empty until it has arrived.
    virtual std::string getRemoteIdentification() const = 0;
    virtual TransportState getTransportState() const = 0;
    // The server's host key once the first key exchange has recorded it, else null.
    virtual std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() const = 0;

    // Made with the transport and never replaced.
    virtual std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() const = 0;
    // Done once the connection has ended.
    virtual std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() const = 0;

    // Sends DISCONNECT with the reason code and text, then closes the socket.
    virtual void disconnect(int32_t reason, const std::string& description) = 0;
    // Closes the socket at once, without a DISCONNECT.
    virtual void kill() = 0;
};

} // namespace orvanta::ssh
