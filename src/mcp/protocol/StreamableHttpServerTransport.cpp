#include "mcp/protocol/StreamableHttpServerTransport.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <openssl/rand.h>

#include "mcp/protocol/HttpMessage.hpp"
#include "mcp/protocol/HttpRequestChecks.hpp"
#include "mcp/protocol/HttpServer.hpp"
#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/McpSession.hpp"

namespace mcp::protocol {
namespace {

constexpr std::size_t kSessionIdBytes = 32;
constexpr std::size_t kMaxPendingNotifications = 16; // kept for a stream not open yet
constexpr auto kMaxTick = std::chrono::milliseconds(60'000);
constexpr std::size_t kEndsPerTrim = 256; // sessions ended between two returns of free memory

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kProtocolHeader = "MCP-Protocol-Version";
constexpr const char* kJson = "application/json";
constexpr const char* kEventStream = "text/event-stream";
constexpr int kServerError = -32000; // transport-level refusals, as the SDK answers them
constexpr int kSessionMissing = -32001;

void jsonError(HttpResponse& response, int status, int code, const std::string& message) {
    response.status = status;
    response.setContent(JsonRpc::serialize(JsonRpc::error(nullptr, code, message)), kJson);
}

constexpr std::string_view kEventHead = "event: message\ndata: ";
constexpr std::string_view kEventEnd = "\n\n";

std::string sseEvent(const Json& message) {
    return JsonRpc::serialize(message, kEventHead, kEventEnd);
}

std::string sseEvent(Json&& message) {
    return JsonRpc::serialize(std::move(message), kEventHead, kEventEnd);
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

bool isInitializeRequest(const Json& message) {
    const auto method = message.find("method");
    const auto id = message.find("id");
    return method != message.end() && method->is_string() && *method == "initialize" && id != message.end() &&
           (id->is_string() || id->is_number_integer());
}

bool isRequest(const Json& message) {
    return message.is_object() && message.contains("method") && message.contains("id");
}

// A request the server serves as a call, one that a cancellation can name.
bool hasCallId(const Json& message) {
    const Json& id = message.at("id");
    return id.is_string() || id.is_number_integer();
}

// The reply is taken apart as it is written: a large answer is not held twice over.
void setReply(HttpResponse& response, Json reply, bool asJson) {
    response.status = 200;
    if (asJson) {
        response.setContent(JsonRpc::serialize(std::move(reply)), kJson);
    } else {
        response.setContent(sseEvent(std::move(reply)), kEventStream); // an SSE stream that ends with the reply
    }
}

bool protocolVersionAccepted(const HttpRequest& request, HttpResponse& response) {
    if (!request.hasHeader(kProtocolHeader)) return true; // the client speaks 2025-03-26
    const std::string version = request.header(kProtocolHeader);
    const auto& supported = McpServer::supportedProtocolVersions();
    if (std::find(supported.begin(), supported.end(), version) != supported.end()) return true;
    std::string list;
    for (const auto& v : supported) list += (list.empty() ? "" : ", ") + v;
    jsonError(response, 400, kServerError,
              "Bad Request: Unsupported protocol version: " + version + " (supported versions: " + list + ")");
    return false;
}

} // namespace

// The session's way to its client: events go to its GET stream, or wait
// here for one (notifications only, a few).
struct StreamableHttpServerTransport::Outbox {
    std::mutex mutex; // guards everything below; held over HttpStream::send, which never calls back
    std::deque<std::string> pending;
    std::shared_ptr<HttpStream> stream;
    std::uint64_t streamId = 0; // the open GET stream; 0: none
    bool ended = false;
};

struct StreamableHttpServerTransport::Entry {
    explicit Entry(std::shared_ptr<std::atomic<std::size_t>> count) : live(std::move(count)) { live->fetch_add(1); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { live->fetch_sub(1); }

    const std::shared_ptr<std::atomic<std::size_t>> live; // the transport's count, which may go first
    std::string id;
    std::shared_ptr<Outbox> outbox;
    std::unique_ptr<McpSession> session;
    std::atomic<int> activity{0}; // requests being served plus an open stream; 0: idle
    std::atomic<std::int64_t> lastUsed{0};
    // The keep-alive ping waiting for its answer; the timer alone touches these.
    std::int64_t pingId = 0;
    std::int64_t pingSent = 0;

    bool streaming() const {
        std::scoped_lock lock(outbox->mutex);
        return outbox->streamId != 0;
    }
    void done(std::int64_t at) {
        lastUsed.store(at);
        activity.fetch_sub(1);
    }
};

// A request's hold on its session: not idle, and never evicted, meanwhile.
class StreamableHttpServerTransport::SessionUse {
public:
    SessionUse() = default;
    SessionUse(EntryPtr entry, const StreamableHttpServerTransport& owner) // already counted
        : entry_(std::move(entry)), owner_(&owner) {}
    SessionUse(SessionUse&& other) noexcept
        : entry_(std::exchange(other.entry_, nullptr)), owner_(other.owner_) {}
    SessionUse& operator=(SessionUse&&) = delete;
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;
    ~SessionUse() {
        if (entry_) entry_->done(owner_->now());
    }

    explicit operator bool() const { return entry_ != nullptr; }
    const EntryPtr& entry() const { return entry_; }
    // A stream takes the hold over and gives it back when it closes.
    void handOver() { entry_ = nullptr; }

private:
    EntryPtr entry_;
    const StreamableHttpServerTransport* owner_ = nullptr;
};

StreamableHttpServerTransport::StreamableHttpServerTransport(McpServer& server, Options options)
    : server_(server), options_(std::move(options)) {
    // The generator builds its lasting state on first use: now, together, rather than
    // among the first sessions' allocations, whose pages it would then keep resident.
    randomSessionId();
}

StreamableHttpServerTransport::~StreamableHttpServerTransport() {
    close();
}

bool StreamableHttpServerTransport::isLoopbackHost(std::string_view host) {
    return HttpRequestChecks::isLoopbackHost(host);
}

std::int64_t StreamableHttpServerTransport::now() const {
    const auto at = options_.now ? options_.now() : std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

void StreamableHttpServerTransport::mount(HttpServer& http) {
    http_ = &http;
    http.handle(options_.endpoint, [this](HttpRequest& q, HttpResponse& r) { serve(q, r); });
    const auto interval = options_.keepAliveInterval.count() > 0 ? std::min(options_.keepAliveInterval, kMaxTick)
                                                                  : kMaxTick;
    http.every(interval, [this] { tick(); });
}

std::size_t StreamableHttpServerTransport::sessionCount() const {
    std::scoped_lock lock(sessionsMutex_);
    return sessions_.size();
}

void StreamableHttpServerTransport::serve(HttpRequest& request, HttpResponse& response) {
    try {
        if (request.method == "POST") return handlePost(request, response);
        if (request.method == "GET" || request.method == "HEAD") return handleGet(request, response);
        if (request.method == "DELETE") return handleDelete(request, response);
        jsonError(response, 405, kServerError, "Method not allowed.");
        response.setHeader("Allow", "GET, POST, DELETE");
    } catch (const std::exception&) {
        response = HttpResponse{};
        jsonError(response, 500, ErrorCode::INTERNAL_ERROR, "Internal error");
    }
}

bool StreamableHttpServerTransport::admit(const HttpRequest& request, HttpResponse& response) const {
    if (closed_.load()) {
        jsonError(response, 503, kServerError, "Service Unavailable: the server is shutting down");
        return false;
    }
    // A page in a browser may reach a local server: its Origin and Host say so (DNS rebinding).
    if (request.hasHeader("Origin") &&
        !HttpRequestChecks::originAllowed(request.header("Origin"), options_.allowedOrigins)) {
        jsonError(response, 403, kServerError, "Forbidden: Origin not allowed");
        return false;
    }
    if (options_.loopbackOnlyHost && request.hasHeader("Host") &&
        !HttpRequestChecks::isLoopbackHostHeader(request.header("Host"))) {
        jsonError(response, 403, kServerError, "Forbidden: Host not allowed");
        return false;
    }
    return true;
}

StreamableHttpServerTransport::SessionUse
StreamableHttpServerTransport::requireSession(const HttpRequest& request, HttpResponse& response) const {
    if (!request.hasHeader(kSessionHeader)) {
        jsonError(response, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
        return {};
    }
    const std::string id = request.header(kSessionHeader);
    std::scoped_lock lock(sessionsMutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
        jsonError(response, 404, kSessionMissing, "Session not found");
        return {};
    }
    found->second->activity.fetch_add(1); // under the lock: the idle sweep cannot take it now
    return SessionUse(found->second, *this);
}

void StreamableHttpServerTransport::handlePost(HttpRequest& request, HttpResponse& response) {
    if (!admit(request, response)) return;
    const HttpRequestChecks::Accepted accepts = HttpRequestChecks::accepted(request);
    if (!accepts.json && !accepts.eventStream) {
        jsonError(response, 406, kServerError, "Not Acceptable: Client must accept application/json or text/event-stream");
        return;
    }
    if (!HttpRequestChecks::isJsonContentType(request)) {
        jsonError(response, 415, kServerError, "Unsupported Media Type: Content-Type must be application/json");
        return;
    }
    std::string refusal;
    const auto parsed = JsonRpc::parse(request.body, refusal);
    std::string().swap(request.body); // the message holds what the call needs: a large body goes before the call runs
    if (!parsed) {
        response.status = 400;
        response.setContent(JsonRpc::serialize(JsonRpc::parseError(refusal)), kJson);
        return;
    }
    const Json& message = *parsed;
    if (!message.is_object()) {
        jsonError(response, 400, ErrorCode::INVALID_REQUEST, "Invalid Request: one JSON-RPC message object per POST");
        return;
    }
    if (isInitializeRequest(message)) {
        initializeSession(response, message, accepts.json);
        return;
    }
    const SessionUse use = requireSession(request, response);
    if (!use) return;
    if (!protocolVersionAccepted(request, response)) return;

    McpSession& session = *use.entry()->session;
    // The call is begun here, not by the server, so that a failure to answer
    // it can still ask whether its client gave up on it.
    struct Registration {
        McpSession& session;
        const Json& id;
        std::shared_ptr<CallCancellation> call;
        ~Registration() {
            if (call) session.endCall(id, call);
        }
    };
    const bool answered = isRequest(message); // not a notification or a response
    const Json& requestId = answered ? message.at("id") : message;
    Registration own{session, requestId, nullptr};
    try {
        if (answered && hasCallId(message)) own.call = session.beginCall(requestId);
        if (auto reply = server_.handleMessage(session, message, own.call))
            return setReply(response, std::move(*reply), accepts.json);
    } catch (...) {
        // Making the answer failed (out of memory, say): the request still gets
        // one, unless it was cancelled, which gets none.
        if (!answered) throw;
        response = HttpResponse{};
        if (!own.call || own.call->settle())
            return setReply(response, McpServer::internalError(requestId), accepts.json);
    }
    if (isRequest(message) && !accepts.json) {
        // A cancelled request: its event stream ends without a response event.
        response.setContent(std::string(), kEventStream);
        return;
    }
    response.status = 202; // a notification, a response, or a cancelled request: nothing to answer
}

void StreamableHttpServerTransport::initializeSession(HttpResponse& response, const Json& message, bool asJson) {
    const EntryPtr entry = newEntry();
    entry->activity.fetch_add(1);
    const SessionUse use(entry, *this);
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
    response.setHeader(kSessionHeader, entry->id);
    setReply(response, *reply, asJson);
}

StreamableHttpServerTransport::EntryPtr StreamableHttpServerTransport::newEntry() {
    auto entry = std::make_shared<Entry>(liveEntries_);
    entry->id = randomSessionId();
    entry->lastUsed.store(now());
    entry->outbox = std::make_shared<Outbox>();
    entry->session = std::make_unique<McpSession>(
        [outbox = entry->outbox](const Json& message) {
            const bool request = isRequest(message);
            std::string event = sseEvent(message);
            std::scoped_lock lock(outbox->mutex);
            if (outbox->ended) return;
            if (!outbox->stream) {
                // A request would wait out its whole time-out for nothing: fail it now.
                if (request) throw McpError(ErrorCode::INTERNAL_ERROR, "No SSE stream is open for this session");
                if (outbox->pending.size() < kMaxPendingNotifications) outbox->pending.push_back(std::move(event));
                return;
            }
            if (!outbox->stream->send(std::move(event)) && request)
                throw McpError(ErrorCode::INTERNAL_ERROR, "The session's SSE stream is full");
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
    std::shared_ptr<HttpStream> stream;
    {
        std::scoped_lock lock(entry->outbox->mutex);
        entry->outbox->ended = true;
        entry->outbox->pending.clear();
        stream = std::move(entry->outbox->stream); // the connection holds it until it is written out
    }
    if (stream) stream->end();
    entry->session->close();       // fails the requests it still waits for
    entry->session->cancelCalls(); // its calls end unanswered, those still to start too
}

void StreamableHttpServerTransport::handleGet(const HttpRequest& request, HttpResponse& response) {
    if (!admit(request, response)) return;
    if (request.method == "HEAD") {
        jsonError(response, 405, kServerError, "Method not allowed.");
        return;
    }
    if (!HttpRequestChecks::accepted(request).eventStream) {
        jsonError(response, 406, kServerError, "Not Acceptable: Client must accept text/event-stream");
        return;
    }
    SessionUse use = requireSession(request, response);
    if (!use) return;
    if (!protocolVersionAccepted(request, response)) return;

    if (openStreams_.fetch_add(1) >= kMaxGetStreams) {
        openStreams_.fetch_sub(1);
        // 405 is how a server says "no stream here": the client goes on with POSTs.
        jsonError(response, 405, kServerError, "Method Not Allowed: too many open streams");
        response.setHeader("Allow", "POST, DELETE");
        return;
    }
    const EntryPtr entry = use.entry();
    const std::uint64_t streamId = nextStreamId_.fetch_add(1);
    auto stream = std::make_shared<HttpStream>([this, entry, streamId] { streamClosed(entry, streamId); });
    Outbox& box = *entry->outbox;
    {
        std::scoped_lock lock(box.mutex);
        const char* refusal = box.ended           ? "Session not found"
                              : box.streamId != 0 ? "Conflict: Only one SSE stream is allowed per session"
                                                  : nullptr;
        if (refusal) {
            openStreams_.fetch_sub(1);
            jsonError(response, box.ended ? 404 : 409, box.ended ? kSessionMissing : kServerError, refusal);
            return;
        }
        box.streamId = streamId;
        box.stream = stream;
        for (std::string& event : box.pending) stream->send(std::move(event));
        box.pending.clear();
    }
    use.handOver(); // the stream holds the session busy until it closes

    response.status = 200;
    response.setHeader("Content-Type", kEventStream);
    response.setHeader("Cache-Control", "no-cache, no-transform");
    response.setHeader(kSessionHeader, entry->id);
    response.stream = std::move(stream);
}

void StreamableHttpServerTransport::streamClosed(const EntryPtr& entry, std::uint64_t streamId) {
    {
        std::scoped_lock lock(entry->outbox->mutex);
        if (entry->outbox->streamId == streamId) {
            entry->outbox->streamId = 0;
            entry->outbox->stream.reset(); // what it did not deliver is lost with it
        }
    }
    entry->done(now());
    openStreams_.fetch_sub(1);
}

void StreamableHttpServerTransport::handleDelete(const HttpRequest& request, HttpResponse& response) {
    if (!admit(request, response)) return;
    const SessionUse use = requireSession(request, response);
    if (!use) return;
    if (!protocolVersionAccepted(request, response)) return;
    std::size_t left = 0;
    {
        std::scoped_lock lock(sessionsMutex_);
        const auto found = sessions_.find(use.entry()->id);
        if (found != sessions_.end() && found->second == use.entry()) sessions_.erase(found);
        left = sessions_.size();
    }
    endSession(use.entry());
    response.status = 200;
    sessionsEnded(1, left);
}

std::vector<StreamableHttpServerTransport::EntryPtr> StreamableHttpServerTransport::snapshot() const {
    std::scoped_lock lock(sessionsMutex_);
    std::vector<EntryPtr> entries;
    entries.reserve(sessions_.size());
    for (const auto& [id, entry] : sessions_) entries.push_back(entry);
    return entries;
}

void StreamableHttpServerTransport::tick() {
    if (closed_.load()) return;
    endIdleSessions();
    if (options_.keepAliveInterval.count() > 0) sendPings();
}

void StreamableHttpServerTransport::sendPings() {
    const std::int64_t timeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(server_.requestTimeout()).count();
    const std::int64_t at = now();
    for (const EntryPtr& entry : snapshot()) {
        // Only a session with a stream can hear a ping; one at a time each, nobody waits for it.
        if (!entry->streaming()) continue;
        McpSession& session = *entry->session;
        if (entry->pingId != 0) {
            if (session.isPending(entry->pingId) && at - entry->pingSent < timeout) continue;
            session.forget(entry->pingId); // unanswered: changes nothing, the client may just be slow
        }
        try {
            entry->pingId = session.requestDetached("ping", nullptr);
            entry->pingSent = at;
        } catch (const std::exception&) {
            entry->pingId = 0; // the stream is full or gone: the next round tries again
        }
    }
}

void StreamableHttpServerTransport::endIdleSessions() {
    const std::int64_t limit =
        now() - std::chrono::duration_cast<std::chrono::nanoseconds>(options_.sessionIdleTimeout).count();
    std::vector<EntryPtr> idle;
    std::size_t left = 0;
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
        left = sessions_.size();
    }
    for (const EntryPtr& entry : idle) endSession(entry);
    const std::size_t ended = idle.size();
    idle.clear();
    if (ended != 0) sessionsEnded(ended, left);
}

// What ended sessions held is free, but the allocator keeps freed pages of
// its arenas mapped, and the sessions were made on many threads: once many
// sessions have gone, or all of them, the server gives the pages back, on a
// thread of its own rather than on this request's way.
void StreamableHttpServerTransport::sessionsEnded(std::size_t count, std::size_t left) {
    const std::size_t ended = endedSinceTrim_.fetch_add(count) + count;
    if (left != 0 && ended < kEndsPerTrim) return;
    if (endedSinceTrim_.exchange(0) == 0) return; // another thread is at it
    if (http_) http_->returnFreeMemory();
}

void StreamableHttpServerTransport::close() {
    std::scoped_lock closing(closeMutex_);
    if (closed_.exchange(true)) return;
    std::unordered_map<std::string, EntryPtr> ended;
    {
        std::scoped_lock lock(sessionsMutex_);
        ended.swap(sessions_);
    }
    for (const auto& [id, entry] : ended) endSession(entry); // ends the streams
}

} // namespace mcp::protocol
