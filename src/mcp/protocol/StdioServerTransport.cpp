#include "mcp/protocol/StdioServerTransport.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "mcp/protocol/McpServer.hpp"

namespace mcp::protocol {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// stderr is the only place for diagnostics: stdout carries the protocol.
void logError(const std::string& what) {
    std::fprintf(stderr, "mcp stdio transport: %s\n", what.c_str());
}

bool isBlank(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A request that waits its turn on the serving thread. A ping is answered at
// once, as are lines that are no request at all (their answer, if any, is an error).
bool waitsItsTurn(const Json& message) {
    if (!message.is_object() || !message.contains("id")) return false;
    const auto method = message.find("method");
    return method != message.end() && method->is_string() && method->get_ref<const std::string&>() != "ping";
}

} // namespace

StdioServerTransport::StdioServerTransport(McpServer& server, int inFd, int outFd,
                                           std::chrono::milliseconds outputStall)
    : server_(server), inFd_(inFd), outFd_(outFd), outputStall_(outputStall),
      session_([this](const Json& message) { writeLine(JsonRpc::serialize(message)); }) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StdioServerTransport::~StdioServerTransport() {
    close();
    // Only when destroyed on one of its own threads.
    if (reader_.joinable()) reader_.detach();
    if (serving_.joinable()) serving_.detach();
    ::close(wakeFd_);
}

void StdioServerTransport::start() {
    std::scoped_lock lock(lifecycleMutex_);
    if (closed_.load()) return;
    if (reader_.joinable()) throw std::logic_error("stdio transport already started");
    serving_ = std::thread([this] { serveLoop(); });
    reader_ = std::thread([this] { readLoop(); });
}

void StdioServerTransport::close() {
    closed_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one); // stays readable: enough
    session_.close();
    {
        std::scoped_lock lock(queueMutex_); // the serving thread sees closed_ before it waits again
    }
    queueChanged_.notify_all();
    const auto self = std::this_thread::get_id();
    // A handler closing its own transport: its call goes on, and joining ourselves would deadlock.
    if (servingId_.load() == self || readerId_.load() == self) return;
    session_.cancelCalls(); // the running call's waits end, so the join below is short
    std::scoped_lock lock(lifecycleMutex_);
    if (reader_.joinable()) reader_.join();
    if (serving_.joinable()) serving_.join();
    {
        std::scoped_lock queueLock(queueMutex_); // also when it never started
        served_ = true;
    }
    done_.notify_all();
}

void StdioServerTransport::readLoop() {
    readerId_.store(std::this_thread::get_id());
    try {
        readLines();
    } catch (const std::exception& e) {
        logError(std::string("reader stopped: ") + e.what());
    } catch (...) {
        logError("reader stopped: unknown error");
    }
    session_.close(); // no response to a request of ours can arrive any more
    endInput();
}

void StdioServerTransport::endInput() {
    {
        std::scoped_lock lock(queueMutex_);
        inputEnded_ = true;
    }
    queueChanged_.notify_all();
}

void StdioServerTransport::serveLoop() {
    servingId_.store(std::this_thread::get_id());
    for (;;) {
        awaitSoon();
        Queued next;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [this] { return closed_.load() || inputEnded_ || !queue_.empty(); });
            // Closed, stalled, or every request read was served.
            if (closed_.load() || outputStalled_.load() || queue_.empty()) break;
            next = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
        }
        serve(next);
    }
    std::deque<Queued> dropped;
    {
        std::scoped_lock lock(queueMutex_);
        dropped.swap(queue_);
    }
    for (Queued& request : dropped) session_.endCall(request.id, request.call);
    {
        std::scoped_lock lock(queueMutex_);
        served_ = true;
    }
    done_.notify_all();
}

void StdioServerTransport::waitUntilDone() {
    std::unique_lock lock(queueMutex_);
    done_.wait(lock, [this] { return served_; });
}

