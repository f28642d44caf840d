#include "mcp/protocol/StreamableHttpServerTransport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <stdexcept>
#include <utility>

#include <httplib.h>
#include <openssl/rand.h>

#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/McpSession.hpp"

namespace mcp::protocol {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSessionIdBytes = 32;
constexpr std::size_t kMaxQueuedEvents = 256;         // on an open stream whose client reads too slowly
constexpr std::size_t kMaxPendingNotifications = 16;  // kept for a stream not open yet
constexpr auto kStreamPoll = std::chrono::seconds(1); // how soon a stream notices a stopping server
constexpr auto kStreamHeartbeat = std::chrono::seconds(2); // a comment line finds a vanished client
constexpr auto kMaxSchedulerTick = std::chrono::seconds(60);

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kProtocolHeader = "MCP-Protocol-Version";
constexpr const char* kJson = "application/json";
constexpr const char* kEventStream = "text/event-stream";
constexpr int kServerError = -32000;  // transport-level refusals, as the SDK answers them
constexpr int kSessionMissing = -32001;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::int64_t now() {
    return Clock::now().time_since_epoch().count();
}

void jsonError(httplib::Response& response, int status, int code, const std::string& message) {
    response.status = status;
    response.set_content(JsonRpc::serialize(JsonRpc::error(nullptr, code, message)), kJson);
}

std::string sseEvent(const Json& message) {
    return "event: message\ndata: " + JsonRpc::serialize(message) + "\n\n";
}

std::string randomSessionId() {
    std::array<unsigned char, kSessionIdBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("No random bytes for a session id");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0x0f]);
    }
    return id;
}

// The endpoint as a regular expression that matches only itself.
std::string literalPattern(const std::string& path) {
    std::string pattern;
    for (char c : path) {
        if (std::string_view("^$\\.*+?()[]{}|").find(c) != std::string_view::npos) pattern.push_back('\\');
        pattern.push_back(c);
    }
    return pattern;
}

struct Accepted {
    bool json = false;
    bool eventStream = false;
};

bool zeroQuality(std::string_view parameters) {
    // "q=0", "q=0.0" ... make a range unacceptable.
    while (!parameters.empty()) {
        const auto semicolon = parameters.find(';');
        const std::string parameter = lower(trim(parameters.substr(0, semicolon)));
        parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
        if (parameter.rfind("q=", 0) == 0)
            return parameter.find_first_not_of("0.", 2) == std::string::npos;
    }
    return false;
}

// What the Accept header lets us answer with; no header accepts anything.
Accepted accepted(const httplib::Request& request) {
    const std::size_t count = request.get_header_value_count("Accept");
    if (count == 0) return {true, true};
    Accepted result;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string header = request.get_header_value("Accept", i);
        std::string_view ranges = header;
        while (true) {
            const auto comma = ranges.find(',');
            const std::string_view range = ranges.substr(0, comma);
            const auto semicolon = range.find(';');
            const std::string type = lower(trim(range.substr(0, semicolon)));
            if (semicolon == std::string_view::npos || !zeroQuality(range.substr(semicolon + 1))) {
                if (type == "*/*" || type == "application/*" || type == kJson) result.json = true;
                if (type == "*/*" || type == "text/*" || type == kEventStream) result.eventStream = true;
            }
            if (comma == std::string_view::npos) break;
            ranges.remove_prefix(comma + 1);
        }
    }
    return result;
}

