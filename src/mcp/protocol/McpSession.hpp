#pragma once
// Per-client state of an MCP connection: what initialize negotiated, the log
// level, and the requests this server has sent to the client.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/protocol/JsonRpc.hpp"

namespace mcp::protocol {

// One client request's cancellation: set once, from any thread, by the
// client's notifications/cancelled (or the end of its session); seen by the
// handler through current() on the thread that serves the request. The
// protocol module knows no waits of its own: a handler turns this into
// whatever its waits watch, through onCancel.
class CallCancellation {
public:
    CallCancellation() = default;
    CallCancellation(const CallCancellation&) = delete;
    CallCancellation& operator=(const CallCancellation&) = delete;

    // Marks it cancelled and runs the callbacks once, outside the lock. Twice: nothing.
    void cancel();
    bool isCancelled() const;
    // Decides, once the handler has returned, whether the call is answered:
    // false when it was cancelled; after true, cancel() changes nothing, so
    // whoever asks next sees the same answer.
    bool settle();

    // Runs `callback` on cancel(), or at once when already cancelled; the id
    // removes it. What a callback throws is dropped.
    std::size_t onCancel(std::function<void()> callback);
    void removeOnCancel(std::size_t id);

    // The request being served on this thread, or null.
    static std::shared_ptr<CallCancellation> current();

    // Binds a request's cancellation to this thread for the scope's life,
    // restoring the one bound before.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<CallCancellation> call);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<CallCancellation> previous_;
    };

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    bool settled_ = false;
    std::size_t nextId_ = 1;
    std::vector<std::pair<std::size_t, std::function<void()>>> callbacks_;
};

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
    // reading thread, which never runs a tool handler: a handler may wait here.
    Json request(const std::string& method, Json params, std::chrono::milliseconds timeout);

    // A request nobody waits for (a keep-alive "ping"): its response is taken
    // and dropped. Returns its id; throws as the sender does, or when closed.
    std::int64_t requestDetached(const std::string& method, Json params);
    bool isPending(std::int64_t requestId) const; // sent, not answered, not forgotten
    void forget(std::int64_t requestId);          // an answer that comes later is ignored

    // The client's requests in flight (queued or being served), by their id,
    // so that notifications/cancelled can reach them.
    std::shared_ptr<CallCancellation> beginCall(const Json& requestId);
    void endCall(const Json& requestId, const std::shared_ptr<CallCancellation>& call);
    // Cancels the calls with that id; false when there is none (unknown or finished).
    bool cancelCall(const Json& requestId);
    // Cancels every call in flight, and every call begun from now on (the end of an HTTP session).
    void cancelCalls();
    std::size_t callCount() const; // in flight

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
    bool callsCancelled_ = false;
    std::string protocolVersion_;
    Json clientInfo_;
    Json clientCapabilities_;
    std::string logLevel_ = "info";
    std::int64_t nextRequestId_ = 1; // our own ids, apart from the client's
    std::map<std::int64_t, Pending> pending_;
    std::multimap<std::string, std::shared_ptr<CallCancellation>> calls_; // by the serialized id
};

} // namespace mcp::protocol
