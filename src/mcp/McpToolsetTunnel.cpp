// The tunnel tools. Port forwarding comes with the SSH client in a later change;
// until then the tools read their arguments and fail where they would start the forward.
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"

#include <cctype>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

constexpr const char* FORWARDING_MISSING = "Port forwarding is not available in this build";
// Loopback for local and remote tunnels alike: every interface only when asked for by name.
constexpr const char* DEFAULT_BIND_ADDRESS = "127.0.0.1";

bool isUnix(const std::optional<std::string>& protocol) {
    if (!protocol || protocol->size() != 4) return false;
    std::string lower = *protocol;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "unix";
}

// What the forwarding request is built from; only the members of its protocol are read.
struct ForwardRequest {
    bool unixSockets = false;
    std::string bindPath;
    std::string destinationPath;
    std::string bindAddress;
    int32_t bindPort = 0; // 0: chosen when binding, left out of the request
    std::string destinationAddress;
    int32_t destinationPort = 0;
};

ForwardRequest readForwardRequest(const Json& args, bool unixSockets) {
    using T = McpToolset;
    ForwardRequest request;
    request.unixSockets = unixSockets;
    if (unixSockets) {
        request.bindPath = *T::stringArg(args, "bindPath", true);
        request.destinationPath = *T::stringArg(args, "destinationPath", true);
        return request;
    }
    const std::optional<std::string> bindAddress = T::stringArg(args, "bindAddress", false);
    request.bindAddress = !bindAddress || McpToolset::isBlank(*bindAddress) ? DEFAULT_BIND_ADDRESS : *bindAddress;
    request.bindPort = T::intArg(args, "bindPort", 0);
    request.destinationAddress = *T::stringArg(args, "destinationAddress", true);
    request.destinationPort = T::intArg(args, "destinationPort", 0);
    return request;
}

// What the caught region does with the failures it catches (the forwarding
// layer's SshException and the policy's refusal): the description on standard
// error, then the tool's failure text. Nothing else is caught there.
CallToolResult forwardFailed(const char* tool, const std::exception& e) {
    std::cerr << (std::string("[zentrope-mcp] ") + tool + ": " + e.what() + "\n");
    return McpToolset::failure(tool, e);
}

CallToolResult openTunnel(const char* tool, const Json& args, HandleRegistry& registry) {
    const std::string sshId = *McpToolset::stringArg(args, "sshHandle", true);
    if (!registry.ssh(sshId)) return McpToolset::unknownHandle("sshHandle", sshId);
    const bool unixSockets = isUnix(McpToolset::stringArg(args, "protocol", false)); // absent or blank: TCP
    // The caught region begins here; reader failures in it still leave the handler.
    const ForwardRequest request = readForwardRequest(args, unixSockets);
    // Starting the forward will raise an SshException, which has no type yet: its
    // failure is answered as the catch will answer it.
    return forwardFailed(tool, common::util::IllegalStateException(FORWARDING_MISSING));
}

} // namespace

McpToolset::CallToolResult McpToolset::tunnelOpenLocal(const Json& args, HandleRegistry& registry) {
    return openTunnel("tunnel_open_local", args, registry);
}

McpToolset::CallToolResult McpToolset::tunnelOpenRemote(const Json& args, HandleRegistry& registry) {
    return openTunnel("tunnel_open_remote", args, registry);
}

} // namespace mcp
