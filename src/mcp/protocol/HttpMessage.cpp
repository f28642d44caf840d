/*
 * Looks up and replaces headers by name, and passes a stream's pieces from its senders to its
 * connection. A sender queues a piece under the mutex and then calls the wake-up with the mutex
 * released; the connection collects the queue with take. Once a stream is ending or closed it
 * accepts no further piece.
 */
#include "mcp/protocol/HttpMessage.hpp"

#include <algorithm>
#include <cctype>

namespace mcp::protocol {
namespace {

// The sizes are compared first because std::equal would otherwise read past a shorter b.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

std::size_t HttpRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

std::string HttpRequest::header(std::string_view name, std::size_t index) const {
    // The index goes down only on a matching name: with index 1 the first match lowers it to 0 and
    // the second is returned.
    for (const auto& [key, value] : headers)
        if (sameName(key, name) && index-- == 0) return value;
    return {};
}

HttpStream::HttpStream(std::function<void()> onClosed) : onClosed_(std::move(onClosed)) {}

bool HttpStream::send(std::string data) {
    {
        std::scoped_lock lock(mutex_);
        // A full queue refuses this piece but leaves the stream open, so a later send can succeed
        // after a take.
        if (closed_ || ending_ || queue_.size() >= kMaxQueued) return false;
        queue_.push_back(std::move(data));
    }
    // wakeWriter takes the mutex itself, so calling it inside the block above would deadlock.
    wakeWriter();
    return true;
}

void HttpStream::end() {
    {
        std::scoped_lock lock(mutex_);
        if (closed_ || ending_) return;
        ending_ = true;
    }
    wakeWriter();
}

bool HttpStream::isOpen() const {
    std::scoped_lock lock(mutex_);
    return !closed_ && !ending_;
}

void HttpStream::attach(std::function<void()> wake) {
    {
        std::scoped_lock lock(mutex_);
        wake_ = std::move(wake);
    }
    wakeWriter(); // what was queued before the head went out
}

std::deque<std::string> HttpStream::take(bool& ended) {
    std::scoped_lock lock(mutex_);
    // Read under the same lock as the queue: since send refuses once ending_ is set, true means
    // these pieces are the last.
    ended = ending_;
    return std::exchange(queue_, {});
}

void HttpStream::closed() {
    std::function<void()> onClosed;
    {
        std::scoped_lock lock(mutex_);
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        wake_ = nullptr;
        // Moved out under the lock and run after it, so the callback may use the stream, and a
        // second closed() finds nothing to run.
        onClosed.swap(onClosed_);
    }
    if (onClosed) onClosed();
}

void HttpStream::wakeWriter() {
    std::function<void()> wake;
    {
        std::scoped_lock lock(mutex_);
        // A copy stays callable if closed() clears wake_ meanwhile, so a wake-up may still arrive
        // after closing. Before attach it is empty and the pieces just wait.
        wake = wake_;
    }
    if (wake) wake();
}

void HttpResponse::setHeader(std::string name, std::string value) {
    // Must run before name is moved from. Setting "content-type" also removes "Content-Type", and
    // the new entry goes to the end.
    std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

bool HttpResponse::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return {};
}

void HttpResponse::setContent(std::string content, std::string contentType) {
    body = std::move(content);
    setHeader("Content-Type", std::move(contentType));
}

} // namespace mcp::protocol
