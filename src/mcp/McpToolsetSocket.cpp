// The socket tools: plain TCP over the platform's blocking sockets, no SSH.
#include "mcp/McpToolset.hpp"

#include "common/config/AdaptiveConfiguration.hpp"
#include "common/util/Base64.hpp"
#include "mcp/TcpServerSocket.hpp"
#include "mcp/TcpSocket.hpp"
#include "orvanta/util/EncodingUtils.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mcp {
namespace {

using common::util::Base64;
using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

// A caller may ask for any maxBytes; one read takes at most this much, so a
// large value costs no more memory than 1 MiB and is not an error.
constexpr std::size_t MAX_READ_BYTES = 1024 * 1024;

bool isPort(int32_t value) {
    return value >= 0 && value <= 65535;
}

// The schema requires the port arguments; should one be missing, the range check refuses it.
constexpr int32_t NO_PORT = -1;

// A key that is absent (or null) leaves its option as it is.
bool given(const Json& options, const char* key) {
    const auto it = options.find(key);
    return it != options.end() && !it->is_null();
}

// In the table's order; a refused value stops here, leaving the earlier ones in force.
void applySocketOptions(TcpSocket& socket, const Json& options) {
    if (given(options, "tcpNoDelay")) socket.setTcpNoDelay(McpToolset::boolArg(options, "tcpNoDelay", false));
    if (given(options, "keepAlive")) socket.setKeepAlive(McpToolset::boolArg(options, "keepAlive", false));
    if (given(options, "reuseAddress")) socket.setReuseAddress(McpToolset::boolArg(options, "reuseAddress", false));
    if (given(options, "oobInline")) socket.setOobInline(McpToolset::boolArg(options, "oobInline", false));
    if (given(options, "sendBufferSize")) socket.setSendBufferSize(McpToolset::intArg(options, "sendBufferSize", 0));
    if (given(options, "receiveBufferSize"))
        socket.setReceiveBufferSize(McpToolset::intArg(options, "receiveBufferSize", 0));
    if (given(options, "soTimeoutMs")) socket.setSoTimeout(McpToolset::intArg(options, "soTimeoutMs", 0));
    if (given(options, "lingerSeconds")) {
        const int32_t seconds = McpToolset::intArg(options, "lingerSeconds", -1);
        socket.setSoLinger(seconds >= 0, seconds >= 0 ? seconds : 0);
    }
    if (given(options, "trafficClass")) socket.setTrafficClass(McpToolset::intArg(options, "trafficClass", 0));
}

void applyServerSocketOptions(TcpServerSocket& listener, const Json& options) {
    if (given(options, "reuseAddress")) listener.setReuseAddress(McpToolset::boolArg(options, "reuseAddress", false));
    if (given(options, "receiveBufferSize"))
        listener.setReceiveBufferSize(McpToolset::intArg(options, "receiveBufferSize", 0));
    if (given(options, "soTimeoutMs")) listener.setSoTimeout(McpToolset::intArg(options, "soTimeoutMs", 0));
}

// A write waits for a peer that does not read as long as an SSH wait waits
// for a silent server: the setting ReplyTimeout, in seconds (0: no bound).
int64_t writeStallBoundMs() {
    const int32_t seconds = common::config::AdaptiveConfiguration::getConfiguration()->getInt("ReplyTimeout", 30);
    return int64_t{std::max(seconds, 0)} * 1000;
}

std::vector<uint8_t> utf8Bytes(const std::string& text) {
    return {text.begin(), text.end()}; // the JSON parser only lets valid UTF-8 through
}

} // namespace

// The whole tool is its caught region. A socket that fails before it is
// registered has no other owner: its last reference closes it.
McpToolset::CallToolResult McpToolset::socketOpen(const Json& args, HandleRegistry& registry) {
    return McpToolset::caught("socket_open", [&]() -> CallToolResult {
        const std::string host = *stringArg(args, "host", true);
        const int32_t port = intArg(args, "port", NO_PORT);
        const int32_t connectTimeoutMs = intArg(args, "connectTimeoutMs", 30000);
        const Json options = mapArg(args, "options");
        if (!isPort(port)) return error("socket_open requires port in range 0..65535");
        auto socket = std::make_shared<TcpSocket>();
        applySocketOptions(*socket, options);
        socket->connect(host, port, connectTimeoutMs);
        applySocketOptions(*socket, options); // again, now on the connection itself
        const std::string id = registry.registerSocket(socket);
        const tcp::Endpoint local = socket->localEndpoint();
        Json result = Json::object();
        result["socketHandle"] = id;
        result["host"] = host;
        result["port"] = port;
        result["connected"] = true;
        result["localAddress"] = local.address;
        result["localPort"] = local.port;
        return ok(result);
    });
}

// No caught region: whatever fails leaves the handler.
McpToolset::CallToolResult McpToolset::socketStatus(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketHandle", true);
    const auto socket = registry.socket(id);
    if (!socket) return unknownHandle("socketHandle", id);
    const tcp::Endpoint local = socket->localEndpoint();
    Json result = Json::object();
    result["socketHandle"] = id;
    result["connected"] = socket->isConnected();
    result["closed"] = socket->isClosed();
    result["inputShutdown"] = socket->isInputShutdown();
    result["outputShutdown"] = socket->isOutputShutdown();
    result["localAddress"] = local.address;
    result["localPort"] = local.port;
    if (const auto remote = socket->remoteEndpoint()) {
        result["remoteAddress"] = remote->address;
        result["remotePort"] = remote->port;
    }
    return ok(result);
}

