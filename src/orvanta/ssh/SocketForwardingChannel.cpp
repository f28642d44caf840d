/*
 * Moves bytes between a local socket and an SSH channel, with one cache for each direction. Bytes
 * read from the socket enter channelCache_ and leave as channel data in tasks on the outgoing
 * queue. The peer's data goes to the socket from the incoming queue, and what must wait stays in
 * socketCache() for a write event or a deferred flush. Closing needs both directions to have
 * ended: evaluateClosure() records the wish in closePending_, and the steps that drain a cache
 * then ask again. socketMutex_ guards the socket, its selector thread and its key, while the
 * progress flags are atomics.
 */
#include "orvanta/ssh/SocketForwardingChannel.hpp"

#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/logger/Log.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/ExecutorService.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/nio/SelectorThread.hpp"
#include "orvanta/nio/SelectorThreadPool.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/SshContext.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>

namespace orvanta::ssh {

using common::logger::Log;
using common::nio::SelectionKey;
using common::util::ThreadChecks;

namespace {

// glibc keeps in its arenas what a burst of channels freed, for good: after a
// thousand tunnelled connections had each moved 64 KiB at once and closed,
// some 20 MiB stayed. Once closes have paused for a moment (or a few seconds
// at the most), one trim gives it back.
class TrimAfterCloses {
public:
    static void closed(const std::shared_ptr<common::ssh::ExecutorService>& executor) {
#if defined(__GLIBC__)
        const int64_t now = nowMs();
        lastClose_.store(now);
        // One scheduled check stands for all closes until it trims: later closes only move
        // lastClose_, which is why that is stored before this test.
        if (!executor || pending_.exchange(true)) return;
        firstClose_.store(now);
        later(executor);
#else
        (void)executor;
#endif
    }

private:
    // With closes at 0 and 300 ms, the check at 500 finds the last one 200 ms old and waits again,
    // and the check at 1000 trims. If closes never pause, the first check at least 5000 ms after
    // the first close trims anyway.
    static constexpr int64_t QUIET_MS = 500;
    static constexpr int64_t LATEST_MS = 5000;

    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static void later(const std::shared_ptr<common::ssh::ExecutorService>& executor) {
        try {
            // The weak pointer keeps a waiting check from holding its own pool alive. If the pool
            // is gone when the check runs, due() gets null and does not schedule again.
            executor->schedule(std::chrono::milliseconds(QUIET_MS),
                               [weak = std::weak_ptr(executor)] { due(weak.lock()); });
        } catch (...) {
            pending_.store(false); // the pool has stopped: the process is ending
        }
    }
    static void due(const std::shared_ptr<common::ssh::ExecutorService>& executor) {
        const int64_t now = nowMs();
        if (executor && now - lastClose_.load() < QUIET_MS && now - firstClose_.load() < LATEST_MS) {
            later(executor);
            return;
        }
        // Cleared before the trim, so a close that comes during it schedules a check of its own.
        pending_.store(false);
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
    }

