#pragma once
// Everything that lives for the whole run of the server.
#include "mcp/DestructivePolicy.hpp"
#include "mcp/HandleRegistry.hpp"
#include "mcp/TorvaneService.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mcp::protocol {
class McpServer;
class StdioServerTransport;
} // namespace mcp::protocol

namespace mcp {

// Built and started by the main thread; close() may run there and on the
// shutdown-hook thread at once, so every closing step is safe to repeat.
class McpRuntime {
public:
    enum class Mode : int32_t { STDIO = 0, HTTP = 1 };

    static constexpr const char* SERVER_NAME = "zentrope-mcp";
    static constexpr const char* SERVER_VERSION = "0.0.1-SNAPSHOT";
    static constexpr const char* INSTRUCTIONS =
        "Zentrope Orvanta MCP server. Use handle-based tools for SSH, local sockets, shell, SFTP, tunnels, "
        "and SCP workflows.";

    // Reads the bearer token from MCP_TOKEN.
    McpRuntime(DestructivePolicy policy, Mode mode, std::string host, int32_t port, std::string endpoint,
               bool debugRequests);
    McpRuntime(DestructivePolicy policy, Mode mode, std::string host, int32_t port, std::string endpoint,
               std::optional<std::string> token, bool debugRequests);
    McpRuntime(const McpRuntime&) = delete;
    McpRuntime& operator=(const McpRuntime&) = delete;
    ~McpRuntime();

    void start();
    void blockUntilStopped();
    void close();

    // Trimmed of blanks and control characters; empty gives none.
    static std::optional<std::string> emptyToNull(const std::optional<std::string>& text);
    // Blank gives "/mcp"; a missing leading "/" is added; never trimmed.
    std::string normalizedEndpoint() const;

    HandleRegistry& registry() noexcept { return *registry_; }
    const std::optional<std::string>& bearerToken() const noexcept { return bearerToken_; }
    Mode mode() const noexcept { return mode_; }
    DestructivePolicy policy() const noexcept { return policy_; }
    bool debugRequests() const noexcept { return debugRequests_; }
    // The MCP server once started; null before.
    protocol::McpServer* server() noexcept { return server_.get(); }

private:
    std::unique_ptr<protocol::McpServer> buildServer();
    void startStdio();

    std::shared_ptr<HandleRegistry> registry_;
    std::shared_ptr<TorvaneService> torvaneService_;
    DestructivePolicy policy_;
    Mode mode_;
    std::string host_;
    std::string endpoint_;
    std::optional<std::string> bearerToken_;
    std::unique_ptr<protocol::McpServer> server_;
    std::unique_ptr<protocol::StdioServerTransport> stdioTransport_;
    int32_t port_;
    bool debugRequests_;
    int stdioOut_ = -1; // private copy of standard output for the transport
};

} // namespace mcp
