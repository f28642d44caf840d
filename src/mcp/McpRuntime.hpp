#pragma once
// Everything that lives for the whole run of the server.
#include "mcp/DestructivePolicy.hpp"
#include "mcp/HandleRegistry.hpp"
#include "mcp/TorvaneService.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mcp::protocol {
class HttpServer;
class McpServer;
struct HttpRequest;
struct HttpResponse;
class StdioServerTransport;
class StreamableHttpServerTransport;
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
    // Process settings read in HTTP mode.
    static constexpr const char* ALLOW_UNAUTHENTICATED = "zentrope.mcp.allowUnauthenticated";
    static constexpr const char* ALLOWED_ORIGINS = "zentrope.mcp.allowedOrigins";
    // Tool calls running at once; the HTTP server keeps this many workers and a
    // few more, so that pings, lists and the rest are answered however many calls wait.
    static constexpr const char* MAX_RUNNING_CALLS = "zentrope.mcp.maxRunningCalls";
    static constexpr std::size_t DEFAULT_MAX_RUNNING_CALLS = 256;
    static constexpr std::size_t MOST_RUNNING_CALLS = 1'000'000; // a higher setting is refused
    static constexpr std::size_t SPARE_WORKERS = 16;             // for requests other than tools/call

    // The setting's value; IllegalArgumentException when it is not a whole
    // number from 1 to MOST_RUNNING_CALLS.
    static std::size_t maxRunningCalls();

    // Lets a request to the endpoint through only with "Authorization: Bearer <token>",
    // exactly; immutable, so any worker thread may use it.
    class BearerTokenFilter {
    public:
        explicit BearerTokenFilter(const std::string& token);
        BearerTokenFilter(const BearerTokenFilter&) = delete;
        BearerTokenFilter& operator=(const BearerTokenFilter&) = delete;
        ~BearerTokenFilter(); // wipes the token

        // True: pass the request on. False: the 401 answer is in the response.
        bool doFilter(const protocol::HttpRequest& request, protocol::HttpResponse& response) const;

    private:
        std::string expectedHeader_; // "Bearer " + token
    };

    // Reads the bearer token from MCP_TOKEN.
    McpRuntime(DestructivePolicy policy, Mode mode, std::string host, int32_t port, std::string endpoint,
               bool debugRequests);
    McpRuntime(DestructivePolicy policy, Mode mode, std::string host, int32_t port, std::string endpoint,
               std::optional<std::string> token, bool debugRequests);
    McpRuntime(const McpRuntime&) = delete;
    McpRuntime& operator=(const McpRuntime&) = delete;
    ~McpRuntime();

    void start();
    // HTTP: until the HTTP server has stopped; stdio: until standard input has
    // ended and the requests read from it were served. When a signal stopped
    // it, it never returns: the signal's exit status wins.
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
    void startHttp();
    void refuseUnauthenticatedExposure() const;
    void stopHttpServer();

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

    // HTTP mode. The transport and the filter outlive the HTTP server's serving: declared first.
    std::unique_ptr<protocol::StreamableHttpServerTransport> httpTransport_;
    std::unique_ptr<BearerTokenFilter> tokenFilter_;
    std::unique_ptr<protocol::HttpServer> httpServer_;
};

} // namespace mcp