    // True from the first close until the check that trims. All three values are shared by every
    // channel in the process.
    static inline std::atomic<bool> pending_{false};
    static inline std::atomic<int64_t> lastClose_{0};
    static inline std::atomic<int64_t> firstClose_{0};
};

} // namespace

// What the base constructor needs, read from the policy once before the object exists. The
// defaults (64 KiB packets, a window between 32 and 320 KiB) serve when there is no connection or
// context.
struct SocketForwardingChannel::Sizes {
    int32_t maximumPacket = 65536;
    UnsignedInteger32 maximumWindow{327680};
    UnsignedInteger32 minimumWindow{32768};
};

// Sends count bytes of the channel's channelCache, in order with its other tasks.
class SocketForwardingChannel::QueueChannelDataTask final : public common::ssh::ConnectionAwareTask {
public:
    // rearm: the task tells the selector itself that channelCache has room;
    // one run inside the socket's read event leaves that to the event's end.
    QueueChannelDataTask(std::shared_ptr<common::ssh::SshConnection> connection,
                         std::weak_ptr<SocketForwardingChannel> channel, int64_t count, bool rearm, bool post = false)
        : ConnectionAwareTask(std::move(connection)), channel_(std::move(channel)), count_(count), rearm_(rearm),
          post_(post) {}

protected:
    void doTask() override {
        // The weak reference lets a channel go while tasks for it are queued; such a task then
        // does nothing.
        if (const auto channel = channel_.lock()) channel->sendCachedData(count_, rearm_, post_);
    }

private:
    const std::weak_ptr<SocketForwardingChannel> channel_;
    // How many bytes one read event put into channelCache_. Each task sends its own read's share,
    // so the counts of the queued tasks add up to what is waiting.
    const int64_t count_;
    const bool rearm_;
    // Sends without waiting for window space. Set only for a run on the selector thread, which
    // must not block.
    const bool post_;
};

// Takes the end of the socket's stream to the outgoing queue, so that the EOF follows the data
// tasks queued before it and cannot overtake their bytes.
class SocketForwardingChannel::SocketEOFTask final : public common::ssh::ConnectionAwareTask {
public:
    SocketEOFTask(std::shared_ptr<common::ssh::SshConnection> connection,
                  std::weak_ptr<SocketForwardingChannel> channel)
        : ConnectionAwareTask(std::move(connection)), channel_(std::move(channel)) {}

protected:
    void doTask() override {
        if (const auto channel = channel_.lock()) channel->sendSocketEOF();
    }

private:
    const std::weak_ptr<SocketForwardingChannel> channel_;
};

SocketForwardingChannel::Sizes SocketForwardingChannel::sizesOf(const std::shared_ptr<Connection>& connection) {
    Sizes sizes;
    if (!connection || !connection->getContext()) return sizes;
    const auto policy = connection->getContext()->getPolicy<common::forwarding::ForwardingPolicy>();
    sizes.maximumPacket = policy->getForwardingMaxPacketSize();
    sizes.maximumWindow = policy->getForwardingMaxWindowSize();
    sizes.minimumWindow = policy->getForwardingMinWindowSize();
    return sizes;
}

SocketForwardingChannel::SocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection)
    : SocketForwardingChannel(std::move(channelType), sizesOf(connection)) {}

// channelCache_ holds at most one maximum window of bytes read from the socket. When it is full,
// wantsRead() stops the reading.
SocketForwardingChannel::SocketForwardingChannel(std::string channelType, const Sizes& sizes)
    : ForwardingChannel(std::move(channelType), sizes.maximumPacket, sizes.maximumWindow, sizes.maximumWindow,
                        sizes.minimumWindow),
      channelCache_(std::make_shared<ForwardingDataWindow>(static_cast<std::size_t>(sizes.maximumWindow.longValue()))) {
    // While the base constructor runs, a virtual call cannot reach this class's createCache(), so
    // the cache is made again here.
    remakeCache(); // socketCache: a ForwardingDataWindow of our own createCache
}

SocketForwardingChannel::~SocketForwardingChannel() {
    std::shared_ptr<common::nio::SocketChannel> socket;
    {
        std::scoped_lock lock(socketMutex_);
        socket = std::move(socketChannel_);
    }
    // Closes a socket that no cleanup has taken yet. An exception must not leave a destructor, so
    // a failed close is ignored.
    if (socket) {
        try {
            socket->close();
        } catch (...) {
        }
    }
}

std::shared_ptr<CachingDataWindow> SocketForwardingChannel::createCache(std::size_t capacity) {
    return std::make_shared<ForwardingDataWindow>(capacity);
}

std::shared_ptr<ForwardingDataWindow> SocketForwardingChannel::socketCache() const {
    // The unchecked cast holds because createCache() makes this type and the constructor has
    // remade the cache with it.
    return std::static_pointer_cast<ForwardingDataWindow>(getCache());
}

std::shared_ptr<common::nio::SocketChannel> SocketForwardingChannel::getSocketChannel() const {
    // The caller gets its own reference, so the socket object outlives a cleanup on another
    // thread. It may still be closed at any moment, and callers have to expect that.
    std::scoped_lock lock(socketMutex_);
    return socketChannel_;
}

void SocketForwardingChannel::setSocketChannel(std::shared_ptr<common::nio::SocketChannel> socket) {
    std::scoped_lock lock(socketMutex_);
    socketChannel_ = std::move(socket);
}

std::shared_ptr<orvanta::nio::SshEngine> SocketForwardingChannel::engine() {
    // The connection's own engine comes first; the default one serves when the protocol is gone or
    // its context has none.
    if (const auto protocol = getConnectionProtocol())
        if (auto engine = protocol->getContext().getEngine()) return engine;
    return orvanta::nio::SshEngine::getDefaultInstance();
}

