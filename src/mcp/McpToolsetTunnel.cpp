// The tunnel tools: a local or remote forward over an SSH connection, kept
// under a tunnel handle until tunnel_close, the runtime's close or the end of
// the connection.
#include "mcp/McpToolset.hpp"

#include "client/SshClient.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/permissions/UnauthorizedException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/UniqueFd.hpp"

#include <sys/socket.h>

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
using common::forwarding::ForwardingRequest;

// Loopback for local and remote tunnels alike: every interface only when asked for by name.
constexpr const char* DEFAULT_BIND_ADDRESS = "127.0.0.1";

bool isUnix(const std::optional<std::string>& protocol) {
    if (!protocol || protocol->size() != 4) return false;
    std::string lower = *protocol;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "unix";
}

bool haveIpv6() {
    const common::util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.get() >= 0;
}

// "*" asks for every interface: locally "::" with IPv4 too (or "0.0.0.0"
// without IPv6), to the server "" (every address family).
std::string bindAddressFor(const std::string& address, bool local) {
    if (address != "*") return address;
    if (!local) return "";
    return haveIpv6() ? "::" : "0.0.0.0";
}

// The request built from the arguments; only the members of its protocol are read.
std::shared_ptr<const ForwardingRequest> readForwardRequest(const Json& args, bool unixSockets, bool local) {
    using T = McpToolset;
    ForwardingRequest::ForwardingRequestBuilder builder;
    if (unixSockets) {
        const std::string bindPath = *T::stringArg(args, "bindPath", true);
        const std::string destinationPath = *T::stringArg(args, "destinationPath", true);
        builder.withProtocol(ForwardingRequest::Protocol::DOMAIN_SOCKETS)
            .withBindPath(bindPath)
            .withDestinationPath(destinationPath);
        return builder.build();
    }
    const std::optional<std::string> given = T::stringArg(args, "bindAddress", false);
    const std::string bindAddress = !given || McpToolset::isBlank(*given) ? DEFAULT_BIND_ADDRESS : *given;
    const int32_t bindPort = T::intArg(args, "bindPort", 0);
    const std::string destinationAddress = *T::stringArg(args, "destinationAddress", true);
    const int32_t destinationPort = T::intArg(args, "destinationPort", 0);
    builder.withProtocol(ForwardingRequest::Protocol::TCP).withBindAddress(bindAddressFor(bindAddress, local));
    if (bindPort != 0) builder.withBindPort(bindPort);
    builder.withDestination(destinationAddress, destinationPort);
    return builder.build();
}

// What the caught region does with the failures it catches (the forwarding
// layer's SshException and the policy's refusal): the description on standard
// error, then the tool's failure text. Nothing else is caught there.
CallToolResult forwardFailed(const char* tool, const std::exception& e) {
    std::cerr << (std::string("[zentrope-mcp] ") + tool + ": " + e.what() + "\n");
    return McpToolset::failure(tool, e);
}

// Closes a tunnel whose call fails before answering: through the registry
// when it got that far, else the handle itself.
void closeUnanswered(HandleRegistry& registry, const std::string& id, common::forwarding::ForwardingHandle& handle) {
    try {
        if (id.empty() || !registry.closeTunnel(id)) handle.close(true);
    } catch (...) {
        std::cerr << "[zentrope-mcp] closing an unanswered tunnel failed\n";
    }
}

CallToolResult openTunnel(const char* tool, bool local, const Json& args, HandleRegistry& registry) {
    const std::string sshId = *McpToolset::stringArg(args, "sshHandle", true);
    const auto ssh = registry.ssh(sshId);
    if (!ssh) return McpToolset::unknownHandle("sshHandle", sshId);
    const bool unixSockets = isUnix(McpToolset::stringArg(args, "protocol", false)); // absent or blank: TCP
    // The caught region begins here; reader failures in it still leave the handler.
    try {
        const auto request = readForwardRequest(args, unixSockets, local);
        const auto handle = local ? ssh->bindLocal(request) : ssh->bindRemote(request);
        // Bound from here: a failure before the answer would leave a listener
        // or a server's forward that no handle the client knows names.
        std::string id;
        try {
            id = registry.registerTunnel(handle);
            Json result;
            result["tunnelHandle"] = id;
            result["type"] = local ? "local" : "remote";
            const auto port = handle->boundPort();
            const auto path = handle->boundPath();
            result["boundPort"] = port ? Json(*port) : Json(nullptr);
            result["boundPath"] = path ? Json(*path) : Json(nullptr);
            return McpToolset::ok(result);
        } catch (...) {
            closeUnanswered(registry, id, *handle);
            throw;
        }
    } catch (const common::ssh::SshException& e) {
        return forwardFailed(tool, e);
    } catch (const common::permissions::UnauthorizedException& e) {
        return forwardFailed(tool, e);
    }
}

} // namespace

McpToolset::CallToolResult McpToolset::tunnelOpenLocal(const Json& args, HandleRegistry& registry) {
    return openTunnel("tunnel_open_local", true, args, registry);
}

McpToolset::CallToolResult McpToolset::tunnelOpenRemote(const Json& args, HandleRegistry& registry) {
    return openTunnel("tunnel_open_remote", false, args, registry);
}

} // namespace mcp
