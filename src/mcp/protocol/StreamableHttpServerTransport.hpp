#pragma once
// The streamable-HTTP transport: one endpoint path takes POST (a client
// message), GET (the server's SSE stream) and DELETE (end of session), on a
// cpp-httplib server; each Mcp-Session-Id has an McpSession of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mcp/protocol/JsonRpc.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace mcp::protocol {

class McpServer;

// Requests are served on the HTTP server's worker threads, several at once,
// also for one session; an open GET stream holds its worker until it ends.
// Server-to-client messages go out on the session's GET stream. One
// scheduler thread pings the sessions that have one and ends idle sessions.
class StreamableHttpServerTransport {
public:
    struct Options {
        std::string endpoint = "/mcp";                       // the path served, exactly
        std::chrono::milliseconds keepAliveInterval{15'000}; // a "ping" to every open stream; zero: none
        std::vector<std::string> allowedOrigins;             // Origin values accepted beyond loopback ones
        bool loopbackOnlyHost = false;                       // bound to loopback: Host must name it too
        std::chrono::milliseconds sessionIdleTimeout{std::chrono::hours(1)}; // no request, no stream
    };

    // Every open GET stream holds a worker, so the pool keeps room for requests.
    static constexpr std::size_t kWorkerThreads = 256;
    static constexpr std::size_t kMaxGetStreams = 64; // beyond: 405, the client goes on without one
    static constexpr std::size_t kMaxSessions = 1024; // then the idle one used longest ago gives way
    static constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

    StreamableHttpServerTransport(McpServer& server, Options options);
    StreamableHttpServerTransport(const StreamableHttpServerTransport&) = delete;
    StreamableHttpServerTransport& operator=(const StreamableHttpServerTransport&) = delete;
    ~StreamableHttpServerTransport(); // close()

    // Registers the endpoint's handlers and sizes the server for them: its
    // worker pool (threads that never die of SIGPIPE), body limit, keep-alive.
    // The transport must outlive the server's serving.
    void mount(httplib::Server& http);

    // Ends every session and stream and the keep-alive thread; later requests
    // get 503. Safe twice and from two threads at once.
    void close();
    bool isClosed() const { return closed_.load(); }

    std::size_t sessionCount() const;
    std::size_t openStreamCount() const { return openStreams_.load(); }

    // localhost, 127.0.0.0/8 or ::1 (bracketed or not), in any case.
    static bool isLoopbackHost(std::string_view host);

private:
    struct Outbox;
    struct Entry;
    struct PingTask;
    using EntryPtr = std::shared_ptr<Entry>;

    void handlePost(const httplib::Request& request, httplib::Response& response);
    void handleGet(const httplib::Request& request, httplib::Response& response);
    void handleDelete(const httplib::Request& request, httplib::Response& response);

    // The checks every method shares; false when the response is already set.
    bool admit(const httplib::Request& request, httplib::Response& response) const;
    bool originAllowed(const std::string& origin) const;
    // The session the request names, marked busy; or null with the response set.
    EntryPtr requireSession(const httplib::Request& request, httplib::Response& response) const;

    void initializeSession(httplib::Response& response, const Json& message, bool asJson);
    EntryPtr newEntry();
    bool registerEntry(const EntryPtr& entry);
    void endSession(const EntryPtr& entry);

    void keepAliveLoop();
    void sendPings(const std::vector<EntryPtr>& entries);
    void reapPings(bool all);
    void endIdleSessions();
    std::vector<EntryPtr> snapshot() const;

    McpServer& server_;
    const Options options_;

    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> openStreams_{0};
    std::atomic<std::uint64_t> nextStreamId_{1};

    mutable std::mutex sessionsMutex_; // guards sessions_; never held while calling out
    std::unordered_map<std::string, EntryPtr> sessions_;

    std::mutex closeMutex_; // close() is one step; a second caller waits for the first
    std::mutex schedulerMutex_;
    std::condition_variable schedulerWake_;
    bool schedulerStop_ = false; // guarded by schedulerMutex_
    std::thread scheduler_;
    std::list<PingTask> pings_; // scheduler thread, then close()
};

} // namespace mcp::protocol
