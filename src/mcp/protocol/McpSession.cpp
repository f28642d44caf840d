/*
 * Keeps the state of one client connection and matches answers and cancellations to the requests
 * they name, in both directions. For requests sent to the client, request() files an entry in
 * pending_ and sleeps until completeRequest(), on another thread, fills it, or until the deadline
 * or close(). For requests from the client, beginCall() and endCall() bracket an entry in calls_,
 * through which cancelCall() and cancelCalls() reach the code serving it. One mutex guards the
 * session's changing state and is released before the sender or a cancellation callback runs,
 * since either may block or come back into the session.
 */
#include "mcp/protocol/McpSession.hpp"

#include <cstdint>
#include <utility>

namespace mcp::protocol {
namespace {

// Per thread, so calls served at once on different threads each see their own; Scope is what sets
// it.
thread_local std::shared_ptr<CallCancellation> tCurrentCall;

// 1 and "1" are different requests; the parser keeps integers exact.
std::string callKey(const Json& requestId) {
    // A string id keeps its quotes in the serialized text, so the two keys differ.
    return JsonRpc::serialize(requestId);
}

// Takes shared pointers copied under the session lock, so a call that endCall() drops meanwhile
// stays alive until its cancel() returns.
void cancelAll(const std::vector<std::shared_ptr<CallCancellation>>& calls) {
    for (const auto& call : calls) call->cancel();
}

std::optional<std::int64_t> requestNumber(const Json& id) {
    // The parser stores every non-negative integer as unsigned.
    if (id.is_number_unsigned()) {
        const auto value = id.get<std::uint64_t>();
        // 9223372036854775808 is one past INT64_MAX and gives nothing, rather than wrapping to a
        // negative number that might be looked up.
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (id.is_number_integer()) return id.get<std::int64_t>();
    return std::nullopt;
}

} // namespace

void CallCancellation::cancel() {
    std::vector<std::pair<std::size_t, std::function<void()>>> toCall;
    {
        std::scoped_lock lock(mutex_);
        // Whichever of cancel() and settle() takes the lock first decides: once settled, the
        // callbacks stay unrun and the answer stands.
        if (cancelled_ || settled_) return;
        cancelled_ = true;
        // Emptying the list under the lock lets the callbacks run without it, so one may call
        // isCancelled() or removeOnCancel() on this object without deadlock.
        toCall.swap(callbacks_);
    }
    for (auto& [id, callback] : toCall) {
        try {
            callback();
        } catch (...) { // one waker's failure stops no other
        }
    }
}

bool CallCancellation::isCancelled() const {
    std::scoped_lock lock(mutex_);
    return cancelled_;
}

bool CallCancellation::settle() {
    std::scoped_lock lock(mutex_);
    // Set even when already cancelled, which does no harm: cancelled_ no longer changes, so a
    // second settle() returns the same value.
    settled_ = true;
    return !cancelled_;
}

std::size_t CallCancellation::onCancel(std::function<void()> callback) {
    std::size_t id = 0;
    {
        std::scoped_lock lock(mutex_);
        id = nextId_++;
        // Tested under the same lock that cancel() takes, so a callback is either in the list
        // cancel() swaps out or run below, never both and never neither.
        if (!cancelled_) {
            callbacks_.emplace_back(id, std::move(callback));
            return id;
        }
    }
    try {
        callback();
    } catch (...) {
    }
    return id;
}

// Once cancel() has taken the list, this finds nothing and does not wait for a callback still
// running; what the callback uses must outlive that run.
void CallCancellation::removeOnCancel(std::size_t id) {
    std::scoped_lock lock(mutex_);
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

std::shared_ptr<CallCancellation> CallCancellation::current() {
    return tCurrentCall;
}

// Scopes on one thread must end in the reverse order of their start, as local variables do, for
// the right call to be restored.
CallCancellation::Scope::Scope(std::shared_ptr<CallCancellation> call) : previous_(std::move(tCurrentCall)) {
    tCurrentCall = std::move(call);
}

CallCancellation::Scope::~Scope() {
    tCurrentCall = std::move(previous_);
}

McpSession::McpSession(Sender sender, std::string id) : sender_(std::move(sender)), id_(std::move(id)) {}

McpSession::~McpSession() {
    close();
}

bool McpSession::isInitialized() const {
    std::scoped_lock lock(mutex_);
    return initialized_;
}

bool McpSession::clientInitializedNotified() const {
    std::scoped_lock lock(mutex_);
    return clientInitialized_;
}

// Returns a copy, as do the getters below: a reference would be read after the lock is gone, while
// another thread may be changing the value.
std::string McpSession::protocolVersion() const {
    std::scoped_lock lock(mutex_);
    return protocolVersion_;
}

Json McpSession::clientInfo() const {
    std::scoped_lock lock(mutex_);
    return clientInfo_;
}

Json McpSession::clientCapabilities() const {
    std::scoped_lock lock(mutex_);
    return clientCapabilities_;
}

std::string McpSession::logLevel() const {
    std::scoped_lock lock(mutex_);
    return logLevel_;
}

void McpSession::notify(const std::string& method, Json params) {
    send(JsonRpc::notification(method, std::move(params)));
}

Json McpSession::request(const std::string& method, Json params, std::chrono::milliseconds timeout) {
    // Taken before sending, so the time the sender blocks counts: with a timeout of 100 ms and 30
    // ms spent in send(), 70 ms are left to wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::int64_t requestId = 0;
    {
        std::scoped_lock lock(mutex_);
        if (closed_) throw McpError(ErrorCode::INTERNAL_ERROR, "Session closed");
        requestId = nextRequestId_++;
        pending_.emplace(requestId, Pending{});
    }
    // Registered before sending: the response may arrive before send() returns.
    try {
        send(JsonRpc::request(requestId, method, std::move(params)));
    } catch (...) {
        std::scoped_lock lock(mutex_);
        pending_.erase(requestId);
        throw;
    }

    std::unique_lock lock(mutex_);
    const auto it = pending_.find(requestId);
    // The predicate is tested before sleeping, so a response that came during send(), or a close()
    // then, ends the wait at once. The iterator stays valid while other requests come and go,
    // because a std::map keeps its other nodes in place.
    responded_.wait_until(lock, deadline, [&] { return it->second.response.has_value() || closed_; });
    std::optional<Json> response = std::move(it->second.response);
    pending_.erase(it);
    lock.unlock();

    // A response that is there wins even if the deadline has passed or the session has closed.
    if (!response) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw McpError(ErrorCode::INTERNAL_ERROR,
                           "Request timed out after " + std::to_string(timeout.count()) + " ms: " + method);
        throw McpError(ErrorCode::INTERNAL_ERROR, "Session closed");
    }
    if (const auto result = response->find("result"); result != response->end()) return *result;

    const Json& error = response->value("error", Json());
    const Json code = error.is_object() ? error.value("code", Json()) : Json();
    const Json message = error.is_object() ? error.value("message", Json()) : Json();
    if (!code.is_number_integer() || !message.is_string())
        throw McpError(ErrorCode::INTERNAL_ERROR, "Malformed error response to " + method);
    throw McpError(code.get<int>(), message.get<std::string>(), error.value("data", Json()));
}

std::int64_t McpSession::requestDetached(const std::string& method, Json params) {
    std::int64_t requestId = 0;
    {
        std::scoped_lock lock(mutex_);
        if (closed_) throw McpError(ErrorCode::INTERNAL_ERROR, "Session closed");
        requestId = nextRequestId_++;
        // No deadline applies here: the entry stays until the response comes or forget() is
        // called.
        pending_.emplace(requestId, Pending{std::nullopt, true});
    }
    try {
        send(JsonRpc::request(requestId, method, std::move(params)));
    } catch (...) {
        forget(requestId);
        throw;
    }
    return requestId;
}

bool McpSession::isPending(std::int64_t requestId) const {
    std::scoped_lock lock(mutex_);
    return pending_.count(requestId) != 0;
}

void McpSession::forget(std::int64_t requestId) {
    std::scoped_lock lock(mutex_);
    pending_.erase(requestId);
}

std::shared_ptr<CallCancellation> McpSession::beginCall(const Json& requestId) {
    auto call = std::make_shared<CallCancellation>();
    bool cancelled = false;
    {
        std::scoped_lock lock(mutex_);
        // Read in the same locked step as the insertion: cancelCalls() either finds this call in
        // calls_ or has already set the flag seen here.
        cancelled = callsCancelled_;
        calls_.emplace(callKey(requestId), call);
    }
    if (cancelled) call->cancel();
    return call;
}

void McpSession::endCall(const Json& requestId, const std::shared_ptr<CallCancellation>& call) {
    std::scoped_lock lock(mutex_);
    const auto [first, last] = calls_.equal_range(callKey(requestId));
    for (auto it = first; it != last; ++it) {
        // Two requests in flight may share an id, so the pointer picks the entry to erase and the
        // other stays cancellable.
        if (it->second == call) {
            calls_.erase(it);
            return;
        }
    }
}

bool McpSession::cancelCall(const Json& requestId) {
    std::vector<std::shared_ptr<CallCancellation>> named;
    {
        std::scoped_lock lock(mutex_);
        const auto [first, last] = calls_.equal_range(callKey(requestId));
        for (auto it = first; it != last; ++it) named.push_back(it->second);
    }
    cancelAll(named); // the wakers run outside the lock
    return !named.empty();
}

void McpSession::cancelCalls() {
    std::vector<std::shared_ptr<CallCancellation>> inFlight;
    {
        std::scoped_lock lock(mutex_);
        callsCancelled_ = true;
        for (const auto& [key, call] : calls_) inFlight.push_back(call);
    }
    cancelAll(inFlight);
}

std::size_t McpSession::callCount() const {
    std::scoped_lock lock(mutex_);
    return calls_.size();
}

void McpSession::close() {
    {
        std::scoped_lock lock(mutex_);
        // Set under the lock so that a waiter cannot miss it between testing its predicate and
        // going to sleep. Calls in calls_ are left alone; cancelCalls() ends those.
        closed_ = true;
    }
    responded_.notify_all();
}

bool McpSession::isClosed() const {
    std::scoped_lock lock(mutex_);
    return closed_;
}

void McpSession::markInitialized(std::string protocolVersion, Json clientInfo, Json clientCapabilities) {
    std::scoped_lock lock(mutex_);
    initialized_ = true;
    protocolVersion_ = std::move(protocolVersion);
    clientInfo_ = std::move(clientInfo);
    clientCapabilities_ = std::move(clientCapabilities);
}

void McpSession::markClientInitialized() {
    std::scoped_lock lock(mutex_);
    clientInitialized_ = true;
}

void McpSession::setLogLevel(std::string level) {
    std::scoped_lock lock(mutex_);
    logLevel_ = std::move(level);
}

bool McpSession::completeRequest(const Json& response) {
    const auto id = response.find("id");
    const auto number = id == response.end() ? std::nullopt : requestNumber(*id); // ours are all integers
    if (!number) return false;
    {
        std::scoped_lock lock(mutex_);
        const auto it = pending_.find(*number);
        // The first response is kept: a repeat finds it already there, or finds the entry gone,
        // and is reported as unmatched.
        if (it == pending_.end() || it->second.response) return false;
        if (it->second.detached) {
            pending_.erase(it);
            return true;
        }
        it->second.response = response;
    }
    // Every waiter shares this condition variable, so waking just one could wake the wrong
    // request; each tests its own entry.
    responded_.notify_all();
    return true;
}

// A close() just after the check does not stop this message. With an empty sender nothing goes out
// and nothing is thrown.
void McpSession::send(const Json& message) {
    // Checked without holding the lock across the call: the sender does blocking I/O.
    if (isClosed() || !sender_) return;
    sender_(message);
}

} // namespace mcp::protocol
