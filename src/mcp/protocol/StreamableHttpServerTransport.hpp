#pragma once
// The streamable-HTTP transport: one endpoint path takes POST (a client
// message), GET (the server's SSE stream) and DELETE (end of session), on an
// HttpServer; each Mcp-Session-Id has an McpSession of its own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/protocol/JsonRpc.hpp"

namespace mcp::protocol {

class HttpServer;
class McpServer;
struct HttpRequest;
struct HttpResponse;

// Requests are served on the HTTP server's worker threads, several at once,
// also for one session. notifications/cancelled, and the end of the session
// (DELETE, idle, close), cancel its calls: such a POST ends with 202 and no
// body, or with an event stream that holds no response. An open GET stream holds no thread: its events are
// written by the server's I/O threads, where the keep-alive pings and the end
// of idle sessions run too, on the server's timer.
class StreamableHttpServerTransport {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        std::string endpoint = "/mcp";                       // the path served, exactly
        std::chrono::milliseconds keepAliveInterval{15'000}; // a "ping" to every open stream; zero: none
        std::vector<std::string> allowedOrigins;             // Origin values accepted beyond loopback ones
        bool loopbackOnlyHost = false;                       // bound to loopback: Host must name it too
        std::chrono::milliseconds sessionIdleTimeout{std::chrono::hours(1)}; // no request, no stream
        Clock now;                                           // empty: the steady clock; tests step their own
    };

    static constexpr std::size_t kMaxGetStreams = 1024; // beyond: 405, the client goes on without one
    static constexpr std::size_t kMaxSessions = 4096;   // then the idle one used longest ago gives way

    StreamableHttpServerTransport(McpServer& server, Options options);
    StreamableHttpServerTransport(const StreamableHttpServerTransport&) = delete;
    StreamableHttpServerTransport& operator=(const StreamableHttpServerTransport&) = delete;
    ~StreamableHttpServerTransport(); // close()

    // Before the server starts: the endpoint's handler and the timer of pings
    // and idle sessions. The transport must outlive the server's serving.
    void mount(HttpServer& http);

    // Ends every session and stream; later requests get 503. Safe twice and
    // from two threads at once.
    void close();
    bool isClosed() const { return closed_.load(); }

    std::size_t sessionCount() const;
    std::size_t openStreamCount() const { return openStreams_.load(); }
    // Session states not yet freed: an ended one goes as soon as the last
    // request or stream that holds it does.
    std::size_t liveSessionCount() const { return liveEntries_->load(); }

    // localhost, 127.0.0.0/8 or ::1 (bracketed or not), in any case.
    static bool isLoopbackHost(std::string_view host);

private:
    struct Outbox;
    struct Entry;
    class SessionUse;
    using EntryPtr = std::shared_ptr<Entry>;

    void serve(HttpRequest& request, HttpResponse& response);
    void handlePost(HttpRequest& request, HttpResponse& response);
    void handleGet(const HttpRequest& request, HttpResponse& response);
    void handleDelete(const HttpRequest& request, HttpResponse& response);

    // The checks every method shares; false when the response is already set.
    bool admit(const HttpRequest& request, HttpResponse& response) const;
    // The session the request names, in use until the result goes; or an
    // empty one with the response set.
    SessionUse requireSession(const HttpRequest& request, HttpResponse& response) const;

    void initializeSession(HttpResponse& response, const Json& message, bool asJson);
    EntryPtr newEntry();
    bool registerEntry(const EntryPtr& entry);
    void endSession(const EntryPtr& entry);
    void streamClosed(const EntryPtr& entry, std::uint64_t streamId);
    void sessionsEnded(std::size_t count, std::size_t left); // their memory back, now and then

    void tick(); // on the server's timer
    void sendPings();
    void endIdleSessions();
    std::vector<EntryPtr> snapshot() const;
    std::int64_t now() const;

    McpServer& server_;
    const Options options_;
    HttpServer* http_ = nullptr; // once mounted

    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> openStreams_{0};
    std::atomic<std::uint64_t> nextStreamId_{1};
    std::atomic<std::size_t> endedSinceTrim_{0};
    const std::shared_ptr<std::atomic<std::size_t>> liveEntries_ = std::make_shared<std::atomic<std::size_t>>(0);

    mutable std::mutex sessionsMutex_; // guards sessions_; never held while calling out
    std::unordered_map<std::string, EntryPtr> sessions_;
    std::mutex closeMutex_; // close() is one step; a second caller waits for the first
};

} // namespace mcp::protocol
