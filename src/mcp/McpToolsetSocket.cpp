// The socket tools. TCP sockets come in a later change; until then the tools
// read their arguments, make their own checks and fail where they would use a socket.
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

constexpr const char* SOCKETS_MISSING = "TCP sockets are not available in this build";

[[noreturn]] void socketsMissing() {
    throw common::util::IllegalStateException(SOCKETS_MISSING);
}

// The caught region of a tool whose next step needs a socket.
CallToolResult socketWork(const char* tool) {
    return McpToolset::caught(tool, []() -> CallToolResult { socketsMissing(); });
}

bool isPort(int32_t value) {
    return value >= 0 && value <= 65535;
}

// The schema requires the port arguments; should one be missing, the range check refuses it.
constexpr int32_t NO_PORT = -1;

} // namespace

// The whole tool is its caught region.
McpToolset::CallToolResult McpToolset::socketOpen(const Json& args, HandleRegistry& /*registry*/) {
    return McpToolset::caught("socket_open", [&]() -> CallToolResult {
        const std::string host = *stringArg(args, "host", true);
        const int32_t port = intArg(args, "port", NO_PORT);
        [[maybe_unused]] const int32_t connectTimeoutMs = intArg(args, "connectTimeoutMs", 30000);
        const Json options = mapArg(args, "options");
        if (!isPort(port)) return error("socket_open requires port in range 0..65535");
        socketsMissing(); // the unconnected socket that the options go to
    });
}

// No caught region: whatever fails leaves the handler.
McpToolset::CallToolResult McpToolset::socketStatus(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketHandle", true);
    if (!registry.socket(id)) return unknownHandle("socketHandle", id);
    socketsMissing();
}

McpToolset::CallToolResult McpToolset::socketSetOptions(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketHandle", true);
    if (!registry.socket(id)) return unknownHandle("socketHandle", id);
    return McpToolset::caught("socket_set_options", [&]() -> CallToolResult {
        const Json options = mapArg(args, "options");
        socketsMissing();
    });
}

McpToolset::CallToolResult McpToolset::socketWrite(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketHandle", true);
    const std::string data = *stringArg(args, "data", true);
    [[maybe_unused]] const bool base64 = boolArg(args, "base64", false);
    [[maybe_unused]] const bool flush = boolArg(args, "flush", true); // writes are unbuffered
    if (!registry.socket(id)) return unknownHandle("socketHandle", id);
    return socketWork("socket_write");
}

McpToolset::CallToolResult McpToolset::socketRead(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketHandle", true);
    const int32_t maxBytes = intArg(args, "maxBytes", 8192);
    [[maybe_unused]] const int32_t waitMs = intArg(args, "waitMs", 250);
    [[maybe_unused]] const bool base64 = boolArg(args, "base64", false);
    if (!registry.socket(id)) return unknownHandle("socketHandle", id);
    if (maxBytes < 1) return error("socket_read requires maxBytes > 0");
    return socketWork("socket_read");
}

// The whole tool is its caught region.
McpToolset::CallToolResult McpToolset::socketListenOpen(const Json& args, HandleRegistry& /*registry*/) {
    return McpToolset::caught("socket_listen_open", [&]() -> CallToolResult {
        const std::string bindAddress = McpToolset::stringArgOr(args, "bindAddress", "127.0.0.1");
        const int32_t bindPort = intArg(args, "bindPort", NO_PORT);
        [[maybe_unused]] const int32_t backlog = intArg(args, "backlog", 50);
        const Json options = mapArg(args, "options");
        if (!isPort(bindPort)) return error("socket_listen_open requires bindPort in range 0..65535");
        socketsMissing(); // the unbound listening socket that the options go to
    });
}

// The options are read only after the accept, so they are not read here yet.
McpToolset::CallToolResult McpToolset::socketListenAccept(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "socketListenerHandle", true);
    [[maybe_unused]] const int32_t timeoutMs = intArg(args, "timeoutMs", 30000);
    if (!registry.socketListener(id)) return unknownHandle("socketListenerHandle", id);
    return socketWork("socket_listen_accept");
}

} // namespace mcp
