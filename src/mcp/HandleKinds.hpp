#pragma once
// The object types that the handle registry holds, one per kind, and how each is closed.
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "mcp/TcpServerSocket.hpp"
#include "mcp/TcpSocket.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace mcp {

// Holds the place of a kind whose objects no tool can open yet.
template <int Kind>
class PendingHandle {
public:
    void close() {}
};

struct HandleKinds {
    using Ssh = client::SshClient;
    using Shell = client::SessionChannelNG;
    using Sftp = PendingHandle<2>;
    using SftpFile = PendingHandle<3>;
    using Tunnel = common::forwarding::ForwardingHandle;
    using Socket = TcpSocket;
    using SocketListener = TcpServerSocket;

    template <int Kind>
    static void closeObject(PendingHandle<Kind>& object) { object.close(); }
    // DISCONNECT 11 "By Application", then the wait for the transport to close.
    static void closeObject(client::SshClient& client) { client.close(); }
    // CLOSE to the server; what arrived before stays readable.
    static void closeObject(client::SessionChannelNG& channel) { channel.close(); }
    // Stops the listener (or cancels the remote forward) and closes its tunnels.
    static void closeObject(common::forwarding::ForwardingHandle& tunnel) { tunnel.close(true); }
    // Wakes any call blocked on it; the descriptor goes with the last reference.
    static void closeObject(TcpSocket& socket) { socket.close(); }
    static void closeObject(TcpServerSocket& listener) { listener.close(); }

    // "connected", "authenticated", "host" and "port" of an ssh entry.
    static void describeSsh(const Ssh& client, nlohmann::ordered_json& entry) {
        entry["connected"] = client.isConnectionOpen();
        entry["authenticated"] = client.isAuthenticated();
        entry["host"] = client.getHostname();
        entry["port"] = client.getPort();
    }
};

} // namespace mcp
