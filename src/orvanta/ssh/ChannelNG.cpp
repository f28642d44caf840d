/*
 * Carries one channel from its opening through data, requests and window upkeep to its close.
 * Arriving data is checked against the local window in acceptArrival and then cached; when reads
 * have drained enough, inputConsumed posts a window adjustment. Sends go through sender_, which
 * the peer's adjustments and a close wake. State changes happen under mutex_, while the connection
 * references, the listener and request lists, the caches and the windows have locks of their own.
 * However a close begins, runCloseCompletion finishes it once: it tells the listeners, settles the
 * id and completes the close future.
 */
#include "orvanta/ssh/ChannelNG.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/ChannelEventListener.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/ChannelMessages.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"
#include "orvanta/ssh/ConnectionWire.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/SshTransport.hpp"

#include <algorithm>
#include <utility>

namespace orvanta::ssh {

using common::logger::Log;
using common::ssh::SshException;
using common::util::EOFException;
using common::util::IllegalStateException;
using common::util::IOException;

namespace {

// Lower bound for the packet size in the peer's open confirmation; 4095 is refused, 4096 is
// accepted.
constexpr int64_t MINIMUM_REMOTE_PACKET = 4096;
constexpr const char* SELECTOR_THREAD_REFUSAL =
    "You appear to be calling sendChannelData on a selector thread. Use TransportProtocol.addOutgoingTask to place "
    "on the outgoing message queue.";

std::string boolText(bool value) { return value ? "true" : "false"; }

} // namespace

// ---- Construction ------------------------------------------------------------

ChannelNG::ChannelNG(std::string channelType, int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                     UnsignedInteger32 maximumWindowSpace, UnsignedInteger32 minimumWindowSpace)
    : ChannelNG(std::move(channelType), maximumPacketSize, initialWindowSize, maximumWindowSpace, minimumWindowSpace,
                nullptr, false) {}

// An auto-consuming channel gets no cache: its data is dropped on arrival and getInputStream
// refuses. A close future passed in is used in place of a new one, so the caller can wait on its
// own.
ChannelNG::ChannelNG(std::string channelType, int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                     UnsignedInteger32 maximumWindowSpace, UnsignedInteger32 minimumWindowSpace,
                     std::shared_ptr<common::ssh::ChannelRequestFuture> closeFuture, bool autoConsume)
    : channelType_(std::move(channelType)),
      autoConsume_(autoConsume),
      localWindow_(initialWindowSize, maximumWindowSpace, minimumWindowSpace, maximumPacketSize),
      openFuture_(std::make_shared<common::ssh::ChannelRequestFuture>()),
      closeFuture_(closeFuture ? std::move(closeFuture) : std::make_shared<common::ssh::ChannelRequestFuture>()) {
    // The virtual call reaches the base here; channel types that keep a cache
    // of another kind replace it from their own constructor.
    if (!autoConsume_) cache_ = createCache(static_cast<std::size_t>(maximumWindowSpace.longValue()));
}

ChannelNG::~ChannelNG() = default;

std::shared_ptr<CachingDataWindow> ChannelNG::createCache(std::size_t capacity) {
    return std::make_shared<CachingDataWindow>(capacity);
}

// ---- Accessors -----------------------------------------------------------------

void ChannelNG::remakeCache() {
    // For derived constructors, whose createCache the base constructor cannot reach. It must run
    // before bind attaches the cache and before an input stream takes it, as both would keep the
    // old one. The capacity follows the current maximum window, so the cache can hold all that the
    // window lets in.
    if (!autoConsume_) cache_ = createCache(static_cast<std::size_t>(localWindow_.getMaximumWindowSpace().longValue()));
}

std::shared_ptr<ChannelDataWindow> ChannelNG::getRemoteWindow() const {
    // The lock covers just the copy of the pointer; the caller's copy keeps the window alive
    // afterwards.
    std::scoped_lock lock(refsMutex_);
    return remoteWindow_;
}

int32_t ChannelNG::getRemotePacket() const {
    const auto window = getRemoteWindow();
    // 0 until the opening has set the remote window.
    return window ? window->getMaximumPacketSize() : 0;
}

std::shared_ptr<CachingDataWindow> ChannelNG::getCache() const {
    // A dropped cache is hidden by a flag and cache_ itself stays set, because acceptArrival and
    // wakeWaiters read that pointer without a lock.
    return cacheDropped_.load() ? nullptr : cache_;
}

std::shared_ptr<Connection> ChannelNG::getConnection() const {
    std::scoped_lock lock(refsMutex_);
    return connection_;
}

std::shared_ptr<ConnectionProtocol> ChannelNG::getConnectionProtocol() const {
    std::scoped_lock lock(refsMutex_);
    // Null once the protocol object is gone, so callers have to test the result.
    return protocol_.lock();
}

SshContext& ChannelNG::getContext() const {
    const auto protocol = getConnectionProtocol();
    if (!protocol) throw IllegalStateException("The channel has no connection");
    return protocol->getContext();
}

std::shared_ptr<SshTransport> ChannelNG::getTransport() const {
    const auto protocol = getConnectionProtocol();
    return protocol ? protocol->getTransport() : nullptr;
}

bool ChannelNG::isTransportConnected() const {
    const auto transport = getTransport();
    // No transport at all counts as not connected, as does a closed one.
    return transport && transport->getTransportState() != TransportState::STATE_CLOSED;
}

void ChannelNG::postMessage(std::shared_ptr<common::sshd::SshMessage> message) {
    // Without a transport the message is dropped silently, so code that waits for an effect must
    // not rely on the post alone.
    if (const auto transport = getTransport()) transport->postMessage(std::move(message));
}

// ---- Logging -------------------------------------------------------------------

std::string ChannelNG::remoteWindowText() const {
    const auto window = getRemoteWindow();
    return window ? std::to_string(window->getWindowSpaceSnapshot()) : "<null>";
}

// Reads the window snapshots, because callers such as consumeWindowSpace already hold the local
// window's monitor. It does take refsMutex_ through remoteWindowText, so it must not be called
// with that lock held.
void ChannelNG::logLine(const std::string& action, const std::string& text) const {
    if (!Log::isDebugEnabled()) return;
    Log::debug("{} {} channel={} remote={} localWindow={} remoteWindow={}", action, text, getLocalId(),
               getRemoteId(), localWindow_.getWindowSpaceSnapshot(), remoteWindowText());
}

void ChannelNG::logLine(const std::string& text) const {
    if (!Log::isDebugEnabled()) return;
    Log::debug("{} channel={} remote={} localWindow={} remoteWindow={}", text, getLocalId(), getRemoteId(),
               localWindow_.getWindowSpaceSnapshot(), remoteWindowText());
}

void ChannelNG::log() {
    if (!common::util::ProcessSettings::isTrue("zentrope.channelDebug") || !Log::isInfoEnabled()) return;
    Log::info("Channel id={} type={} localEOF={} remoteEOF={} sentClose={} receivedClose={} completedClose={} "
              "remoteWindow={} localWindow={}",
              getLocalId(), channelType_, boolText(localEOF_), boolText(remoteEOF_), boolText(sentClose_),
              boolText(receivedClose_), boolText(completedClose_), remoteWindowText(),
              localWindow_.getWindowSpaceSnapshot());
}

// ---- Opening -------------------------------------------------------------------

void ChannelNG::bind(const std::shared_ptr<ConnectionProtocol>& protocol, std::shared_ptr<Connection> connection) {
    {
        std::scoped_lock lock(refsMutex_);
        protocol_ = protocol;
        connection_ = std::move(connection);
        // Given to the connection so that its end can settle an open the peer has not answered
        // yet.
        if (connection_) connection_->failOnEnd(openFuture_);
    }
    // The channel owns the cache, so the cache gets a weak reference; a strong one would keep both
    // alive for good. This also requires the channel to be held by a shared_ptr already, which
    // rules out the constructor.
    if (cache_) cache_->attach(weak_from_this());
}

std::optional<std::vector<uint8_t>> ChannelNG::create(int32_t localId) {
    localId_.store(localId);
    auto data = createChannel();
    // Set after createChannel has returned, so an exception from it leaves the flag unset.
    awaitingOpenAnswer_.store(true);
    return data;
}

std::optional<std::vector<uint8_t>> ChannelNG::open(int32_t localId, int32_t remoteId,
                                                    UnsignedInteger32 remoteWindowSize, int32_t remotePacketSize,
                                                    std::optional<std::vector<uint8_t>> requestData) {
    // Both ids and the remote window are in place before openChannel runs, so an override can use
    // them. The state is not changed here; confirmOpen does that.
    localId_.store(localId);
    remoteId_.store(remoteId);
    {
        std::scoped_lock lock(refsMutex_);
        // A minimum of 0 means the remote window never counts as low, since no window is below 0;
        // it grows by the peer's adjustments alone.
        remoteWindow_ = std::make_shared<ChannelDataWindow>(remoteWindowSize, remoteWindowSize, UnsignedInteger32(0),
                                                            remotePacketSize);
    }
    return openChannel(std::move(requestData));
}

std::optional<std::vector<uint8_t>> ChannelNG::openChannel(std::optional<std::vector<uint8_t>>) { return std::nullopt; }

void ChannelNG::processOpenConfirmation(int32_t remoteId, UnsignedInteger32 remoteWindowSize,
                                        int32_t remotePacketSize) {
    const bool packetAcceptable = remotePacketSize >= MINIMUM_REMOTE_PACKET; // 2^31 and above read negative
    bool sendClose = false;
    {
        // The monitor is held over the whole decision, so close cannot slip in between the test of
        // sentClose_ and the change of state.
        std::scoped_lock lock(mutex_);
        remoteId_.store(remoteId);
        if (!packetAcceptable && !sentClose_.load()) {
            Log::debug("Refusing channel {}: Maximum remote packet size must be >= 4096 bytes", getLocalId());
            // Marks our CLOSE as taken care of, so a later close does not post a second one.
            sentClose_.store(true);
            onChannelClosing();
            state_.store(State::CLOSED);
            sender_.wake();
            sendClose = true;
        } else if (sentClose_.load()) {
            // Closed before the peer answered: our CLOSE could not be addressed until now.
            sendClose = true;
        } else {
            auto window = std::make_shared<ChannelDataWindow>(remoteWindowSize, remoteWindowSize,
                                                              UnsignedInteger32(0), remotePacketSize);
            {
                // The window is published before the state turns to OPEN, so whoever sees an open
                // channel also finds its window.
                std::scoped_lock refs(refsMutex_);
                remoteWindow_ = std::move(window);
            }
            state_.store(State::OPEN); // under the monitor, so that no close is undone
        }
    }
    if (!sendClose) {
        // Called outside the monitor, because it runs hooks and listeners.
        confirmOpen();
        return;
    }
    // The opener is told of a failure even though the peer accepted: the channel is of no use on
    // this side.
    fail();
    // The peer has accepted and holds a channel that needs a CLOSE. The false means that sending
    // it does not complete the close by itself.
    if (isTransportConnected()) postMessage(std::make_shared<ChannelClose>(shared_from_this(), false));
}

void ChannelNG::processOpenFailure() {
    // Set first, because runCloseCompletion reads it to return the id without waiting for a CLOSE
    // from the peer.
    openRefused_.store(true);
    fail();
    if (!sentClose_.load()) {
        releaseChannelId();
        return;
    }
    // Closed before the peer refused: no CLOSE will come, so complete now.
    if (completedClose_.load()) releaseChannelId();
    else completeClose();
}

void ChannelNG::confirmOpen() {
    {
        std::scoped_lock lock(mutex_);
        // Changes just an unopened channel: one already open stays so, and one closed in the
        // meantime is not opened again.
        if (state_.load() == State::UNOPENED) state_.store(State::OPEN);
    }
    // Whoever waits for the opening is released before the hook and the listeners run.
    openFuture_->done(true);
    onChannelOpenConfirmation();
    std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> snapshot;
    {
        std::scoped_lock lock(listMutex_);
        // Listeners are called from a copy without the lock, so one of them may add another from
        // inside its callback.
        snapshot = listeners_;
    }
    const auto self = shared_from_this();
    for (const auto& listener : snapshot) {
        try {
            // Each call is guarded by itself, so a listener that throws does not keep the later
            // ones from being told.
            listener->onChannelOpen(self);
        } catch (...) {
            Log::error("Channel listener failed on open", std::current_exception());
        }
    }
}

void ChannelNG::fail() {
    openFuture_->done(false);
    onChannelOpenFailure();
}

void ChannelNG::releaseChannelId() {
    // Several paths lead here, and the exchange lets one of them through; a second release could
    // free an id that another channel has been given meanwhile. The test for a negative id comes
    // first, so a channel without an id does not use up its one release.
    if (getLocalId() < 0 || idReleased_.exchange(true)) return;
    if (const auto protocol = getConnectionProtocol()) protocol->freeChannel(*this);
}

// ---- Incoming messages -----------------------------------------------------------

bool ChannelNG::acceptArrival(std::size_t length, bool count) {
    // Takes the cache monitors and then the window's, so that the cached counts and the window
    // belong to the same moment.
    const auto& cache = cache_;
    std::unique_lock<std::mutex> cacheLock;
    if (cache) cacheLock = std::unique_lock(cache->monitor());
    // The second cache after the first, both before the window.
    const auto second = secondCache();
    std::unique_lock<std::mutex> secondLock;
    if (second) secondLock = std::unique_lock(second->monitor());
    int64_t allowed = 0;
    {
        std::scoped_lock windowLock(localWindow_.monitor());
        // Bytes still lying in the caches are held against the window. With a window of 1000 and
        // caches of 300 and 100, 600 bytes may arrive and 601 are refused.
        allowed = localWindow_.getWindowSpaceLocked().longValue() -
                  static_cast<int64_t>(cache ? cache->cachedSnapshot() : 0) -
                  static_cast<int64_t>(second ? second->cachedSnapshot() : 0);
        if (static_cast<int64_t>(length) <= allowed) {
            // With count set, the bytes leave the window on arrival, and the adjustment this may
            // call for is decided under the same monitor.
            if (count && length > 0) {
                localWindow_.consumeLocked(static_cast<int64_t>(length));
                evaluateWindowSpaceLocked();
            }
            return true;
        }
    }
    // Released before the protocol is closed, since closing can come back to this channel and
    // wakeWaiters locks the same caches.
    if (secondLock.owns_lock()) secondLock.unlock();
    if (cacheLock.owns_lock()) cacheLock.unlock();
    // The room can be negative, for instance a window of 100 with 300 bytes cached gives -200,
    // which the message shows as 0.
    const std::string text = "Data length of " + std::to_string(length) +
                             " bytes exceeded available window space of " + std::to_string(std::max<int64_t>(allowed, 0)) +
                             " bytes.";
    Log::error("{} channel={}", text, getLocalId());
    // The violation closes the protocol, not this channel alone. The false that follows keeps the
    // caller from storing the bytes.
    if (const auto protocol = getConnectionProtocol()) protocol->close(reasons::PROTOCOL_ERROR, text);
    return false;
}

void ChannelNG::processChannelData(std::span<const uint8_t> data) {
    if (Log::isDebugEnabled()) logLine("Received", "SSH_MSG_CHANNEL_DATA len=" + std::to_string(data.size()));
    // The false leaves the window untouched here; acceptArrival allows for such bytes through the
    // cached count.
    if (!acceptArrival(data.size(), false)) return;
    onChannelData(data);
}

void ChannelNG::processExtendedData(std::span<const uint8_t> data, uint32_t type) {
    if (Log::isDebugEnabled())
        logLine("Received", "SSH_MSG_CHANNEL_EXTENDED_DATA len=" + std::to_string(data.size()) +
                                " type=" + std::to_string(type));
    // Whether the bytes are deducted at once depends on the channel type and the data type.
    if (!acceptArrival(data.size(), countsExtendedDataOnArrival(type))) return;
    onExtendedData(data, type);
}

void ChannelNG::onChannelData(std::span<const uint8_t> data) {
    // No cache means there is no reader, so the bytes are dropped.
    const auto cache = autoConsume_ ? nullptr : getCache();
    if (!cache) return;
    try {
        cache->put(data);
    } catch (const EOFException&) {
        Log::error("Attempt to write data to channel cache failed because the cache is closed");
        close(false);
    } catch (const IllegalStateException& e) {
        // The bytes could not all be placed: the stream would have a hole, so it ends here.
        Log::error("{} channel={}", e.what(), getLocalId());
        // Closed before the channel, so that later data cannot be stored behind the gap.
        cache->close();
        close(false);
    }
}

void ChannelNG::onExtendedData(std::span<const uint8_t>, uint32_t) {
    // Without a cache no read will follow to trigger an adjustment, so the window is checked now.
    if (!getCache()) evaluateWindowSpace();
}

void ChannelNG::processChannelEOF() {
    // Set before the wake below, so a reader that wakes finds the end already recorded.
    remoteEOF_.store(true);
    onRemoteEOF();
    // A reader waiting for bytes learns of the end now rather than at its next tick.
    if (const auto cache = getCache()) {
        // Notifying under the monitor reaches a reader that has just found the cache empty and is
        // about to wait.
        std::scoped_lock lock(cache->monitor());
        cache->notifyAll();
    }
}

void ChannelNG::processChannelClose() {
    // Recorded before the hook, as close and runCloseCompletion read it to decide whether the peer
    // is done.
    receivedClose_.store(true);
    onRemoteClose();
    // A close that completed before the peer's answer kept the id until now.
    if (completedClose_.load()) releaseChannelId();
}

void ChannelNG::adjustWindow(uint32_t count) {
    const auto window = getRemoteWindow();
    if (!window) {
        Log::debug("Dropping SSH_MSG_CHANNEL_WINDOW_ADJUST before the open of channel {} completed", getLocalId());
        return;
    }
    try {
        // A window of 4294967000 takes 295 more bytes; 296 would make 4294967296 and is reported
        // as a protocol violation.
        window->adjust(UnsignedInteger32(count));
    } catch (const common::util::NumberFormatException&) {
        throw SshException("Window adjustment of " + std::to_string(count) + " bytes on channel " +
                               std::to_string(getLocalId()) + " exceeds 4294967295 bytes",
                           SshException::PROTOCOL_VIOLATION);
    }
    // Called after the window has grown, so the sender finds the new space when it looks.
    sender_.windowAdjusted();
}

void ChannelNG::onChannelRequest(const std::string& type, bool wantReply, std::optional<std::vector<uint8_t>>) {
    Log::debug("Channel {} does not handle request {}", getLocalId(), type);
    // A request that wants a reply must get one even when it is not understood, or the peer would
    // go on waiting and match later replies wrongly.
    if (wantReply) sendRequestResponse(false);
}

void ChannelNG::processChannelRequestResponse(bool success) {
    std::shared_ptr<common::ssh::ChannelRequestFuture> future;
    {
        std::scoped_lock lock(listMutex_);
        // Replies carry no request name, so a reply belongs to the request at the front of the
        // queue.
        if (!pendingRequests_.empty()) {
            future = std::move(pendingRequests_.front());
            pendingRequests_.pop_front();
        }
    }
    const char* name = success ? "SSH_MSG_CHANNEL_SUCCESS" : "SSH_MSG_CHANNEL_FAILURE";
    if (!future) {
        Log::debug("Dropping {} for channel {}: no request waits for a reply", name, getLocalId());
        return;
    }
    logLine("Received", name);
    // Completed with the list unlocked, so whoever reacts to the result may send the next request.
    future->done(success);
}

// ---- Requests and EOF -------------------------------------------------------------

void ChannelNG::sendChannelRequest(const std::string& type, bool wantReply, std::optional<std::vector<uint8_t>> data,
                                   std::shared_ptr<common::ssh::ChannelRequestFuture> future) {
    if (wantReply && future) {
        {
            std::scoped_lock lock(listMutex_);
            // Queued before the message is posted, so even a quick reply finds its future.
            pendingRequests_.push_back(future);
        }
        if (const auto connection = getConnection()) connection->failOnEnd(future);
    }
    // The message gets the future when no reply is wanted, and then completes it on being sent;
    // otherwise the queue holds it until the peer answers.
    postMessage(std::make_shared<ChannelRequest>(shared_from_this(), type, wantReply, std::move(data),
                                                 wantReply ? nullptr : std::move(future)));
}

void ChannelNG::sendRequestResponse(bool success) {
    if (success) postMessage(std::make_shared<RequestSuccess>(shared_from_this()));
    else postMessage(std::make_shared<RequestFailure>(shared_from_this()));
}

void ChannelNG::sendEOF() {
    // The exchange stands last on purpose: localEOF_ is set just when the channel is open and no
    // CLOSE has been sent. A second call finds it set and posts nothing.
    if (state_.load() != State::OPEN || sentClose_.load() || localEOF_.exchange(true)) return;
    // Wakes whatever waits on the remote window; the space in it stays as it is.
    if (const auto window = getRemoteWindow()) window->close();
    postMessage(std::make_shared<ChannelEOF>(shared_from_this()));
    onLocalEOF();
}

void ChannelNG::addEventListener(std::shared_ptr<common::ssh::ChannelEventListener> listener) {
    if (!listener) return;
    std::scoped_lock lock(listMutex_);
    // The completion of the close takes the whole list, so a listener added after that is not
    // called.
    listeners_.push_back(std::move(listener));
}

// ---- Close -------------------------------------------------------------------------

void ChannelNG::close(bool force) {
    if (Log::isDebugEnabled()) logLine("Checking", "close state force=" + boolText(force) + " channelType=" + channelType_);
    bool mustSend = false;
    {
        std::scoped_lock lock(mutex_);
        const bool allowed = force || canClose();
        // Test and mark happen under one monitor, so of several threads closing at once just one
        // posts the CLOSE. A forced close passes even when canClose says no.
        if (!sentClose_.load() && allowed) {
            sentClose_.store(true);
            onChannelClosing();
            Log::trace("Adding our close message to queue channel={}", getLocalId());
            state_.store(State::CLOSED);
            // Wakes a blocked sender, after the state has changed, so that it finds the channel
            // closed.
            sender_.wake();
            mustSend = true;
        }
    }
    const bool connected = isTransportConnected();
    // A negative remote id means the peer has not confirmed the open. Its number is still unknown
    // then, and processOpenConfirmation sends the CLOSE later.
    if (mustSend && getRemoteId() >= 0 && connected)
        postMessage(std::make_shared<ChannelClose>(shared_from_this(), receivedClose_.load()));
    // An ordinary close on a live connection completes when CLOSE has gone both ways. If the
    // peer's has not arrived yet, this call returns with the close still pending.
    if (connected && !force) {
        if (receivedClose_.load()) {
            Log::trace("We've already received the remote close message channel={}", getLocalId());
            if (sentClose_.load()) {
                Log::trace("We've already sent our close message channel={}", getLocalId());
                completeClose();
            }
        }
        return;
    }
    Log::trace("Requesting to complete the close operation connected={} forceClose={}", boolText(connected),
               boolText(force));
    if (force) {
        try {
            // Guarded, so a hook that throws cannot stop the waiters from being woken or the close
            // from completing.
            onChannelError(std::make_exception_ptr(IOException("Channel has been forced to close")));
        } catch (...) {
            Log::error("Channel error hook failed", std::current_exception());
        }
    }
    wakeWaiters(); // now, not once the completion task has run
    // A forced close, or one without a connection, completes without waiting for the peer.
    completeClose();
}

void ChannelNG::closeQuietly() noexcept {
    try {
        close(false);
    } catch (...) {
        // An exception leaving a noexcept function ends the process, so even the log call has a
        // guard of its own.
        try {
            Log::debug("Closing channel {} failed", std::current_exception(), getLocalId());
        } catch (...) {
            // a lost line changes nothing
        }
    }
}

void ChannelNG::wakeWaiters() {
    // Locks one cache at a time, and skips those the channel type does not have.
    for (const auto& cache : {cache_, secondCache()}) {
        if (!cache) continue;
        std::scoped_lock lock(cache->monitor());
        cache->notifyAll();
    }
    if (isTransportConnected()) return; // a send may still leave: its sender waits on
    // With no transport left, nothing unsent will be written, so its senders are let go.
    sender_.abandonUnsent();
}

std::optional<std::string> ChannelNG::connectionEndText() const {
    if (remoteEOF_.load() || receivedClose_.load()) return std::nullopt; // the peer ended the channel first
    const auto connection = getConnection();
    return connection ? connection->getEndText() : std::nullopt;
}

IOException ChannelNG::closedError(const std::string& text) const {
    // Prefers the reason the connection ended, so the caller reads the cause and not just that the
    // channel is closed.
    if (auto end = connectionEndText()) return IOException(*end);
    return IOException(text);
}

void ChannelNG::completeClose() {
    const auto protocol = getConnectionProtocol();
    const auto connection = getConnection();
    if (!protocol || !connection) {
        // With no protocol or connection there is no task queue to use, so the completion runs on
        // the calling thread.
        runCloseCompletion();
        return;
    }
    // The task holds the channel strongly, so it lives until the completion has run even if its
    // last user lets go.
    auto self = shared_from_this();
    protocol->addTask(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS,
                      std::make_shared<ConnectionTaskWrapper>(connection, [self] { self->runCloseCompletion(); }));
}

void ChannelNG::runCloseCompletion() {
    std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> snapshot;
    std::shared_ptr<ChannelInputStream> stream;
    {
        std::scoped_lock lock(mutex_);
        // Completion can be asked for by close, by the sent notice of our CLOSE and by a refused
        // open; the first to get here does the work and the others return.
        if (completedClose_.exchange(true)) return;
        Log::trace("Completing the close operation channel={}", getLocalId());
        stream = inputStream_;
    }
    {
        std::scoped_lock lock(listMutex_);
        // The swap empties the list, so the channel no longer holds the listeners and each entry
        // is told once.
        snapshot.swap(listeners_);
    }
    const auto self = shared_from_this();
    for (const auto& listener : snapshot) {
        try {
            listener->onChannelClose(self);
        } catch (...) {
            Log::error("Channel listener failed on close", std::current_exception());
        }
    }
    // Closed after the listeners have run and outside the monitor, since it locks the cache. Bytes
    // already cached can still be read.
    if (stream) stream->close();
    onChannelClosed();
    {
        std::scoped_lock lock(mutex_);
    }
    // A last wake for senders, once the channel's own close hook is done.
    sender_.wake();
    // The id goes back first, so that whoever waits for the close can open again at once.
    // A forced close keeps it until the peer has answered.
    if (receivedClose_.load() || openRefused_.load() || !isTransportConnected() || getLocalId() < 0)
        releaseChannelId();
    closeFuture_->done(true);
    free();
}

void ChannelNG::free() {
    if (getConnectionProtocol()) Log::trace("Freeing channel {}", getLocalId());
    {
        std::scoped_lock lock(listMutex_);
        listeners_.clear();
    }
    std::shared_ptr<ChannelInputStream> stream;
    // Bytes that arrived before the close stay readable, with their stream.
    const bool keep = cache_ && cache_->hasRemaining();
    {
        std::scoped_lock lock(mutex_);
        outputStream_.reset();
        // With nothing left to read, stream and cache are let go and getInputStream refuses from
        // then on. With bytes left both stay, so a late reader can still fetch them.
        if (!keep) {
            stream = std::move(inputStream_);
            cacheDropped_.store(true);
        }
    }
    // The stream was moved out under the monitor and is closed outside it, as closing takes the
    // cache's lock.
    if (stream) stream->close();
    if (cache_) cache_->close();
    onChannelFree();
}

// ---- Streams -----------------------------------------------------------------------

std::shared_ptr<ChannelNG::ChannelInputStream> ChannelNG::getInputStream() {
    std::scoped_lock lock(mutex_);
    if (inputStream_) return inputStream_;
    const auto cache = getCache();
    // A closed channel still hands out a stream while bytes are cached; once they are gone the
    // call fails, naming the connection's end where that was the cause.
    if (state_.load() == State::CLOSED && !(cache && cache->hasRemaining()))
        throw IllegalStateException(connectionEndText().value_or("Channel is closed"));
    if (!cache)
        throw IllegalStateException(
            "Channel is configured to auto consume input, therefore, ChannelInputStream is not available");
    // The stream refers to the channel weakly because the channel holds the stream; a strong
    // reference would make a cycle.
    inputStream_ = std::make_shared<ChannelInputStream>(cache, weak_from_this());
    // A stream made after the close is marked closed at once, so its reader gets the cached bytes
    // and then the end instead of a wait.
    if (state_.load() == State::CLOSED) inputStream_->close();
    return inputStream_;
}

std::shared_ptr<ChannelOutputStream> ChannelNG::getOutputStream() {
    std::scoped_lock lock(mutex_);
    // Made on first use and shared by later callers, until free drops it.
    if (!outputStream_) outputStream_ = std::make_shared<ChannelOutputStream>(weak_from_this());
    return outputStream_;
}

// ---- Windows -----------------------------------------------------------------------

void ChannelNG::consumeWindowSpace(int64_t count) {
    std::scoped_lock lock(localWindow_.monitor());
    const auto before = localWindow_.getWindowSpaceLocked();
    // Tested before the deduction, so the caller gets an IOException with both numbers and the
    // window stays as it was. A count equal to the window passes and leaves 0.
    if (count > before.longValue())
        throw IOException("Data length of " + std::to_string(count) + " bytes exceeded available window space of " +
                          before.toString() + " bytes.");
    localWindow_.consumeLocked(count);
    if (Log::isTraceEnabled())
        logLine("Consumed", std::to_string(count) + " bytes local window space before=" + before.toString() +
                                " after=" + localWindow_.getWindowSpaceLocked().toString());
    // Still under the same monitor, so the decision is made on the window just reduced.
    evaluateWindowSpaceLocked();
}

void ChannelNG::evaluateWindowSpace() {
    std::scoped_lock lock(localWindow_.monitor());
    evaluateWindowSpaceLocked();
}

void ChannelNG::evaluateWindowSpaceLocked() {
    if (Log::isTraceEnabled()) {
        std::string text = "Checking window space on channel=" + std::to_string(getLocalId()) + " window=" +
                           localWindow_.getWindowSpaceLocked().toString() +
                           " minimum=" + localWindow_.getMinimumWindowSpace().toString();
        if (cache_) text += " cached=" + std::to_string(cache_->cachedSnapshot());
        Log::trace("{}", text);
    }
    // With a maximum of 1000 and a minimum of 400, a window of 400 posts nothing, while 399 posts
    // 601 and is back at 1000. A channel that is not open sends no adjustment.
    if (localWindow_.isAdjustRequiredLocked() && isOpen()) sendWindowAdjustLocked();
}

bool ChannelNG::checkWindowSpaceLocked() const {
    const int64_t cached = cache_ ? static_cast<int64_t>(cache_->cachedSnapshot()) : 0;
    if (Log::isTraceEnabled())
        Log::trace("Checking window space on channel={} window={} cached={}", getLocalId(),
                   localWindow_.getWindowSpaceLocked().toString(), cached);
    // With a minimum of 400, a window of 250 and 150 cached bytes make 400 and call for an
    // adjustment; with 151 cached the answer is no until more has been read.
    return localWindow_.getWindowSpaceLocked().longValue() + cached <= localWindow_.getMinimumWindowSpace().longValue();
}

void ChannelNG::sendWindowAdjustLocked() { sendWindowAdjustLocked(localWindow_.getAdjustCountLocked()); }

void ChannelNG::sendWindowAdjustLocked(UnsignedInteger32 count) {
    // A window already at or above its maximum gives a count of 0, which would be a message
    // without effect.
    if (count.longValue() == 0) return;
    if (Log::isTraceEnabled()) logLine("Increasing", "window space by " + count.toString() + " bytes");
    // Posted before the window grows, so the message records the old value. The peer may answer at
    // once, but acceptArrival needs the monitor held here and so sees the larger window.
    postMessage(std::make_shared<WindowAdjust>(shared_from_this(), count, localWindow_.getWindowSpaceLocked()));
    localWindow_.adjustLocked(count);
}

// ---- Blocking send -----------------------------------------------------------------

ChannelSender::Limits ChannelNG::sendLimits() const {
    const auto protocol = getConnectionProtocol();
    const int64_t replyMs = protocol ? protocol->getContext().getReplyTimeoutMs() : int64_t{0};
    const int32_t seconds = protocol ? protocol->getContext().getIdleConnectionTimeoutSeconds() : 0;
    // An idle timeout below 1 second falls back to the default. Otherwise 30 seconds become 30000
    // ms, computed in 64 bits because large settings would overflow 32.
    return {replyMs, seconds < 1 ? ChannelSender::DEFAULT_WINDOW_TIMEOUT
                                 : std::chrono::milliseconds(int64_t{seconds} * 1000)};
}

void ChannelNG::sendChannelDataAndBlock(std::span<const uint8_t> data, std::function<void()> callback) {
    sendData(data, 0, std::move(callback));
}

void ChannelNG::sendChannelDataAndBlock(const std::vector<uint8_t>& data, std::size_t offset, std::size_t length,
                                        std::function<void()> callback) {
    // Written without adding offset and length, which could wrap: of 100 bytes at offset 90, a
    // length of 10 passes and 11 is refused.
    if (offset > data.size() || length > data.size() - offset)
        throw common::util::IllegalArgumentException("Send of " + std::to_string(length) + " bytes at " +
                                                     std::to_string(offset) + " beyond a buffer of " +
                                                     std::to_string(data.size()));
    sendData(std::span(data).subspan(offset, length), 0, std::move(callback));
}

void ChannelNG::sendChannelDataAndBlock(common::util::ByteBuffer& buffer, int32_t type,
                                        std::function<void()> callback) {
    const auto bytes = buffer.remainingBytes();
    sendData(bytes, type, std::move(callback));
    // Reached when the send returned normally. If it throws, the buffer keeps its position and the
    // bytes still count as unread.
    buffer.position(buffer.limit());
}

void ChannelNG::sendExtendedData(std::span<const uint8_t> data, int32_t type) { sendData(data, type, {}); }

std::size_t ChannelNG::postChannelData(std::span<const uint8_t> data) { return sender_.post(*this, data); }

std::shared_ptr<ChannelSentNotice> ChannelNG::postChunk(const std::shared_ptr<ChannelSendBytes>& bytes,
                                                        std::size_t offset, std::size_t length, int32_t type,
                                                        bool last) {
    auto chunk = std::make_shared<ChannelData>(shared_from_this(), bytes, offset, length, type);
    std::shared_ptr<ChannelSentNotice> notice;
    // The message is its own notice. Just the last chunk hands it back, so a sender has one thing
    // to wait for; the copy is taken before the pointer is moved away.
    if (last) notice = chunk;
    postMessage(std::move(chunk));
    return notice;
}

void ChannelNG::sendData(std::span<const uint8_t> data, int32_t type, std::function<void()> callback) {
    const auto transport = getTransport();
    // The send below may block for window space and for the write, and a selector thread that
    // waited here would hold up the very I/O it waits for.
    if (transport && transport->isSelectorThread()) throw IllegalStateException(SELECTOR_THREAD_REFUSAL);
    sender_.send(*this, data, type, sendLimits());
    if (data.empty() || !callback) return; // an empty send calls nothing back
    const auto protocol = getConnectionProtocol();
    const auto connection = getConnection();
    // Reached when the send did not throw. The callback runs as a queued task, not inside this
    // call, and is dropped when the connection is gone.
    if (protocol && connection)
        protocol->addTask(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS,
                          std::make_shared<ConnectionTaskWrapper>(connection, std::move(callback)));
}

// ---- Input stream ------------------------------------------------------------------

int64_t ChannelNG::inputReplyTimeoutMs() const {
    const auto protocol = getConnectionProtocol();
    return protocol ? protocol->getContext().getReplyTimeoutMs() : 0;
}

void ChannelNG::inputConsumed() {
    std::scoped_lock lock(localWindow_.monitor());
    // Check and adjustment share one hold of the monitor, so two readers finishing together do not
    // both post for the same shortfall: the second sees the window already raised.
    if (isOpen() && checkWindowSpaceLocked()) sendWindowAdjustLocked();
}

} // namespace orvanta::ssh
