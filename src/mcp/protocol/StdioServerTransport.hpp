#pragma once
// The stdio transport: newline-delimited JSON-RPC messages over two file
// descriptors, one session.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/protocol/McpSession.hpp"

namespace mcp::protocol {

class McpServer;

// One reading thread owns the input and runs every handler, one message at a
// time in arrival order; so a handler must not wait for a client response
// (McpSession::request), which that same thread would have to read. Writes
// come from any thread, a whole line at a time. End of input stops the reader
// and closes the session; nothing else happens (the process goes on).
class StdioServerTransport {
public:
    static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20; // longer lines are refused

    StdioServerTransport(McpServer& server, int inFd, int outFd); // does not own the fds
    StdioServerTransport(const StdioServerTransport&) = delete;
    StdioServerTransport& operator=(const StdioServerTransport&) = delete;
    ~StdioServerTransport(); // close(); never from a handler

    void start(); // starts the reading thread; twice: std::logic_error; after close(): nothing
    // Stops the reader and joins it. Safe twice, from two threads at once, and
    // from a handler on the reading thread (which then ends on its own, unjoined).
    void close();
    bool isClosed() const { return closed_.load(); }
    McpSession& session() { return session_; }

private:
    void readLoop();
    void readLines();
    void consume(const char* data, std::size_t size);
    void finishInput();
    void handleLine(std::string& line);
    void answerTooLong();
    void writeLine(const std::string& text);
    bool waitWritable();

    McpServer& server_;
    const int inFd_;
    const int outFd_;
    int wakeFd_ = -1; // eventfd, readable once close() was called

    std::atomic<bool> closed_{false};
    std::atomic<std::thread::id> readerId_{};
    std::mutex lifecycleMutex_; // start() and join; never taken by the reading thread
    std::thread reader_;

    // Reading thread only.
    std::string lineBuffer_;
    bool discardingLine_ = false; // inside a line longer than kMaxLineBytes

    std::mutex writeMutex_; // one whole line at a time; guards outputBroken_
    bool outputBroken_ = false;

    McpSession session_; // last: its sender writes through the members above
};

} // namespace mcp::protocol
