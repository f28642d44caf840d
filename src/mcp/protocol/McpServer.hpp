#pragma once
// The MCP server proper: the lifecycle, tools and resources methods over
// JSON-RPC 2.0. Transports feed it messages; the application registers tools
// and resources on it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/protocol/JsonRpc.hpp"

namespace mcp::protocol {

class CallCancellation;
class McpSession;

struct Implementation {
    std::string name;
    std::string version;
};

struct CallToolResult {
    Json content = Json::array();
    // Left out when null. A JsonRpc::rawJson value goes out as its text: for
    // content so large that a tree of it would cost many times its text.
    Json structuredContent = nullptr;
    bool isError = false;

    // One {"type":"text","text":...} item.
    static CallToolResult text(std::string text, bool isError = false);
};

struct Tool {
    std::string name;
    std::string description;
    Json inputSchema; // written as given; addTool requires {"type":"object",...} (JsonSchemaValidator::checkSchema)
    std::function<CallToolResult(const Json& arguments, McpSession& session)> handler;
};

struct Resource {
    std::string uri;
    std::string name;
    std::string description; // left out when empty
    std::string mimeType;    // left out when empty
    std::function<std::string(const std::string& uri, McpSession& session)> reader; // the resource's text
};

// What initialize announces; a method of a capability turned off is not found.
struct ServerCapabilities {
    bool tools = true;
    bool resources = true;
    bool logging = true;
};

// Checks tool arguments before the handler runs; returns the whole error text or
// nothing. When set, it replaces the default check against the input schema.
using ArgumentValidator = std::function<std::optional<std::string>(const Tool& tool, const Json& arguments)>;

// Registration happens before serving starts; afterwards the server is
// read-only and safe to use from many threads, each with its own session.
// Handlers run on the calling (transport) thread, with the request's
// CallCancellation bound to it (CallCancellation::current()).
class McpServer {
public:
    static const std::vector<std::string>& supportedProtocolVersions(); // oldest first
    static const std::string& latestProtocolVersion();

    McpServer(Implementation serverInfo, std::string instructions, ServerCapabilities capabilities = {});
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // Duplicate name, no handler or an unusable input schema: std::invalid_argument.
    void addTool(Tool tool);
    void addResource(Resource resource); // duplicate uri or no reader: std::invalid_argument
    void setArgumentValidator(ArgumentValidator validator);

    // For server-to-client requests made by handlers; default 60 s.
    std::chrono::milliseconds requestTimeout() const { return std::chrono::milliseconds(requestTimeoutMs_.load()); }
    void setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeoutMs_.store(timeout.count()); }

    // Tool calls whose handlers run at once, over every session; one past the
    // cap is answered at once with an error result. 0 (the default): no cap.
    void setMaxRunningCalls(std::size_t cap) { maxRunningCalls_.store(cap); }
    std::size_t maxRunningCalls() const { return maxRunningCalls_.load(); }
    std::size_t runningCalls() const { return runningCalls_.load(); }

    const std::vector<Tool>& tools() const { return tools_; }
    const std::vector<Resource>& resources() const { return resources_; }
    const Implementation& serverInfo() const { return serverInfo_; }
    const std::string& instructions() const { return instructions_; }
    const ServerCapabilities& capabilities() const { return capabilities_; }

    // One parsed message from the session's client. A request gets its response
    // (returned); notifications and responses return nothing. Never throws for
    // anything the client sent. A request is one of the session's calls while
    // it is served (`call`, when given, is the one the transport began as it
    // queued the request, and the transport ends it); a call cancelled before
    // it settled (CallCancellation::settle) has its response dropped: nothing
    // is returned, as for a notification.
    std::optional<Json> handleMessage(McpSession& session, const Json& message,
                                      std::shared_ptr<CallCancellation> call = nullptr);
    // One raw message text (a line in stdio). Malformed JSON gets a PARSE_ERROR
    // response with id null. Returns the serialized response, if any.
    std::optional<std::string> handleText(McpSession& session, std::string_view text);

    // The -32603 response to request `id` for the exception being handled: its
    // text, or "Internal error" when it has none. For a transport whose answer
    // failed to be made (out of memory while serializing it, say).
    static Json internalError(const Json& id);

private:
    Json handleRequest(McpSession& session, const Json& id, const std::string& method, const Json& params);
    std::optional<Json> serveRequest(McpSession& session, const Json& id, const std::string& method,
                                     const Json& params, std::shared_ptr<CallCancellation> call);
    void handleNotification(McpSession& session, const std::string& method, const Json& params);
    Json dispatch(McpSession& session, const std::string& method, const Json& params);
    Json initialize(McpSession& session, const Json& params);
    Json setLogLevel(McpSession& session, const Json& params);
    Json listTools() const;
    Json callTool(McpSession& session, const Json& params);
    Json listResources() const;
    Json readResource(McpSession& session, const Json& params);
    Json capabilitiesJson() const;

    const Implementation serverInfo_;
    const std::string instructions_;
    const ServerCapabilities capabilities_;
    std::vector<Tool> tools_;
    std::vector<Resource> resources_;
    std::unordered_map<std::string, std::size_t> toolIndex_;     // name -> tools_ position
    std::unordered_map<std::string, std::size_t> resourceIndex_; // uri -> resources_ position
    ArgumentValidator validator_;
    std::atomic<std::int64_t> requestTimeoutMs_{60'000};
    std::atomic<std::size_t> maxRunningCalls_{0};
    std::atomic<std::size_t> runningCalls_{0};
};

} // namespace mcp::protocol