bool isJsonContentType(const httplib::Request& request) {
    const std::string value = request.get_header_value("Content-Type");
    return lower(trim(std::string_view(value).substr(0, value.find(';')))) == kJson;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view authorityHost(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool isLoopbackOrigin(const std::string& origin) {
    const std::string text = lower(trim(origin));
    const auto separator = text.find("://");
    if (separator == std::string::npos) return false;
    const std::string_view scheme = std::string_view(text).substr(0, separator);
    if (scheme != "http" && scheme != "https") return false;
    std::string_view authority = std::string_view(text).substr(separator + 3);
    authority = authority.substr(0, authority.find('/'));
    return StreamableHttpServerTransport::isLoopbackHost(authorityHost(authority));
}

std::string normalizedOrigin(std::string_view origin) {
    std::string text = lower(trim(origin));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool isInitializeRequest(const Json& message) {
    const auto method = message.find("method");
    const auto id = message.find("id");
    return method != message.end() && method->is_string() && *method == "initialize" && id != message.end() &&
           (id->is_string() || id->is_number_integer());
}

bool isRequest(const Json& message) {
    return message.is_object() && message.contains("method") && message.contains("id");
}

void setReply(httplib::Response& response, const Json& reply, bool asJson) {
    response.status = 200;
    if (asJson) {
        response.set_content(JsonRpc::serialize(reply), kJson);
    } else {
        response.set_content(sseEvent(reply), kEventStream); // an SSE stream that ends with the reply
    }
}

bool protocolVersionAccepted(const httplib::Request& request, httplib::Response& response) {
    if (!request.has_header(kProtocolHeader)) return true; // the client speaks 2025-03-26
    const std::string version = request.get_header_value(kProtocolHeader);
    const auto& supported = McpServer::supportedProtocolVersions();
    if (std::find(supported.begin(), supported.end(), version) != supported.end()) return true;
    std::string list;
    for (const auto& v : supported) list += (list.empty() ? "" : ", ") + v;
    jsonError(response, 400, kServerError,
              "Bad Request: Unsupported protocol version: " + version + " (supported versions: " + list + ")");
    return false;
}

// Workers write to sockets whose peers may be gone: EPIPE, not the process's end.
httplib::TaskQueue* newWorkerPool() {
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous); // inherited by the threads made here
    httplib::TaskQueue* pool = nullptr;
    try {
        pool = new httplib::ThreadPool(StreamableHttpServerTransport::kWorkerThreads);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pool;
}

} // namespace

// The session's way to its client: events wait here for its GET stream.
struct StreamableHttpServerTransport::Outbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::uint64_t stream = 0; // the open GET stream; 0: none
    bool ended = false;
};

struct StreamableHttpServerTransport::Entry {
    std::string id;
    std::shared_ptr<Outbox> outbox;
    std::unique_ptr<McpSession> session;
    std::atomic<int> activity{0}; // requests being served plus an open stream; 0: idle
    std::atomic<std::int64_t> lastUsed{now()};
    std::atomic<bool> pinging{false};

    bool streaming() const {
        std::scoped_lock lock(outbox->mutex);
        return outbox->stream != 0;
    }
};

struct StreamableHttpServerTransport::PingTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

namespace {

// One request's hold on its session: the session is not idle meanwhile.
class Busy {
public:
    template <class E>
    explicit Busy(E& entry) : activity_(entry.activity), lastUsed_(entry.lastUsed) {} // already counted
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
        if (!released_) done();
    }
    void release() { released_ = true; } // handed over to a stream
    void done() {
        lastUsed_.store(now());
        activity_.fetch_sub(1);
    }

private:
    std::atomic<int>& activity_;
    std::atomic<std::int64_t>& lastUsed_;
    bool released_ = false;
};

} // namespace

StreamableHttpServerTransport::StreamableHttpServerTransport(McpServer& server, Options options)
    : server_(server), options_(std::move(options)) {
    scheduler_ = std::thread([this] { keepAliveLoop(); });
}

StreamableHttpServerTransport::~StreamableHttpServerTransport() {
    close();
}