McpToolset::CallToolResult McpToolset::socketSetOptions(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketHandle", true);
    const auto socket = registry.socket(id);
    if (!socket) return unknownHandle("socketHandle", id);
    return McpToolset::caught("socket_set_options", [&]() -> CallToolResult {
        applySocketOptions(*socket, mapArg(args, "options"));
        Json result = Json::object();
        result["socketHandle"] = id;
        result["updated"] = true;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::socketWrite(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketHandle", true);
    std::string converted;
    const std::string& data = requiredText(args, "data", converted);
    const bool base64 = boolArg(args, "base64", false);
    [[maybe_unused]] const bool flush = boolArg(args, "flush", true); // writes are unbuffered
    const auto socket = registry.socket(id);
    if (!socket) return unknownHandle("socketHandle", id);
    return McpToolset::caught("socket_write", [&]() -> CallToolResult {
        const std::vector<uint8_t> bytes = base64 ? Base64::decodeStrict(data) : utf8Bytes(data);
        socket->write(bytes, writeStallBoundMs());
        Json result = Json::object();
        result["socketHandle"] = id;
        result["bytesWritten"] = bytes.size();
        return ok(result);
    });
}

// Waits with its own deadline, so concurrent reads on the socket cannot
// disturb each other and the soTimeoutMs that the options set stays as it is.
McpToolset::CallToolResult McpToolset::socketRead(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketHandle", true);
    const int32_t maxBytes = intArg(args, "maxBytes", 8192);
    const int32_t waitMs = intArg(args, "waitMs", 250);
    const bool base64 = boolArg(args, "base64", false);
    const auto socket = registry.socket(id);
    if (!socket) return unknownHandle("socketHandle", id);
    if (maxBytes < 1) return error("socket_read requires maxBytes > 0");
    return McpToolset::caught("socket_read", [&]() -> CallToolResult {
        // Capped at 1 MiB: a larger maxBytes reads at most that much, without an error.
        std::vector<uint8_t> buffer(std::min(static_cast<std::size_t>(maxBytes), MAX_READ_BYTES));
        const TcpSocket::ReadResult read = socket->read(buffer, waitMs < 1 ? 0 : waitMs);
        const std::span<const uint8_t> bytes(buffer.data(), read.bytes);
        Json result = Json::object();
        result.get_ref<Json::object_t&>().reserve(6); // growing would copy the data
        result["socketHandle"] = id;
        result["bytesRead"] = read.bytes;
        result["timedOut"] = read.status == TcpSocket::ReadStatus::TIMED_OUT;
        result["eof"] = read.status == TcpSocket::ReadStatus::END_OF_STREAM;
        // Each invalid or incomplete sequence becomes U+FFFD.
        result["data"] = base64 ? Base64::encodeBytes(bytes, true) : orvanta::util::EncodingUtils::getUTF8String(bytes);
        result["encoding"] = base64 ? "base64" : "utf-8";
        return ok(std::move(result));
    });
}

// The whole tool is its caught region.
McpToolset::CallToolResult McpToolset::socketListenOpen(const Json& args, HandleRegistry& registry) {
    return McpToolset::caught("socket_listen_open", [&]() -> CallToolResult {
        const std::string bindAddress = McpToolset::stringArgOr(args, "bindAddress", "127.0.0.1");
        const int32_t bindPort = intArg(args, "bindPort", NO_PORT);
        const int32_t backlog = intArg(args, "backlog", 50);
        const Json options = mapArg(args, "options");
        if (!isPort(bindPort)) return error("socket_listen_open requires bindPort in range 0..65535");
        auto listener = std::make_shared<TcpServerSocket>();
        applyServerSocketOptions(*listener, options);
        listener->bind(bindAddress, bindPort, backlog); // below 1: the default backlog
        const std::string id = registry.registerSocketListener(listener);
        const tcp::Endpoint bound = listener->localEndpoint();
        Json result = Json::object();
        result["socketListenerHandle"] = id;
        result["bindAddress"] = bound.address;
        result["bindPort"] = bound.port;
        result["backlog"] = backlog;
        return ok(result);
    });
}

// Waits with its own deadline; the listener's stored accept timeout stays as it is.
// The options are read only once a connection is there.
McpToolset::CallToolResult McpToolset::socketListenAccept(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketListenerHandle", true);
    const int32_t timeoutMs = intArg(args, "timeoutMs", 30000);
    const auto listener = registry.socketListener(id);
    if (!listener) return unknownHandle("socketListenerHandle", id);
    return McpToolset::caught("socket_listen_accept", [&]() -> CallToolResult {
        const std::shared_ptr<TcpSocket> socket = listener->accept(timeoutMs < 1 ? 0 : timeoutMs);
        Json result = Json::object();
        result["socketListenerHandle"] = id;
        if (!socket) {
            result["accepted"] = false;
            result["message"] = "Accept timed out.";
            return ok(result);
        }
        applySocketOptions(*socket, mapArg(args, "options")); // a failure here drops, and so closes, the connection
        const std::string socketId = registry.registerSocket(socket);
        const tcp::Endpoint local = socket->localEndpoint();
        const tcp::Endpoint remote = socket->remoteEndpoint().value_or(tcp::Endpoint{});
        result["accepted"] = true;
        result["socketHandle"] = socketId;
        result["remoteAddress"] = remote.address;
        result["remotePort"] = remote.port;
        result["localAddress"] = local.address;
        result["localPort"] = local.port;
        return ok(result);
    });
}

} // namespace mcp
