#pragma once
// The object types that the handle registry holds, one per kind, and how each is closed.
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "client/sftp/SftpClient.hpp"
#include "client/sftp/SftpHandle.hpp"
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
    using Sftp = client::sftp::SftpClient;
    using SftpFile = client::sftp::SftpHandle;
    using Tunnel = PendingHandle<4>;
    using Socket = TcpSocket;
    using SocketListener = TcpServerSocket;

    template <int Kind>
    static void closeObject(PendingHandle<Kind>& object) { object.close(); }
    // DISCONNECT 11 "By Application", then the wait for the transport to close.
    static void closeObject(client::SshClient& client) { client.close(); }
    // CLOSE to the server; what arrived before stays readable.
    static void closeObject(client::SessionChannelNG& channel) { channel.close(); }
    // Ends the SFTP session and its channel; fails once the connection is gone.
    static void closeObject(client::sftp::SftpClient& sftp) { sftp.close(); }
    // CLOSE for the remote file; its sftpfile handle outlives the session, and then fails.
    static void closeObject(client::sftp::SftpHandle& file) { file.close(); }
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