void SocketForwardingChannel::registerSocket() {
    const auto socket = getSocketChannel();
    if (!socket) throw common::util::IOException("Forwarding socket is closed");
    auto self = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
    const auto engine = this->engine();
    // Opened from a transfer selector thread, the transport's own: the socket
    // joins it, so that the tunnel's events and the transport's never wait
    // for each other's thread.
    if (const auto pool = engine->getTransferPool())
        for (const auto& thread : pool->getThreads())
            if (thread->isSelectorThread() && thread->isRunning() &&
                thread->getThreadLoad() < thread->getMaximumChannels()) {
                engine->registerHandler(std::shared_ptr<orvanta::nio::SocketHandler>(self), socket, thread);
                return;
            }
    // From any other thread, or when this one already has its maximum of channels, no thread is
    // named and the choice is left to the engine.
    engine->registerHandler(std::shared_ptr<orvanta::nio::SocketHandler>(self), socket);
}

// ---- SocketHandler ------------------------------------------------------------

void SocketForwardingChannel::registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>&,
                                                    const std::shared_ptr<SelectionKey>& key,
                                                    const std::shared_ptr<orvanta::nio::SelectorThread>& thread) {
    ZENTROPE_THREAD_CHECK(thread && thread->isSelectorThread(), "runs on the selector thread that registered it");
    Log::trace("Forwarding channel selector thread registration completed");
    {
        // Until the thread is stored, onChannelData() only caches and changeInterestedOps() does
        // nothing. The interest set below makes up for what came in meanwhile, so it must follow
        // this block.
        std::scoped_lock lock(socketMutex_);
        selectorThread_ = thread;
        selectionKey_ = key;
    }
    // Data that arrived while the registration was queued needs write interest now.
    if (key && key->isValid() && (wantsWrite() || !wantsRead()))
        key->interestOps((wantsRead() ? SelectionKey::OP_READ : 0) | (wantsWrite() ? SelectionKey::OP_WRITE : 0));
    onRegistrationComplete();
}

void SocketForwardingChannel::setSelectionKey(const std::shared_ptr<SelectionKey>& key) {
    ThreadChecks::assertOnSelectorThread(); // the one that rebuilt its selector
    std::scoped_lock lock(socketMutex_);
    // Later interest changes and the final cancel start from this field, so it has to follow the
    // key of the rebuilt selector.
    selectionKey_ = key;
}

void SocketForwardingChannel::setThread(const std::shared_ptr<orvanta::nio::SelectorThread>& thread) {
    std::scoped_lock lock(socketMutex_);
    selectorThread_ = thread;
}

std::shared_ptr<orvanta::nio::SelectorThread> SocketForwardingChannel::getSelectorThread() {
    std::scoped_lock lock(socketMutex_);
    return selectorThread_;
}

void SocketForwardingChannel::addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    const auto protocol = getConnectionProtocol();
    // A caller here learns that the task was not taken, whereas queueOutgoing() drops its task
    // silently.
    if (!protocol) throw common::util::IllegalStateException("Forwarding channel has no connection protocol");
    protocol->addTask(socketQueue(), std::move(task));
}

// The socket's events never wait: reads go on as posted channel data when the
// window takes them (else to a worker), writes and window adjustments only
// queue. So an open channel's events run on the selector thread.
bool SocketForwardingChannel::runTaskHereIfIdle(const std::shared_ptr<common::ssh::ConnectionAwareTask>& task) {
    const auto protocol = getConnectionProtocol();
    // A channel that is not open, or is already closing, answers false with the task not run.
    if (!protocol || !isOpen() || isClosing()) return false;
    return protocol->runTaskHereIfIdle(socketQueue(), task);
}

std::shared_ptr<common::ssh::SshConnection> SocketForwardingChannel::getConnection() {
    return ChannelNG::getConnection();
}

// Write interest is left out at first, since a socket with room would report itself writable again
// and again. registrationCompleted() adds it if bytes already wait.
int32_t SocketForwardingChannel::getInitialOps() { return SelectionKey::OP_READ; }

bool SocketForwardingChannel::wantsRead() {
    // A full channelCache_ switches reading off, so a slow peer holds back the local sender
    // through TCP instead of filling memory. sendCachedData() switches it on again once there is
    // room.
    return !socketEOF_.load() && isOpen() && !channelCache_->isFull();
}

bool SocketForwardingChannel::wantsWrite() {
    // Bytes cached for a broken socket can never be written, so asking for write events would only
    // wake the selector for nothing.
    if (socketBroken_.load()) return false;
    const auto cache = socketCache();
    return cache && cache->hasRemaining();
}

