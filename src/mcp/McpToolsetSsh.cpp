// The SSH connection tools: ssh_connect builds a client from the call's
// arguments and registers it; ssh_status reads one without touching the network.
#include "mcp/McpToolset.hpp"

#include "client/KeyboardInteractiveAuthenticator.hpp"
#include "client/PassphrasePrompt.hpp"
#include "client/PasswordAuthenticator.hpp"
#include "client/PasswordOverKeyboardInteractiveCallback.hpp"
#include "client/SshClient.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "mcp/TorvaneCertificateAuthenticator.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

// The identification line without the white space around it.
std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

// Answers the passphrase of the call; nobody is asked. The copy is wiped with the prompt.
class FixedPassphrase final : public client::PassphrasePrompt {
public:
    explicit FixedPassphrase(std::string passphrase) : passphrase_(std::move(passphrase)) {}
    ~FixedPassphrase() override { common::util::secureWipe(passphrase_.data(), passphrase_.size()); }
    std::string getPasshrase(const std::string& /*prompt*/) override { return passphrase_; }

private:
    std::string passphrase_;
};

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
McpToolset::CallToolResult McpToolset::sshConnect(const Json& args, HandleRegistry& registry,
                                                  TorvaneService& service) {
    return McpToolset::caught("ssh_connect", [&]() -> CallToolResult {
        ConnectRequest request = readConnectRequest(args);
        auto builder = client::SshClient::SshClientBuilder::create();
        builder.withTarget(request.host, request.port)
            .withUsername(request.username)
            .withConnectTimeout(std::chrono::milliseconds(request.connectTimeoutMs));
        {
            // Every tunnel tool is checked against this policy; a wildcard bind
            // reaches GATEWAY only when the caller named it.
            using Permission = common::forwarding::ForwardingPolicy::ForwardingPermission;
            std::shared_ptr<common::policy::Policy> policy =
                common::forwarding::ForwardingPolicy::ForwardingPolicyBuilder()
                    .addPermissions(Permission::TCP, Permission::GATEWAY, Permission::UNIX_DOMAIN_SOCKET)
                    .build();
            builder.withPolicies({std::move(policy)});
        }
        // The certificate comes first; asking looks only at the local store.
        const bool certificateAttempted = request.torvaneEnabled && service.isRegistered(request.torvaneServer);
        if (certificateAttempted) {
            builder.addAuthenticator(std::make_shared<TorvaneCertificateAuthenticator>(
                service, request.torvaneServer, request.torvaneIgnoreSslTrust, request.torvaneCertificateType,
                request.torvaneTimezone));
        }
        if (request.password) builder.withPassword(*request.password); // an empty one is offered too
        if (request.privateKeyPath) {
            std::shared_ptr<client::PassphrasePrompt> prompt;
            if (request.privateKeyPassphrase) prompt = std::make_shared<FixedPassphrase>(*request.privateKeyPassphrase);
            builder.withPrivateKeyFile(*request.privateKeyPath, std::move(prompt));
        }
        if (request.keyboardInteractivePassword && request.password) {
            auto password = std::make_shared<client::PasswordAuthenticator>(
                client::PasswordAuthenticator::fixedPrompt(*request.password));
            builder.addAuthenticator(std::make_shared<client::KeyboardInteractiveAuthenticator>(
                std::make_shared<client::PasswordOverKeyboardInteractiveCallback>(std::move(password))));
        }
        const std::shared_ptr<client::SshClient> client = builder.build();
        Json result = Json::object();
        result["sshHandle"] = registry.registerSsh(client);
        result["host"] = client->getHostname();
        result["port"] = client->getPort();
        result["authenticated"] = client->isAuthenticated();
        result["remotePublicKeys"] = client->getServerHostKeyAlgorithms();
        result["torvaneAttempted"] = request.torvaneEnabled;
        result["torvaneCertAttempted"] = certificateAttempted;
        return ok(result);
    });
}

// No caught region: whatever fails leaves the handler.
McpToolset::CallToolResult McpToolset::sshStatus(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "sshHandle", true);
    const auto client = registry.ssh(id);
    if (!client) return unknownHandle("sshHandle", id);
    Json result = Json::object();
    result["sshHandle"] = id;
    result["connected"] = client->isConnectionOpen();
    result["authenticated"] = client->isAuthenticated();
    result["host"] = client->getHostname();
    result["port"] = client->getPort();
    result["remoteIdentification"] = trimmed(client->getRemoteIdentification());
    return ok(result);
}

} // namespace mcp
