#pragma once
// The stdio transport: newline-delimited JSON-RPC messages over two file
// descriptors, one session.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/protocol/McpSession.hpp"

namespace mcp::protocol {

class McpServer;

// One reading thread owns the input and never waits for a handler: `ping`,
// notifications (notifications/cancelled among them), the client's responses
// and lines it cannot take as a request are handled there at once. Every other
// request goes to one worker thread, which serves them one at a time in
// arrival order; a cancelled one is dropped unanswered, a running one gets its
// CallCancellation fired and its response dropped. Since the reader stays
// free, a handler may wait for a client response (McpSession::request).
// Writes come from any thread, a whole line at a time. End of input stops the
// reader and closes the session; the requests already read are still served,
// and then the transport is done (waitUntilDone returns): its owner ends the run.
// Output that takes no byte for kOutputStall ends the session as the end of
// input does, except that the queued requests are dropped and the running one
// is cancelled: a client that stopped reading gets nothing more.
class StdioServerTransport {
public:
    static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20; // longer lines are refused
    static constexpr std::chrono::microseconds kAwaitSoon{200}; // how long the serving thread looks before it sleeps
    // The longest the output may take no byte before the session ends (the HTTP send time-out's).
    static constexpr std::chrono::milliseconds kOutputStall{10'000};

    // Does not own the fds; outputStall is kOutputStall but in tests.
    StdioServerTransport(McpServer& server, int inFd, int outFd, std::chrono::milliseconds outputStall = kOutputStall);
    StdioServerTransport(const StdioServerTransport&) = delete;
    StdioServerTransport& operator=(const StdioServerTransport&) = delete;
    ~StdioServerTransport(); // close(); never from a handler

    void start(); // starts the reading and serving threads; twice: std::logic_error; after close(): nothing
    // Stops the reader, cancels the running request, drops the queued ones and
    // joins both threads. Safe twice, from two threads at once, and from a
    // handler (whose own call goes on, and whose thread then ends on its own, unjoined).
    void close();
    bool isClosed() const { return closed_.load(); }
    // The output took no byte for the stall bound: the session ended.
    bool isOutputStalled() const { return outputStalled_.load(); }
    // Blocks until the serving thread has ended: input ended and every request
    // read was served, or close() was called.
    void waitUntilDone();
    McpSession& session() { return session_; }

private:
    struct Queued {
        Json message;
        Json id;
        std::shared_ptr<CallCancellation> call; // begun as it was queued
    };

    void readLoop();
    void serveLoop();
    void awaitSoon();
    void serve(Queued& request);
    void endInput();
    void readLines();
    void consume(const char* data, std::size_t size);
    void finishInput();
    void handleLine(std::string& line);
    void answerTooLong();
    void writeLine(const std::string& text);
    bool writeAll(const char* data, std::size_t size); // under writeMutex_; false when it stopped short
    // Writable within the stall bound; false when closed, or stalled (which ends the session).
    bool waitWritable();
    void endStalledSession(); // once, with no lock held

    McpServer& server_;
    const int inFd_;
    const int outFd_;
    const std::chrono::milliseconds outputStall_;
    int wakeFd_ = -1; // eventfd, readable once close() was called

    std::atomic<bool> closed_{false};
    std::atomic<bool> outputStalled_{false}; // the serving thread drops what is queued and ends
    std::atomic<std::thread::id> readerId_{};
    std::atomic<std::thread::id> servingId_{};
    std::mutex lifecycleMutex_; // start() and join; never taken by the reading or serving thread
    std::thread reader_;
    std::thread serving_;

    std::mutex queueMutex_; // guards the two below
    std::condition_variable queueChanged_; // the serving thread's alone: notify_one wakes it
    std::condition_variable done_;         // served_ set
    std::deque<Queued> queue_;
    std::atomic<std::size_t> queued_{0}; // queue_.size(), read without the lock while the serving thread looks
    bool inputEnded_ = false; // the reader is done: the serving thread ends once the queue is empty
    bool served_ = false;     // the serving thread has ended

    // Reading thread only.
    std::string lineBuffer_;
    bool discardingLine_ = false; // inside a line longer than kMaxLineBytes

    std::mutex writeMutex_; // one whole line at a time; guards the two below
    bool outputBroken_ = false;
    bool stalledHere_ = false; // the wait that found the stall: its writer ends the session

    McpSession session_; // last: its sender writes through the members above
};

} // namespace mcp::protocol
