#pragma once
// A plain HTTP/1.1 server for the streamable-HTTP transport, on Boost.Beast.
// A few I/O threads read and write every connection asynchronously and never
// run a handler; each request's handler runs on a worker thread and may block.
// Every limit is enforced while reading, before any filter runs and before a
// body is held: a slow or hostile client costs a buffer, not a thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/protocol/HttpMessage.hpp"

namespace mcp::protocol {

class HttpServer {
public:
    struct Limits {
        std::size_t maxHeadBytes = std::size_t{64} << 10;          // request line and headers: beyond, 431
        std::uint64_t maxBodyBytes = std::uint64_t{64} << 20;       // whatever the framing: beyond, 413
        std::chrono::milliseconds headTimeout{10'000};              // from a head's first byte
        std::chrono::milliseconds idleTimeout{60'000};              // no byte between requests, no progress
        std::chrono::milliseconds sendTimeout{10'000};              // answer bytes the socket took none of: closed
        std::size_t maxConnections = 4096;                          // beyond: accepted and closed at once
        std::size_t ioThreads = 2;
        std::size_t maxWorkers = 256 + 16;                          // made on demand, each at once
        std::chrono::milliseconds streamHeartbeat{15'000};          // a comment on a quiet stream
    };

    // Runs on a worker; may block. The response starts as 200 with no body.
    // The request is the handler's: it may take the body, which can be megabytes.
    using Handler = std::function<void(HttpRequest& request, HttpResponse& response)>;
    // Sees each head before its body is read, on an I/O thread, so it must be quick.
    // False: the response it set is sent and the connection closes unread.
    using Filter = std::function<bool(const HttpRequest& head, HttpResponse& response)>;

    explicit HttpServer(Limits limits);
    HttpServer() : HttpServer(Limits{}) {}
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer(); // stop()

    // Before start(): the handler for every method on exactly this path (no
    // query); other paths get 404.
    void handle(const std::string& path, Handler handler);
    void setFilter(Filter filter);
    // Before start(): fn runs every interval on an I/O thread until stop(); quick, never blocking.
    void every(std::chrono::milliseconds interval, std::function<void()> fn);

    // Listens on host (a name or an address, IPv6 without brackets) and port,
    // 0 for any free one; returns the port. Throws std::system_error.
    int bind(const std::string& host, int port);
    void start(); // the I/O threads run
    // Stops accepting, closes every connection (streams see their end), waits
    // for the running handlers, and ends the threads. Safe twice and from two
    // threads at once; a handler must not call it.
    void stop();
    bool isRunning() const { return running_.load(); }
    // Blocks until stop() has finished.
    void waitUntilStopped();

    std::size_t connectionCount() const;
    // Bytes of answers and stream events handed to connections and not yet
    // all taken by their sockets (each write counts until it ends).
    std::size_t queuedBytes() const;
    std::size_t workerCount() const; // worker threads made so far
    // Worker threads there now: each ends a moment idle after its last task,
    // and fresh ones stand in for the first few.
    std::size_t liveWorkerCount() const;

    // The allocator's free pages go back to the system soon, on a thread of the
    // server's own, at most once a second; the same follows on its own after a
    // request or answer of a megabyte or more, and once idle workers have ended.
    void returnFreeMemory();

    class Connection;
    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::atomic<bool> running_{false};
};

} // namespace mcp::protocol
