#pragma once
// What the HTTP server hands a handler and takes back: plain values, so the
// transport and its filters never see the HTTP library's types.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcp::protocol {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>; // in order, names as sent

// Header names compare without regard to case; a repeated header keeps every value.
struct HttpRequest {
    std::string method; // as sent, e.g. "POST"
    std::string target; // as sent
    std::string path;   // the target without its query
    HttpHeaders headers;
    std::string body; // empty while a filter looks at the head

    bool hasHeader(std::string_view name) const { return headerCount(name) != 0; }
    std::size_t headerCount(std::string_view name) const;
    // The index-th value of the header; empty when there is none.
    std::string header(std::string_view name, std::size_t index = 0) const;
};

// The sending side of an event stream: a response whose body is written in
// pieces for as long as the stream is open. Any thread may send; the server
// writes on its I/O threads, so nobody waits for the client. Owned jointly by
// the handler's side and the connection.
class HttpStream {
public:
    static constexpr std::size_t kMaxQueued = 256; // pieces not yet written: a client that reads too slowly

    // onClosed runs once, on an I/O thread, when the stream is over for any
    // reason (ended, the client gone, the server stopping, never opened).
    explicit HttpStream(std::function<void()> onClosed);
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Queues a piece; false when the stream is over or too much waits already.
    bool send(std::string data);
    // No more pieces: what is queued goes out, then the response ends.
    void end();
    bool isOpen() const;

    // The connection's side: once the head is out it attaches a wake-up that
    // asks it to write, takes what is queued, and closes the stream when done.
    void attach(std::function<void()> wake);
    std::deque<std::string> take(bool& ended);
    void closed();

private:
    void wakeWriter();

    mutable std::mutex mutex_; // guards everything below; never held while calling out
    std::deque<std::string> queue_;
    std::function<void()> wake_;
    std::function<void()> onClosed_;
    bool ending_ = false;
    bool closed_ = false;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
    std::shared_ptr<HttpStream> stream; // set: the body is this stream, chunked

    // Replaces any header of that name.
    void setHeader(std::string name, std::string value);
    bool hasHeader(std::string_view name) const;
    std::string header(std::string_view name) const;
    void setContent(std::string content, std::string contentType);
};

} // namespace mcp::protocol
