#pragma once
// The object types that the handle registry holds, one per kind, and how each is closed.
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
    using Ssh = PendingHandle<0>;
    using Shell = PendingHandle<1>;
    using Sftp = PendingHandle<2>;
    using SftpFile = PendingHandle<3>;
    using Tunnel = PendingHandle<4>;
    using Socket = TcpSocket;
    using SocketListener = TcpServerSocket;

    template <int Kind>
    static void closeObject(PendingHandle<Kind>& object) { object.close(); }
    // Wakes any call blocked on it; the descriptor goes with the last reference.
    static void closeObject(TcpSocket& socket) { socket.close(); }
    static void closeObject(TcpServerSocket& listener) { listener.close(); }

    // "connected", "authenticated", "host" and "port" of an ssh entry.
    static void describeSsh(const Ssh&, nlohmann::ordered_json& entry) {
        entry["connected"] = false;
        entry["authenticated"] = false;
        entry["host"] = "";
        entry["port"] = 0;
    }
};

} // namespace mcp