void SocketForwardingChannel::closeFromSelector() {
    // Both flags are set before close(), so wantsRead() and wantsWrite() answer false even if
    // close() throws.
    socketEOF_.store(true);
    socketBroken_.store(true);
    try {
        close(true);
    } catch (...) {
        Log::debug("Forwarding channel close after its socket failed", std::current_exception());
    }
}

void SocketForwardingChannel::queueOutgoing(std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    // Without a protocol there is no connection left to send on, so the task is dropped.
    if (const auto protocol = getConnectionProtocol()) protocol->addOutgoingTask(std::move(task));
}

void SocketForwardingChannel::assertOnProtocolQueue([[maybe_unused]] int32_t queue,
                                                    [[maybe_unused]] const ThreadChecks::Place& where) const noexcept {
#if ZENTROPE_THREAD_CHECKS
    if (const auto protocol = getConnectionProtocol()) protocol->assertOnQueue(queue, where);
#endif
}

bool SocketForwardingChannel::processReadEvent() {
    assertOnProtocolQueue(socketQueue());
    Log::trace("Processing FORWARDING READ");
    const auto socket = getSocketChannel();
    // Returns true when the socket is closed or has failed, and false when the event was handled.
    // The end of the stream counts as handled, because bytes for the socket may still have to be
    // written.
    if (!socket || !socket->isOpen() || !isOpen()) {
        Log::trace("Forwarding socket is closed");
        return true;
    }
    if (socketEOF_.load()) return false; // only writes are left
    auto self = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
    try {
        // n is the number of bytes now in channelCache_, negative at the end of the stream. Zero
        // needs no task.
        const int64_t n = channelCache_->read(*socket);
        if (Log::isDebugEnabled()) Log::debug("Processed FORWARDING READ read={}", n);
        if (n >= 1) {
            in_ += n;
            // Sent from here while the outgoing queue is idle and the peer's
            // window takes it all: a hand-off to the queue's worker costs a
            // thread wake-up per read, and a send that may wait stays there.
            // On the selector thread the bytes are posted without waiting.
            const auto window = getRemoteWindow();
            const auto protocol = getConnectionProtocol();
            const auto thread = getSelectorThread();
            // Only on the socket's own selector thread are the bytes posted; on another thread the
            // send may block.
            const bool post = thread && thread->isSelectorThread();
            // With 8192 bytes read and 4096 of window, the task is queued and may wait there; with
            // 32768 of window it runs here if the queue is idle. The queued task gets rearm
            // because it runs apart from this event.
            if (!window || !protocol || window->getWindowSpaceSnapshot() < n ||
                !protocol->runOutgoingTaskHereIfIdle(
                    std::make_shared<QueueChannelDataTask>(ChannelNG::getConnection(), self, n, false, post)))
                queueOutgoing(std::make_shared<QueueChannelDataTask>(ChannelNG::getConnection(), self, n, true));
        } else if (n < 0) {
            // Set before the task is made: evaluateClosure(), which the task calls, counts the
            // socket's side as ended only with this flag.
            socketEOF_.store(true);
            Log::debug("Received EOF from forwarding socket");
            // Like data, sent from here while the outgoing queue is idle: the
            // EOF and the CLOSE after it only post messages.
            auto task = std::make_shared<SocketEOFTask>(ChannelNG::getConnection(), self);
            const auto protocol = getConnectionProtocol();
            // The task is queued only if it did not run here, so the EOF is handled once.
            if (!protocol || !protocol->runOutgoingTaskHereIfIdle(task)) queueOutgoing(std::move(task));
        }
        return false;
    } catch (const std::bad_alloc&) {
        // No storage for what the socket holds: this channel ends, not the process.
        Log::error("No memory to read forwarding socket channel={}", getLocalId());
        closeFromSelector();
        return true;
    } catch (...) {
        Log::trace("processReadEvent() failed to read from socket", std::current_exception());
        // A failed read gives up the write side too. The EOF still goes through the queue, so
        // bytes read before the failure are sent ahead of it.
        socketEOF_.store(true);
        socketBroken_.store(true);
        queueOutgoing(std::make_shared<SocketEOFTask>(ChannelNG::getConnection(), self));
        return true;
    }
}