bool StreamableHttpServerTransport::isLoopbackHost(std::string_view host) {
    std::string name = lower(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

void StreamableHttpServerTransport::mount(httplib::Server& http) {
    const std::string pattern = literalPattern(options_.endpoint);
    http.Post(pattern, [this](const httplib::Request& q, httplib::Response& r) { handlePost(q, r); });
    http.Get(pattern, [this](const httplib::Request& q, httplib::Response& r) { handleGet(q, r); });
    http.Delete(pattern, [this](const httplib::Request& q, httplib::Response& r) { handleDelete(q, r); });
    const auto notAllowed = [](const httplib::Request&, httplib::Response& r) {
        jsonError(r, 405, kServerError, "Method not allowed.");
        r.set_header("Allow", "GET, POST, DELETE");
    };
    http.Put(pattern, notAllowed);
    http.Patch(pattern, notAllowed);

    http.new_task_queue = [] { return newWorkerPool(); };
    http.set_payload_max_length(kMaxBodyBytes);
    http.set_keep_alive_max_count(100);
    http.set_keep_alive_timeout(1); // an idle connection holds its worker: not for long
    http.set_tcp_nodelay(true); // small SSE events go out at once
}

std::size_t StreamableHttpServerTransport::sessionCount() const {
    std::scoped_lock lock(sessionsMutex_);
    return sessions_.size();
}

bool StreamableHttpServerTransport::originAllowed(const std::string& origin) const {
    if (isLoopbackOrigin(origin)) return true;
    const std::string wanted = normalizedOrigin(origin);
    return std::any_of(options_.allowedOrigins.begin(), options_.allowedOrigins.end(),
                       [&](const std::string& allowed) { return normalizedOrigin(allowed) == wanted; });
}

bool StreamableHttpServerTransport::admit(const httplib::Request& request, httplib::Response& response) const {
    if (closed_.load()) {
        jsonError(response, 503, kServerError, "Service Unavailable: the server is shutting down");
        return false;
    }
    // A page in a browser may reach a local server: its Origin and Host say so (DNS rebinding).
    if (request.has_header("Origin") && !originAllowed(request.get_header_value("Origin"))) {
        jsonError(response, 403, kServerError, "Forbidden: Origin not allowed");
        return false;
    }
    if (options_.loopbackOnlyHost && request.has_header("Host") &&
        !isLoopbackHost(authorityHost(trim(request.get_header_value("Host"))))) {
        jsonError(response, 403, kServerError, "Forbidden: Host not allowed");
        return false;
    }
    return true;
}

StreamableHttpServerTransport::EntryPtr
StreamableHttpServerTransport::requireSession(const httplib::Request& request, httplib::Response& response) const {
    if (!request.has_header(kSessionHeader)) {
        jsonError(response, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
        return nullptr;
    }
    const std::string id = request.get_header_value(kSessionHeader);
    std::scoped_lock lock(sessionsMutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
        jsonError(response, 404, kSessionMissing, "Session not found");
        return nullptr;
    }
    found->second->activity.fetch_add(1); // under the lock: the idle sweep cannot take it now
    return found->second;
}

void StreamableHttpServerTransport::handlePost(const httplib::Request& request, httplib::Response& response) {
    try {
        if (!admit(request, response)) return;
        const Accepted accepts = accepted(request);
        if (!accepts.json && !accepts.eventStream) {
            jsonError(response, 406, kServerError,
                      "Not Acceptable: Client must accept application/json or text/event-stream");
            return;
        }
        if (!isJsonContentType(request)) {
            jsonError(response, 415, kServerError, "Unsupported Media Type: Content-Type must be application/json");
            return;
        }
        Json message;
        try {
            message = JsonRpc::parse(request.body);
        } catch (const McpError& e) {
            response.status = 400;
            response.set_content(JsonRpc::serialize(JsonRpc::error(nullptr, e.code(), e.what(), e.data())), kJson);
            return;
        }
        if (!message.is_object()) {
            jsonError(response, 400, ErrorCode::INVALID_REQUEST, "Invalid Request: one JSON-RPC message object per POST");
            return;
        }
        if (isInitializeRequest(message)) {
            initializeSession(response, message, accepts.json);
            return;
        }
        const EntryPtr entry = requireSession(request, response);
        if (!entry) return;
        Busy busy(*entry);
        if (!protocolVersionAccepted(request, response)) return;

        const auto reply = server_.handleMessage(*entry->session, message);
        if (!reply) {
            response.status = 202; // a notification or a response: nothing to answer
            return;
        }
        setReply(response, *reply, accepts.json);
    } catch (const std::exception&) {
        jsonError(response, 500, ErrorCode::INTERNAL_ERROR, "Internal error");
    }
}

void StreamableHttpServerTransport::initializeSession(httplib::Response& response, const Json& message,
                                                      bool asJson) {
    const EntryPtr entry = newEntry();
    entry->activity.fetch_add(1);
    Busy busy(*entry);
    const auto reply = server_.handleMessage(*entry->session, message);
    if (!reply || !entry->session->isInitialized()) { // refused: no session comes of it
        endSession(entry);
        if (reply) setReply(response, *reply, asJson);
        return;
    }
    if (!registerEntry(entry)) {
        endSession(entry);
        jsonError(response, 503, kServerError, "Service Unavailable: too many sessions");
        return;
    }
    response.set_header(kSessionHeader, entry->id);
    setReply(response, *reply, asJson);
}

StreamableHttpServerTransport::EntryPtr StreamableHttpServerTransport::newEntry() {
    auto entry = std::make_shared<Entry>();
    entry->id = randomSessionId();
    entry->outbox = std::make_shared<Outbox>();
    entry->session = std::make_unique<McpSession>(
        [outbox = entry->outbox](const Json& message) {
            const bool request = isRequest(message);
            std::string event = sseEvent(message);
            {
                std::scoped_lock lock(outbox->mutex);
                if (outbox->ended) return;
                if (outbox->stream == 0) {
                    // A request would wait out its whole time-out for nothing: fail it now.
                    if (request) throw McpError(ErrorCode::INTERNAL_ERROR, "No SSE stream is open for this session");
                    if (outbox->queue.size() < kMaxPendingNotifications) outbox->queue.push_back(std::move(event));
                    return;
                }
                if (outbox->queue.size() >= kMaxQueuedEvents) {
                    if (request) throw McpError(ErrorCode::INTERNAL_ERROR, "The session's SSE stream is full");
                    return;
                }
                outbox->queue.push_back(std::move(event));
            }
            outbox->changed.notify_all();
        },
        entry->id);
    return entry;
}

bool StreamableHttpServerTransport::registerEntry(const EntryPtr& entry) {
    EntryPtr evicted;
    {
        std::scoped_lock lock(sessionsMutex_);
        if (closed_.load()) return false;
        if (sessions_.size() >= kMaxSessions) {
            // The idle session used longest ago gives way; a busy one never does.
            auto oldest = sessions_.end();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (it->second->activity.load() != 0) continue;
                if (oldest == sessions_.end() || it->second->lastUsed.load() < oldest->second->lastUsed.load())
                    oldest = it;
            }
            if (oldest == sessions_.end()) return false;
            evicted = std::move(oldest->second);
            sessions_.erase(oldest);
        }
        sessions_.emplace(entry->id, entry);
    }
    if (evicted) endSession(evicted);
    return true;
}

void StreamableHttpServerTransport::endSession(const EntryPtr& entry) {
    {
        std::scoped_lock lock(entry->outbox->mutex);
        entry->outbox->ended = true;
        entry->outbox->queue.clear();
    }
    entry->outbox->changed.notify_all();
    entry->session->close(); // fails the requests it still waits for
}

void StreamableHttpServerTransport::handleGet(const httplib::Request& request, httplib::Response& response) {
    try {
        if (!admit(request, response)) return;
        if (request.method == "HEAD") {
            jsonError(response, 405, kServerError, "Method not allowed.");
            return;
        }
        if (!accepted(request).eventStream) {
            jsonError(response, 406, kServerError, "Not Acceptable: Client must accept text/event-stream");
            return;
        }
        const EntryPtr entry = requireSession(request, response);
        if (!entry) return;
        Busy busy(*entry);
        if (!protocolVersionAccepted(request, response)) return;

        if (openStreams_.fetch_add(1) >= kMaxGetStreams) {
            openStreams_.fetch_sub(1);
            // 405 is how a server says "no stream here": the client goes on with POSTs.
            jsonError(response, 405, kServerError, "Method Not Allowed: too many open streams");
            response.set_header("Allow", "POST, DELETE");
            return;
        }
        const std::uint64_t streamId = nextStreamId_.fetch_add(1);
        Outbox& box = *entry->outbox;
        {
            std::scoped_lock lock(box.mutex);
            const char* refusal = box.ended ? "Session not found"
                                  : box.stream != 0 ? "Conflict: Only one SSE stream is allowed per session"
                                                    : nullptr;
            if (refusal) {
                openStreams_.fetch_sub(1);
                jsonError(response, box.ended ? 404 : 409, box.ended ? kSessionMissing : kServerError, refusal);
                return;
            }
            box.stream = streamId;
        }
        box.changed.notify_all();
        busy.release(); // the stream holds the session busy until it ends

        response.status = 200;
        response.set_header("Cache-Control", "no-cache, no-transform");
        response.set_header(kSessionHeader, entry->id);
        response.set_chunked_content_provider(
            kEventStream,
            [entry, streamId, lastWrite = Clock::now()](std::size_t, httplib::DataSink& sink) mutable {
                Outbox& out = *entry->outbox;
                std::deque<std::string> batch;
                bool finished = false;
                {
                    std::unique_lock lock(out.mutex);
                    out.changed.wait_for(lock, kStreamPoll, [&] {
                        return out.ended || out.stream != streamId || !out.queue.empty();
                    });
                    finished = out.ended || out.stream != streamId;
                    if (!finished) batch.swap(out.queue);
                }
                if (finished) {
                    sink.done();
                    return true;
                }
                if (batch.empty()) {
                    if (Clock::now() - lastWrite < kStreamHeartbeat) return true;
                    batch.emplace_back(":\n\n"); // a comment: clients skip it, a gone one fails the write
                }
                for (const std::string& event : batch)
                    if (!sink.write(event.data(), event.size())) return false;
                lastWrite = Clock::now();
                return true;
            },
            [this, entry, streamId](bool) {
                {
                    std::scoped_lock lock(entry->outbox->mutex);
                    if (entry->outbox->stream == streamId) {
                        entry->outbox->stream = 0;
                        entry->outbox->queue.clear(); // what it did not deliver is lost with it
                    }
                }
                entry->lastUsed.store(now());
                entry->activity.fetch_sub(1);
                openStreams_.fetch_sub(1);
            });
    } catch (const std::exception&) {
        jsonError(response, 500, ErrorCode::INTERNAL_ERROR, "Internal error");
    }
}

void StreamableHttpServerTransport::handleDelete(const httplib::Request& request, httplib::Response& response) {
    try {
        if (!admit(request, response)) return;
        const EntryPtr entry = requireSession(request, response);
        if (!entry) return;
        Busy busy(*entry);
        if (!protocolVersionAccepted(request, response)) return;
        {
            std::scoped_lock lock(sessionsMutex_);
            const auto found = sessions_.find(entry->id);
            if (found != sessions_.end() && found->second == entry) sessions_.erase(found);
        }
        endSession(entry);
        response.status = 200;
    } catch (const std::exception&) {
        jsonError(response, 500, ErrorCode::INTERNAL_ERROR, "Internal error");
    }
}

std::vector<StreamableHttpServerTransport::EntryPtr> StreamableHttpServerTransport::snapshot() const {
    std::scoped_lock lock(sessionsMutex_);
    std::vector<EntryPtr> entries;
    entries.reserve(sessions_.size());
    for (const auto& [id, entry] : sessions_) entries.push_back(entry);
    return entries;
}

void StreamableHttpServerTransport::keepAliveLoop() {
    const bool pinging = options_.keepAliveInterval.count() > 0;
    const auto tick = pinging ? std::min<std::chrono::milliseconds>(options_.keepAliveInterval, kMaxSchedulerTick)
                              : std::chrono::milliseconds(kMaxSchedulerTick);
    std::unique_lock lock(schedulerMutex_);
    while (!schedulerWake_.wait_for(lock, tick, [this] { return schedulerStop_; })) {
        lock.unlock();
        try {
            endIdleSessions();
            reapPings(false);
            if (pinging) sendPings(snapshot());
        } catch (...) {
            // The next tick tries again; nothing here may end the thread.
        }
        lock.lock();
    }
}

void StreamableHttpServerTransport::sendPings(const std::vector<EntryPtr>& entries) {
    const auto timeout = server_.requestTimeout();
    for (const EntryPtr& entry : entries) {
        // Only a session with a stream can hear a ping; one ping at a time each.
        if (!entry->streaming() || entry->pinging.exchange(true)) continue;
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([entry, done, timeout] {
                try {
                    entry->session->request("ping", nullptr, timeout);
                } catch (...) {
                    // An unanswered ping changes nothing: the client may just be slow.
                }
                entry->pinging.store(false);
                done->store(true);
            });
            pings_.push_back(PingTask{std::move(thread), std::move(done)});
        } catch (const std::system_error&) {
            entry->pinging.store(false);
        }
    }
}

void StreamableHttpServerTransport::reapPings(bool all) {
    for (auto it = pings_.begin(); it != pings_.end();) {
        if (all || it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = pings_.erase(it);
        } else {
            ++it;
        }
    }
}

void StreamableHttpServerTransport::endIdleSessions() {
    const std::int64_t limit =
        now() - std::chrono::duration_cast<Clock::duration>(options_.sessionIdleTimeout).count();
    std::vector<EntryPtr> idle;
    {
        std::scoped_lock lock(sessionsMutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->activity.load() == 0 && it->second->lastUsed.load() < limit) {
                idle.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const EntryPtr& entry : idle) endSession(entry);
}

void StreamableHttpServerTransport::close() {
    std::scoped_lock closing(closeMutex_);
    if (closed_.exchange(true)) return;
    {
        std::scoped_lock lock(schedulerMutex_);
        schedulerStop_ = true;
    }
    schedulerWake_.notify_all();
    if (scheduler_.joinable()) scheduler_.join();

    std::unordered_map<std::string, EntryPtr> ended;
    {
        std::scoped_lock lock(sessionsMutex_);
        ended.swap(sessions_);
    }
    for (const auto& [id, entry] : ended) endSession(entry); // wakes the streams and the pings
    reapPings(true);
}

} // namespace mcp::protocol
