#pragma once
// Per-client state of an MCP connection: what initialize negotiated, the log
// level, and the requests this server has sent to the client.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/protocol/JsonRpc.hpp"

namespace mcp::protocol {

// stdio has one session; an HTTP transport makes one per Mcp-Session-Id.
// Thread-safe: the transport's thread feeds it, tool handlers on any thread use it.
class McpSession {
public:
    using Sender = std::function<void(const Json& message)>; // writes one message to the client

    explicit McpSession(Sender sender, std::string id = {});
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;
    ~McpSession();

    const std::string& id() const { return id_; }
    bool isInitialized() const;             // true once `initialize` has been answered
    bool clientInitializedNotified() const; // notifications/initialized seen
    std::string protocolVersion() const;    // negotiated; empty before initialize
    Json clientInfo() const;
    Json clientCapabilities() const;
    std::string logLevel() const; // from logging/setLevel; default "info"

    // A notification to the client; dropped once the session is closed.
    void notify(const std::string& method, Json params = nullptr);

    // A request to the client (e.g. "ping"). Waits up to timeout for the response
    // and returns its result. Throws McpError with the client's error, or
    // McpError(INTERNAL_ERROR) on time-out or when the session closes.
    // The response comes back through McpServer::handleMessage on the transport's
    // reading thread: a handler running on that thread (every stdio handler) must
    // not call this, or it waits out the whole time-out.
    Json request(const std::string& method, Json params, std::chrono::milliseconds timeout);

    // A request nobody waits for (a keep-alive "ping"): its response is taken
    // and dropped. Returns its id; throws as the sender does, or when closed.
    std::int64_t requestDetached(const std::string& method, Json params);
    bool isPending(std::int64_t requestId) const; // sent, not answered, not forgotten
    void forget(std::int64_t requestId);          // an answer that comes later is ignored

    void close(); // fails pending requests; further sends are dropped
    bool isClosed() const;

    // Used by McpServer.
    void markInitialized(std::string protocolVersion, Json clientInfo, Json clientCapabilities);
    void markClientInitialized();
    void setLogLevel(std::string level);
    // Completes the pending request the response names; false when none matches.
    bool completeRequest(const Json& response);

private:
    struct Pending {
        std::optional<Json> response; // the whole response message once it came
        bool detached = false;        // nobody waits: the response is dropped
    };

    void send(const Json& message);

    const Sender sender_;
    const std::string id_;

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable responded_;
    bool initialized_ = false;
    bool clientInitialized_ = false;
    bool closed_ = false;
    std::string protocolVersion_;
    Json clientInfo_;
    Json clientCapabilities_;
    std::string logLevel_ = "info";
    std::int64_t nextRequestId_ = 1; // our own ids, apart from the client's
    std::map<std::int64_t, Pending> pending_;
};

} // namespace mcp::protocol