// Moves count bytes from channelCache_ to the peer in pieces. It runs on the outgoing queue, which
// keeps the bytes in the order they were read. Without post it may block for window space; with
// post it sends what the window takes now and queues a blocking task for the rest.
void SocketForwardingChannel::sendCachedData(int64_t count, bool rearm, bool post) {
    assertOnProtocolQueue(ConnectionProtocol::EXECUTOR_OPERATION_SUPPORT_OUT);
    if (post) ThreadChecks::assertOnSelectorThread();
    try {
        // A piece is at most the peer's packet size and MAXIMUM_CHUNK. If that limit is 32768, a
        // count of 100000 goes out as three pieces of 32768 and one of 1696. The lower bound of 1
        // keeps a reported size of 0 from giving an empty buffer.
        const std::size_t packet = static_cast<std::size_t>(
            std::clamp<int64_t>(getRemotePacket(), 1, static_cast<int64_t>(MAXIMUM_CHUNK)));
        // The task's own, given back when it ends: an idle channel holds none.
        const std::size_t size = std::min(static_cast<std::size_t>(std::max<int64_t>(count, 1)), packet);
        // The buffer starts uninitialised, which is enough because only the k bytes that take()
        // filled are sent.
        const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
        const std::span<uint8_t> sendBuffer(buffer.get(), size);
        while (count >= 1) {
            std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(count), size);
            if (post) {
                // Only what the window takes now leaves the cache: the window
                // grows meanwhile but never shrinks, this queue alone sends.
                const auto window = getRemoteWindow();
                // A negative window space counts as 0, since converting it to size_t would give a
                // huge number.
                wanted = std::min<std::size_t>(
                    wanted, static_cast<std::size_t>(std::max<int64_t>(window ? window->getWindowSpaceSnapshot() : 0, 0)));
                if (wanted == 0) {
                    // The rest goes to a task that may wait for the window. It has rearm set,
                    // because the read event will be over by the time that task makes room in the
                    // cache.
                    queueOutgoing(
                        std::make_shared<QueueChannelDataTask>(ChannelNG::getConnection(),
                                                               std::static_pointer_cast<SocketForwardingChannel>(
                                                                   shared_from_this()),
                                                               count, true));
                    return;
                }
            }
            const std::size_t k = channelCache_->take(sendBuffer.first(wanted));
            // The cache can hold less than count, for example after onChannelClosed() has
            // discarded it.
            if (k == 0) break;
            count -= static_cast<int64_t>(k);
            const std::span<const uint8_t> bytes(sendBuffer.data(), k);
            if (!post) sendChannelDataAndBlock(bytes);
            else if (postChannelData(bytes) != k) throw common::util::IOException("Window space went away");
        }
    } catch (...) {
        Log::error("Channel I/O error", std::current_exception());
        close(true);
        return;
    }
    if (rearm) changeInterestedOps(); // channelCache has room again
    // canClose() may have refused because of the very bytes this task has just sent.
    if (closePending_.load()) evaluateClosure();
}

void SocketForwardingChannel::sendSocketEOF() {
    assertOnProtocolQueue(ConnectionProtocol::EXECUTOR_OPERATION_SUPPORT_OUT);
    Log::debug("The socket has returned EOF");
    // The EOF goes first, because evaluateClosure() counts the socket's side as ended only once
    // the local EOF is out, unless the socket is broken or the peer has sent CLOSE.
    sendEOF();
    evaluateClosure();
}

bool SocketForwardingChannel::processWriteEvent() {
    assertOnProtocolQueue(socketQueue());
    Log::trace("Processing FORWARDING WRITE");
    const auto socket = getSocketChannel();
    if (!socket || !socket->isOpen()) {
        Log::trace("Forwarding socket is closed");
        return true;
    }
    // With the socket broken, the cached bytes have nowhere to go, so no write is tried.
    if (socketBroken_.load()) return true;
    // On false, the failure has already been recorded and the closure evaluated.
    if (!writeSocketCache(*socket, "processWriteEvent()")) return true;
    if (closePending_.load()) evaluateClosure();
    return false;
}

// Writes what the socket takes now, gives window space back to the peer, and shuts the output down
// if the peer's EOF was waiting for these bytes. Used by write events and by the deferred flush;
// caller only names the place in the log. Returns false after a failure, with both socket flags
// set.
bool SocketForwardingChannel::writeSocketCache(common::nio::SocketChannel& socket, const char* caller) {
    try {
        if (const auto cache = socketCache()) {
            const int64_t n = cache->write(socket);
            if (n > 0) {
                out_ += n;
                if (Log::isDebugEnabled()) Log::debug("Processed FORWARDING WRITE written={}", n);
                topUpWindow();
            }
        }
        Log::trace("Completed FORWARDING WRITE");
        shutdownOutputWhenWritten();
        return true;
    } catch (...) {
        socketEOF_.store(true);
        socketBroken_.store(true);
        Log::trace("{} failed to write to socket", std::current_exception(), caller);
        evaluateClosure();
        return false;
    }
}

