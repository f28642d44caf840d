#pragma once
// The object types that the handle registry holds, one per kind, and how each is closed.
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "client/sftp/SftpClient.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "mcp/TcpServerSocket.hpp"
#include "mcp/TcpSocket.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace mcp {

struct HandleKinds {
    using Ssh = client::SshClient;
    using Shell = client::SessionChannelNG;
    using Sftp = client::sftp::SftpClient;
    using SftpFile = client::sftp::SftpHandle;
    using Tunnel = common::forwarding::ForwardingHandle;
    using Socket = TcpSocket;
    using SocketListener = TcpServerSocket;

    // DISCONNECT 11 "By Application", then the wait for the transport to close.
    static void closeObject(client::SshClient& client) { client.close(); }
    // CLOSE to the server; what arrived before stays readable.
    static void closeObject(client::SessionChannelNG& channel) { channel.close(); }
    // Ends the SFTP session and its channel; fails once the connection is gone.
    static void closeObject(client::sftp::SftpClient& sftp) { sftp.close(); }
    // CLOSE for the remote file; its sftpfile handle outlives the session, and then fails.
    static void closeObject(client::sftp::SftpHandle& file) { file.close(); }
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
