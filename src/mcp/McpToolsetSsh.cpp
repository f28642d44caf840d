// The SSH connection tools. The SSH client comes in a later change; until then
// the tools read their arguments and fail where they would use it.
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

constexpr const char* SSH_MISSING = "SSH client is not available in this build";

[[noreturn]] void sshMissing() {
    throw common::util::IllegalStateException(SSH_MISSING);
}

// What ssh_connect builds its client and authenticators from, in the order it reads them.
struct ConnectRequest {
    std::string host;
    int32_t port;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> privateKeyPath;
    std::optional<std::string> privateKeyPassphrase;
    bool keyboardInteractivePassword;
    int32_t connectTimeoutMs;
    bool torvaneEnabled;
    std::optional<std::string> torvaneServer;          // absent: the stored default server
    bool torvaneIgnoreSslTrust;
    std::optional<std::string> torvaneCertificateType; // absent: the authenticator's ED25519
    std::optional<std::string> torvaneTimezone;
};

ConnectRequest readConnectRequest(const Json& args) {
    using T = McpToolset;
    return {
        .host = *T::stringArg(args, "host", true),
        .port = T::intArg(args, "port", 22),
        .username = *T::stringArg(args, "username", true),
        .password = T::stringArg(args, "password", false),
        .privateKeyPath = T::stringArg(args, "privateKeyPath", false),
        .privateKeyPassphrase = T::stringArg(args, "privateKeyPassphrase", false),
        .keyboardInteractivePassword = T::boolArg(args, "keyboardInteractivePassword", false),
        .connectTimeoutMs = T::intArg(args, "connectTimeoutMs", 30000),
        .torvaneEnabled = T::boolArg(args, "torvaneEnabled", true),
        .torvaneServer = T::stringArg(args, "torvaneServer", false),
        .torvaneIgnoreSslTrust = T::boolArg(args, "torvaneIgnoreSslTrust", false),
        .torvaneCertificateType = T::stringArg(args, "torvaneCertificateType", false),
        .torvaneTimezone = T::stringArg(args, "torvaneTimezone", false),
    };
}

} // namespace

// The whole handler is its caught region, argument reading included.
McpToolset::CallToolResult McpToolset::sshConnect(const Json& args, HandleRegistry& /*registry*/,
                                                  TorvaneService& /*service*/) {
    return McpToolset::caught("ssh_connect", [&]() -> CallToolResult {
        const ConnectRequest request = readConnectRequest(args);
        sshMissing(); // the client builder comes first
    });
}

// No caught region: whatever fails leaves the handler.
McpToolset::CallToolResult McpToolset::sshStatus(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "sshHandle", true);
    if (!registry.ssh(id)) return unknownHandle("sshHandle", id);
    sshMissing();
}

} // namespace mcp