void SocketForwardingChannel::topUpWindow() {
    // Given back once an eighth is used rather than at the minimum: the peer
    // then keeps most of the window in hand while our adjustment waits for a
    // busy thread. Checked first without the monitors: most writes find nothing due.
    auto& window = getLocalWindow();
    // For a maximum of 327680 the mark is 286720, so an adjustment falls due once more than 40960
    // bytes are used. Exactly 286720 is not yet due.
    const auto due = [&](int64_t space) { return space * 8 < window.getMaximumWindowSpace().longValue() * 7; };
    if (!due(window.getWindowSpaceSnapshot())) return;
    const auto cache = socketCache();
    std::unique_lock<std::mutex> cacheLock;
    // The cache's monitor is taken before the window's. Code that needs both must keep this order,
    // or two threads could each wait for the other.
    if (cache) cacheLock = std::unique_lock(cache->monitor());
    std::scoped_lock lock(window.monitor());
    // Asked again under the monitors, because another thread may have adjusted the window or begun
    // to close the channel since the first look.
    if (!isOpen() || isClosing() || !due(window.getWindowSpaceLocked().longValue())) return;
    // The socket took all the peer sent: the window doubles, up to
    // GROWN_WINDOW, so the peer has fewer adjustments to handle. Never while
    // bytes wait, so a reader slow from the start holds no more than before.
    const int64_t maximum = window.getMaximumWindowSpace().longValue();
    if (cache && cache->cachedSnapshot() == 0 && maximum < GROWN_WINDOW) {
        // A maximum of 327680 becomes 655360, or GROWN_WINDOW if that is smaller.
        const int64_t grown = std::min(maximum * 2, GROWN_WINDOW);
        cache->growCapacityLocked(static_cast<std::size_t>(grown)); // room first: the peer may send at once
        window.raiseMaximumLocked(UnsignedInteger32(grown));
    }
    // Sent whether or not the window has grown, and with the monitors still held, so the space
    // just examined is the space the adjustment is based on.
    sendWindowAdjustLocked();
}

void SocketForwardingChannel::shutdownOutputWhenWritten() {
    // Passes the peer's EOF on to the socket as a half-close; reading from the socket goes on.
    if (!isRemoteEOF() || socketBroken_.load() || outputShutdown_.load()) return;
    const auto cache = socketCache();
    // An earlier shutdown would cut off the bytes that still wait. writeSocketCache() comes back
    // here after each write, so the last one triggers it.
    if (cache && cache->hasRemaining()) return;
    const auto socket = getSocketChannel();
    // The EOF hook and a write may both get this far, and the exchange lets only one of them shut
    // the output down. The flag stays set after a failure, so there is no second try.
    if (!socket || outputShutdown_.exchange(true)) return;
    try {
        socket->shutdownOutput();
        Log::debug("Forwarding socket output shut down after the peer's EOF channel={}", getLocalId());
    } catch (...) {
        Log::trace("Forwarding socket output shutdown failed", std::current_exception());
    }
}

void SocketForwardingChannel::changeInterestedOps() {
    const auto thread = getSelectorThread();
    // Before registration there is nothing to change; registrationCompleted() works out the
    // interest itself.
    if (!thread) return;
    std::weak_ptr<SocketForwardingChannel> weak = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
    // The operation runs on the selector thread and works out the interest there, not when it was
    // requested. Of several queued requests, an older one therefore cannot put back an outdated
    // state.
    thread->addSelectorOperation([weak] {
        const auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<SelectionKey> key;
        {
            std::scoped_lock lock(self->socketMutex_);
            key = self->selectionKey_;
        }
        if (!key) return;
        // A selector rebuild may have replaced the key since it was stored.
        key = SelectionKey::latest(key);
        if (!key->isValid()) return;
        const bool read = self->wantsRead();
        const bool write = self->wantsWrite();
        const int32_t ops = (read ? SelectionKey::OP_READ : 0) | (write ? SelectionKey::OP_WRITE : 0);
        if (Log::isTraceEnabled())
            Log::trace("{} channel={} ops={} has state {}", self->getChannelType(), self->getLocalId(), ops,
                       read && write ? "READ/WRITE" : (write ? "WRITE" : (read ? "READ" : "NONE")));
        key->interestOps(ops);
    });
}

// ---- Closure --------------------------------------------------------------------