// A client sends its next call as soon as it has read the last answer. Looking
// for it a little while before sleeping spares that call the wake of this
// thread, which is most of a short call's time; yielding, so that the reading
// thread can run on a busy machine.
void StdioServerTransport::awaitSoon() {
    const auto until = std::chrono::steady_clock::now() + kAwaitSoon;
    while (queued_.load(std::memory_order_acquire) == 0 && !closed_.load() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

void StdioServerTransport::serve(Queued& request) {
    std::string text;
    try {
        if (auto response = server_.handleMessage(session_, request.message, request.call))
            text = JsonRpc::serialize(std::move(*response)); // a large answer is not held twice over
    } catch (...) {
        // Every request gets its one answer, even when making it failed
        // (out of memory, say), unless its client gave up on it.
        try {
            if (request.call->settle()) text = JsonRpc::serialize(McpServer::internalError(request.id));
        } catch (const std::exception& e) {
            logError(std::string("message dropped: ") + e.what());
        }
    }
    if (!text.empty()) {
        try {
            writeLine(text);
        } catch (const std::exception& e) {
            logError(std::string("message dropped: ") + e.what());
        }
    }
    session_.endCall(request.id, request.call);
}

void StdioServerTransport::readLines() {
    std::vector<char> chunk(kReadChunk);
    while (!closed_.load()) {
        pollfd fds[2] = {{inFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLNVAL) != 0) throw std::runtime_error("input descriptor is not open");
        if (fds[0].revents == 0) continue;

        const ssize_t got = ::read(inFd_, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) {
            finishInput();
            return;
        }
        consume(chunk.data(), static_cast<std::size_t>(got));
    }
}

void StdioServerTransport::consume(const char* data, std::size_t size) {
    const char* const end = data + size;
    while (data < end && !closed_.load()) {
        const auto* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
        const char* const stop = newline ? newline : end;
        const auto piece = static_cast<std::size_t>(stop - data);
        if (!discardingLine_) {
            if (piece > kMaxLineBytes - lineBuffer_.size()) { // buffer never exceeds the maximum
                discardingLine_ = true;
                std::string().swap(lineBuffer_);
            } else {
                lineBuffer_.append(data, piece);
            }
        }
        if (!newline) return;
        if (discardingLine_) {
            discardingLine_ = false;
            answerTooLong();
        } else {
            handleLine(lineBuffer_);
            lineBuffer_.clear();
        }
        data = newline + 1;
    }
}

void StdioServerTransport::finishInput() {
    // A last line without its newline still counts.
    if (discardingLine_) answerTooLong();
    else if (!lineBuffer_.empty()) handleLine(lineBuffer_);
    std::string().swap(lineBuffer_);
    discardingLine_ = false;
}

void StdioServerTransport::handleLine(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (isBlank(line)) return;
    try {
        std::string refusal;
        auto message = JsonRpc::parse(line, refusal);
        if (!message) {
            writeLine(JsonRpc::serialize(JsonRpc::parseError(refusal)));
        } else if (waitsItsTurn(*message)) {
            Json id = message->at("id");
            auto call = session_.beginCall(id); // from now on a notifications/cancelled finds it
            {
                std::scoped_lock lock(queueMutex_);
                queue_.push_back(Queued{std::move(*message), std::move(id), std::move(call)});
                queued_.store(queue_.size(), std::memory_order_release);
            }
            queueChanged_.notify_one();
        } else if (auto response = server_.handleMessage(session_, *message)) {
            writeLine(JsonRpc::serialize(*response));
        }
    } catch (const std::exception& e) {
        logError(std::string("message dropped: ") + e.what());
    } catch (...) {
        logError("message dropped: unknown error");
    }
}

void StdioServerTransport::answerTooLong() {
    writeLine(JsonRpc::serialize(JsonRpc::error(nullptr, ErrorCode::PARSE_ERROR, "Parse error",
                                                "message longer than " + std::to_string(kMaxLineBytes) + " bytes")));
}

void StdioServerTransport::writeLine(const std::string& text) {
    // The text and its newline in turn, under one lock: no copy of a large answer.
    {
        std::scoped_lock lock(writeMutex_);
        if (writeAll(text.data(), text.size())) writeAll("\n", 1);
        if (!stalledHere_) return;
        stalledHere_ = false;
        outputStalled_.store(true);
    }
    endStalledSession(); // outside the lock: cancelling the running call may write
}

bool StdioServerTransport::writeAll(const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size && !outputBroken_) {
        if (!waitWritable()) return false; // closed while the client was not reading
        // At most PIPE_BUF after POLLOUT, so a stalled reader cannot block close() for good.
        const std::size_t count = std::min<std::size_t>(size - written, PIPE_BUF);
        const ssize_t n = ::write(outFd_, data + written, count);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno != EPIPE) logError(std::string("write: ") + std::strerror(errno));
            outputBroken_ = true; // the client is gone: drop what follows
            session_.close();
        }
    }
    return written == size;
}

bool StdioServerTransport::waitWritable() {
    // Each wait is for the next byte: a slow reader that takes some keeps its session.
    const auto until = std::chrono::steady_clock::now() + outputStall_;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outputBroken_ = true; // what the other writers still have is dropped
            stalledHere_ = true;
            return false;
        }
        pollfd fds[2] = {{outFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true; // let write() report the problem
        }
        if (fds[0].revents != 0) return true; // writable, or an error write() will name
        if (fds[1].revents != 0) return false;
    }
}

void StdioServerTransport::endStalledSession() {
    logError("output took nothing for " + std::to_string(outputStall_.count()) + " ms: ending the session");
    session_.close();
    // The reader stops as at the end of input; the serving thread drops the queue.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    {
        std::scoped_lock lock(queueMutex_); // the serving thread sees the flag before it waits again
    }
    queueChanged_.notify_all();
    session_.cancelCalls(); // the running call's answer could not be delivered
}

} // namespace mcp::protocol