bool SocketForwardingChannel::canClose() {
    const auto cache = socketCache();
    // Bytes for the socket hold the close back, unless the socket is broken and can no longer take
    // them.
    if (!socketBroken_.load() && cache && cache->hasRemaining()) {
        Log::trace("Not closing due to socket cache");
        return false;
    }
    // Bytes for the peer hold it back only while they can still be sent, which ends with the
    // peer's CLOSE or this side's EOF.
    if (!isReceivedClose() && channelCache_->hasRemaining() && isOpen() && !isLocalEOF()) {
        Log::trace("Not closing due to channel cache");
        return false;
    }
    return true;
}

void SocketForwardingChannel::evaluateClosure() {
    // Set before the checks, so a task that empties a cache just after canClose() has refused
    // finds the flag and evaluates again.
    closePending_.store(true);
    // Both directions have ended: the socket's (its end of stream sent on as
    // EOF) and the peer's (its EOF written out as the socket's shutdown); a
    // broken socket ends both, and the peer's CLOSE ends everything.
    const bool socketDone = (socketEOF_.load() && (isLocalEOF() || socketBroken_.load())) || isReceivedClose();
    const bool peerDone = peerEnded() || socketBroken_.load();
    // If only the local socket has ended, socketDone is true and peerDone false: the channel stays
    // open half-closed, and the peer can go on sending until its own EOF.
    if (!socketDone || !peerDone) return;
    bool allowed = false;
    {
        // The monitor covers only the question; close() is called after it has been released.
        std::scoped_lock lock(monitor());
        allowed = canClose();
    }
    if (allowed) close(false);
}

void SocketForwardingChannel::shutdownSocket() {
    std::shared_ptr<orvanta::nio::SelectorThread> thread;
    bool haveSocket = false;
    {
        std::scoped_lock lock(socketMutex_);
        thread = selectorThread_;
        haveSocket = socketChannel_ != nullptr;
    }
    // While a selector thread runs, the cancel and the close are handed to it, so they do not cut
    // into an event it is handling for this socket.
    if (thread && thread->isRunning()) {
        Log::trace("Adding Socket close operation to selector");
        std::weak_ptr<SocketForwardingChannel> weak =
            std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
        // If the channel is gone before this runs, its destructor has closed the socket.
        thread->addSelectorOperation([weak] {
            const auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<SelectionKey> key;
            {
                std::scoped_lock lock(self->socketMutex_);
                // Taking the key out of the field makes interest changes queued behind this
                // operation find none and stop.
                key = std::move(self->selectionKey_);
            }
            if (key) key = SelectionKey::latest(key);
            if (key && key->isValid()) {
                Log::trace("Cancelling selection key because its still valid");
                key->cancel();
            }
            self->cleanupSocket();
        });
        Log::trace("Waking up selector");
        // A selector that waits with no events could otherwise leave the operation lying for a
        // long time.
        thread->wakeup();
        return;
    }
    if (haveSocket) {
        // Without a running selector thread no event can be in progress there, so the caller
        // closes the socket itself.
        Log::trace("Socket is not attached to selector so closing now");
        cleanupSocket();
    }
}

void SocketForwardingChannel::cleanupSocket() {
    std::shared_ptr<common::nio::SocketChannel> socket;
    {
        std::scoped_lock lock(socketMutex_);
        // Only the first caller gets the socket; a repeated cleanup finds null and merely sets the
        // flags again.
        socket = std::move(socketChannel_);
    }
    socketEOF_.store(true);
    socketBroken_.store(true);
    if (socket && socket->isOpen()) {
        Log::trace("Closing SocketChannel");
        try {
            socket->close();
        } catch (...) {
            Log::trace("Closing SocketChannel caused Exception", std::current_exception());
        }
        Log::trace("Socket is closed channel={} remote={}", getLocalId(), getRemoteId());
    }
}

// ---- ChannelNG hooks ------------------------------------------------------------

void SocketForwardingChannel::onChannelClosed() {
    // With a running selector thread this only queues the socket's close; the caches are discarded
    // without waiting for it.
    shutdownSocket();
    // What is still cached can go nowhere now; its storage goes back at once,
    // whoever still holds the channel.
    channelCache_->discard();
    if (const auto cache = socketCache()) cache->discard();
    if (const auto protocol = getConnectionProtocol()) {
        try {
            TrimAfterCloses::closed(protocol->getContext().getExecutorService());
        } catch (...) {
            // No pool while the process shuts down: nothing to give back for.
        }
    }
}

std::size_t SocketForwardingChannel::heldBytes() const {
    const auto cache = socketCache();
    return channelCache_->storedBytes() + (cache ? cache->storedBytes() : 0);
}

void SocketForwardingChannel::onChannelData(std::span<const uint8_t> data) {
    // The data takes one of three ways. Without a registered socket it is cached until
    // registration. Inside a read batch it is cached and one flush is deferred, so several
    // messages can share a socket write. Otherwise it is written directly and only the remainder
    // is cached.
    assertOnProtocolQueue(ConnectionProtocol::channelDataIn());
    // While nothing waits, the bytes go to the socket at once, on this queue:
    // a write event would cost two thread hops per message.
    const auto socket = getSocketChannel();
    const auto cache = socketCache();
    if (socket && cache && !socketBroken_.load() && getSelectorThread()) {
        if (orvanta::nio::ReadBatch::isOpen()) {
            ChannelNG::onChannelData(data);
            // However many messages the batch brings for this channel, the flag lets only the
            // first of them defer a flush.
            if (!flushQueued_.exchange(true))
                orvanta::nio::ReadBatch::defer(std::static_pointer_cast<SocketForwardingChannel>(shared_from_this()));
            return;
        }
        try {
            // If the socket takes 6000 of 10000 bytes, the other 4000 are cached below and follow
            // with a write event.
            const std::size_t n = cache->writeThrough(*socket, data);
            if (n > 0) {
                out_ += static_cast<int64_t>(n);
                if (Log::isDebugEnabled()) Log::debug("Processed FORWARDING WRITE written={}", n);
            }
            data = data.subspan(n);
            if (n > 0) topUpWindow();
        } catch (...) {
            socketEOF_.store(true);
            socketBroken_.store(true);
            Log::trace("onChannelData() failed to write to socket", std::current_exception());
            evaluateClosure();
            return;
        }
    }
    if (!data.empty()) {
        // The bytes are cached before the interest is changed, because wantsWrite() asks for write
        // events only if the cache holds something.
        ChannelNG::onChannelData(data);
        changeInterestedOps();
    }
    if (closePending_.load()) evaluateClosure();
}

void SocketForwardingChannel::flushDeferred() {
    // Cleared before the write, so data that arrives from now on defers a new flush and is not
    // left in the cache.
    flushQueued_.store(false);
    const auto socket = getSocketChannel();
    if (socket && !socketBroken_.load()) {
        if (!writeSocketCache(*socket, "flushDeferred()")) return;
        // What the socket did not take now waits for a write event.
        if (const auto cache = socketCache(); cache && cache->hasRemaining()) changeInterestedOps();
    }
    if (closePending_.load()) evaluateClosure();
}

void SocketForwardingChannel::onExtendedData(std::span<const uint8_t>, uint32_t) {
    throw common::util::IllegalStateException("Extended data is not supported on forwarding channels");
}

void SocketForwardingChannel::onChannelRequest(const std::string& type, bool wantReply,
                                               std::optional<std::vector<uint8_t>>) {
    Log::debug("Forwarding channel {} refuses request {}", getLocalId(), type);
    // SSH replies do not say which request they answer, so one the peer did not ask for could be
    // taken as the answer to another request.
    if (wantReply) sendRequestResponse(false);
}

void SocketForwardingChannel::onLocalEOF() { evaluateClosure(); }

void SocketForwardingChannel::onRemoteEOF() {
    // If bytes for the socket still wait, this does nothing yet and a later write completes the
    // shutdown.
    shutdownOutputWhenWritten();
    evaluateClosure();
}

// The peer's CLOSE ends both directions, but canClose() still waits for cached bytes that a
// working socket can take.
void SocketForwardingChannel::onRemoteClose() { evaluateClosure(); }

void SocketForwardingChannel::log() {
    ChannelNG::log();
    if (!common::util::ProcessSettings::isTrue("zentrope.channelDebug")) return;
    const auto cache = socketCache();
    const auto socket = getSocketChannel();
    // A socketCache of -1 means there is none. in counts the bytes read from the socket and out
    // those written to it, so both are seen from the socket's side.
    Log::info("socketCache={} channelCache={} closePending={} connected={} in={} out={}",
              cache ? static_cast<int64_t>(cache->remaining()) : -1, static_cast<int64_t>(channelCache_->remaining()),
              closePending_.load() ? "true" : "false", socket && socket->isOpen() ? "true" : "false", in_.load(),
              out_.load());
}

} // namespace orvanta::ssh
