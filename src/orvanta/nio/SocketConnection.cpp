#include "orvanta/nio/SocketConnection.hpp"

#include "common/logger/Log.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/ssh/ExecutorOperationQueues.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/ByteBufferPool.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/nio/ProtocolEngine.hpp"
#include "orvanta/nio/ReadBatch.hpp"
#include "orvanta/nio/SelectorThread.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/nio/SshEngineContext.hpp"

#include <iostream>
#include <utility>

namespace orvanta::nio {
namespace {

using common::logger::Log;

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        return text.empty() ? "null" : text;
    } catch (...) {
        return "null";
    }
}

const int32_t SOCKET_CONNECTION_IN = common::ssh::ExecutorOperationQueues::generateUniqueQueue("SocketConnection.in");

// Units one direct write takes before it leaves the rest to the selector, so
// that a caller does not write for every other thread for long.
constexpr int DIRECT_WRITE_UNITS = 64;
// Reads one read event makes while the socket still has input, so that one
// busy connection does not hold its worker for long.
constexpr int READ_ROUNDS = 16;
// Reads below this many bytes acknowledge at once.
constexpr int64_t SMALL_READ = 16384;

// Marks the monitor's holder as inside an event: a callback that posts more
// output then leaves it to the selector instead of writing in the middle.
class EventScope {
public:
    explicit EventScope(bool& flag) : flag_(flag), outer_(flag) { flag_ = true; }
    ~EventScope() { flag_ = outer_; }
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

private:
    bool& flag_;
    const bool outer_;
};

} // namespace

int32_t SocketConnection::socketConnectionQueue() {
    return SOCKET_CONNECTION_IN;
}

void SocketConnection::initialize(std::shared_ptr<ProtocolEngine> protocolEngine, std::shared_ptr<SshEngine> engine,
                                  std::shared_ptr<common::nio::SocketChannel> socket) {
    if (!engine) throw common::util::IllegalArgumentException("No engine");
    engine_ = engine;
    initialize(std::move(protocolEngine), engine->getContextPtr(), std::move(socket));
}

void SocketConnection::initialize(std::shared_ptr<ProtocolEngine> protocolEngine,
                                  std::shared_ptr<SshEngineContext> context,
                                  std::shared_ptr<common::nio::SocketChannel> socket) {
    if (!socket || !protocolEngine || !context) throw common::util::IllegalArgumentException("Incomplete connection");
    remoteAddress_ = socket->getRemoteAddress();
    localAddress_ = socket->getLocalAddress();
    protocolEngine_ = std::move(protocolEngine);
    engineContext_ = std::move(context);
    socket_ = std::move(socket);
}

void SocketConnection::registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>&,
                                             const std::shared_ptr<common::nio::SelectionKey>& key,
                                             const std::shared_ptr<SelectorThread>& thread) {
    // The transport's onSocketConnect below counts on it.
    common::util::ThreadChecks::assertOnSelectorThread();
    {
        std::scoped_lock lock(stateMutex_);
        selectorThread_ = thread;
        key_ = key;
    }
    protocolEngine_->onSocketConnect(shared_from_this());
}

void SocketConnection::setSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key) {
    std::scoped_lock lock(stateMutex_);
    key_ = key;
}

void SocketConnection::setThread(const std::shared_ptr<SelectorThread>& thread) {
    std::scoped_lock lock(stateMutex_);
    selectorThread_ = thread;
}

std::shared_ptr<SelectorThread> SocketConnection::getSelectorThread() {
    std::scoped_lock lock(stateMutex_);
    return selectorThread_;
}

std::shared_ptr<common::nio::SelectionKey> SocketConnection::getSelectionKey() const {
    std::scoped_lock lock(stateMutex_);
    return key_;
}

void SocketConnection::addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    protocolEngine_->getOperationSupport().addTask(SOCKET_CONNECTION_IN, std::move(task));
}

// Between key exchanges the transport's events never wait: what may wait is
// queued to the protocol's own queues, output the socket does not take is left
// to a write event, and forwarded data is written without blocking. So they
// run on the selector thread, sparing a hand-off to a worker and back per event.
bool SocketConnection::runTaskHereIfIdle(const std::shared_ptr<common::ssh::ConnectionAwareTask>& task) {
    if (!protocolEngine_ || !protocolEngine_->eventsMayRunOnSelector()) return false;
    // A direct write under way holds the monitor: a worker waits for it, not
    // the selector and every other socket on it.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return protocolEngine_->getOperationSupport().runTaskHereIfIdle(SOCKET_CONNECTION_IN, task);
}

std::shared_ptr<common::ssh::SshConnection> SocketConnection::getConnection() {
    return protocolEngine_ ? protocolEngine_->getConnection() : nullptr;
}

std::string SocketConnection::getName() {
    return protocolEngine_ ? protocolEngine_->getName() : "socket-connection";
}

bool SocketConnection::isSelectorThread() const {
    std::scoped_lock lock(stateMutex_);
    return selectorThread_ && selectorThread_->isSelectorThread();
}

IdleStateManager& SocketConnection::getIdleStates() {
    auto thread = getSelectorThread();
    if (!thread) throw common::util::IllegalStateException("The connection has no selector thread yet");
    return thread->getIdleStates();
}

bool SocketConnection::isConnected() {
    return socket_ && socket_->isOpen() && protocolEngine_ && protocolEngine_->isConnected();
}

common::util::ByteBufferPool& SocketConnection::pool() {
    return *engineContext_->getBufferPool();
}

bool SocketConnection::holdsUnwrittenBytes() const {
    return writeBuffer_ && writeBuffer_->position() > 0;
}

bool SocketConnection::wantsRead() {
    return !protocolEngine_ || protocolEngine_->wantsToRead();
}

bool SocketConnection::wantsWrite() {
    std::scoped_lock lock(mutex_);
    if (holdsUnwrittenBytes()) return true;
    return protocolEngine_ ? protocolEngine_->wantsToWrite() : false;
}

void SocketConnection::settleReadBuffer(bool readable) {
    if (!readBuffer_) return;
    const bool holdsInput = readable ? readBuffer_->hasRemaining() : readBuffer_->position() > 0;
    if (holdsInput && !closed_.load(std::memory_order_acquire)) {
        if (readable) readBuffer_->compact();
        return;
    }
    pool().add(std::move(readBuffer_));
}

void SocketConnection::settleWriteBuffer() {
    if (!writeBuffer_) return;
    if (writeBuffer_->hasRemaining()) {
        if (!closed_.load(std::memory_order_acquire)) {
            writeBuffer_->compact(); // the rest goes with the next write event; no callback yet
            return;
        }
        // Closed with bytes that will never leave: their callbacks are never told.
        writeCallbacks_.clear();
        pool().add(std::move(writeBuffer_));
        return;
    }
    pool().add(std::move(writeBuffer_));
    auto callbacks = std::move(writeCallbacks_);
    writeCallbacks_.clear();
    for (auto& callback : callbacks) callback->completedWrite();
}

bool SocketConnection::processReadEvent() {
    std::scoped_lock lock(mutex_);
    EventScope scope(inEvent_);
    if (Log::isTraceEnabled()) Log::trace("Processing socket READ event");
    if (!isConnected()) return true;
    // Read interest went off after this event was queued: the socket waits.
    if (!wantsRead()) return false;
    bool readable = false;
    bool finished;
    try {
        // Read on while input keeps coming: each further round through the
        // selector would cost two thread wake-ups.
        for (int round = 0;; ++round) {
            if (!readBuffer_) readBuffer_ = pool().get();
            const auto room = static_cast<int64_t>(readBuffer_->remaining());
            const int64_t count = socket_->read(*readBuffer_);
            readBuffer_->flip();
            readable = true;
            if (Log::isTraceEnabled()) Log::trace("Read {} bytes from socket", count);
            if (count < 0) {
                if (Log::isTraceEnabled()) Log::trace("Received EOF from remote host");
                closeConnection(true);
                settleReadBuffer(readable);
                return true;
            }
            if (count == 0 && round > 0) break; // nothing new since the last offer
            // A small read is control traffic or an exchange, not a stream: a
            // peer that writes with Nagle's algorithm (sshd outside sessions)
            // holds its next small packet until this one is acknowledged, and
            // a delayed ACK would make that 40 ms.
            if (count > 0 && count < SMALL_READ) socket_->requestQuickAck();
            bool stopped = false;
            if (readBuffer_->hasRemaining()) {
                ReadBatch batch; // ends before the window adjustments it makes are written below
                stopped = protocolEngine_->onSocketRead(*readBuffer_);
            }
            if (Log::isTraceEnabled())
                Log::trace("There is {} bytes left to process on socket", readBuffer_->remaining());
            // What the input called for (window adjustments, replies) goes out
            // now: a direct write would find this event holding the monitor.
            if (!stopped && isConnected() && !holdsUnwrittenBytes() &&
                protocolEngine_->wantsToWrite())
                writeQueued();
            finished = !isConnected();
            // A read that left room found the socket drained: asking again
            // would only cost a call, and hold the monitor from direct writers.
            if (finished || stopped || count == 0 || count < room || round + 1 >= READ_ROUNDS || !wantsRead())
                break;
            // What is left is the start of a packet: kept, and read on after it.
            readBuffer_->compact();
            readable = false;
        }
        if (finished && Log::isTraceEnabled()) Log::trace("Connection is closed, cancelling selectors");
    } catch (...) {
        const auto error = std::current_exception();
        if (Log::isDebugEnabled()) Log::debug("Connection closed on socket read: {}", messageOf(error));
        if (Log::isTraceEnabled()) Log::trace("Trace: ", error);
        try {
            closeConnection(true);
        } catch (...) {
            Log::debug("Close handling failed", std::current_exception());
        }
        finished = true;
    }
    settleReadBuffer(readable);
    return finished;
}

bool SocketConnection::processWriteEvent() {
    std::scoped_lock lock(mutex_);
    EventScope scope(inEvent_);
    if (Log::isTraceEnabled()) Log::trace("Processing socket WRITE event");
    if (!socket_ || !socket_->isOpen()) return true;
    bool writeReadable = false;
    bool readReadable = false;
    bool finished;
    try {
        if (!writeBuffer_) writeBuffer_ = pool().get();
        if (writeBuffer_->position() == 0 && isConnected()) {
            if (auto callback = protocolEngine_->onSocketWrite(*writeBuffer_)) writeCallbacks_.push_back(std::move(callback));
        }
        writeBuffer_->flip();
        writeReadable = true;
        if (!socket_->isOpen()) {
            settleWriteBuffer();
            settleReadBuffer(false);
            return true;
        }
        if (writeBuffer_->hasRemaining()) {
            const int64_t count = socket_->write(*writeBuffer_);
            if (Log::isTraceEnabled()) Log::trace("Written {} bytes to socket", count);
        }
        if (readBuffer_) {
            // Input the engine put off until output was written.
            readBuffer_->flip();
            readReadable = true;
            if (readBuffer_->hasRemaining()) {
                ReadBatch batch;
                protocolEngine_->onSocketRead(*readBuffer_);
            }
        }
        finished = !isConnected();
    } catch (...) {
        closeAfterWriteFailure(std::current_exception());
        finished = true;
    }
    if (writeReadable) {
        settleWriteBuffer();
    } else if (writeBuffer_) {
        // Failed before the flip: nothing of a new unit can be trusted.
        if (writeBuffer_->position() == 0 || closed_.load()) pool().add(std::move(writeBuffer_));
    }
    settleReadBuffer(readReadable);
    // The unit is out and the socket took it: what queued behind it follows
    // now, not one unit per trip through the selector.
    if (!finished && !writeBuffer_ && !readBuffer_ && protocolEngine_->wantsToWrite()) {
        writeQueued();
        finished = !isConnected();
    }
    return finished;
}

void SocketConnection::closeAfterWriteFailure(const std::exception_ptr& error) {
    std::cerr << "Socket write failed: " << messageOf(error) << std::endl;
    if (Log::isTraceEnabled()) {
        Log::trace("Connection closed on socket write");
        Log::trace("Connection error", error);
    }
    try {
        closeConnection(true);
    } catch (...) {
        Log::debug("Close handling failed", std::current_exception());
    }
}

bool SocketConnection::writeNow() {
    if (closed_.load(std::memory_order_acquire)) return true;
    std::unique_lock lock(mutex_, std::try_to_lock);
    // Another thread holds the connection: the selector writes it next, after
    // what is under way.
    if (!lock.owns_lock()) return false;
    // This thread is inside an event of this connection (the selector's own
    // too): the read loop writes it, and the interest set the event's end
    // computes covers the rest.
    if (inEvent_) return true;
    // Bytes already waiting, or input put off until output was written: the
    // write event handles both, in order.
    if (readBuffer_ || holdsUnwrittenBytes()) return false;
    if (!socket_ || !socket_->isOpen() || !isConnected()) return true;
    EventScope scope(inEvent_);
    return writeQueued();
}

bool SocketConnection::writeQueued() {
    bool drained = false;
    try {
        for (int unit = 0; unit < DIRECT_WRITE_UNITS; ++unit) {
            if (!writeBuffer_) writeBuffer_ = pool().get();
            auto callback = protocolEngine_->onDirectSocketWrite(*writeBuffer_);
            if (writeBuffer_->position() == 0) {
                drained = !protocolEngine_->wantsToWrite();
                break;
            }
            writeBuffer_->flip();
            const int64_t count = socket_->write(*writeBuffer_);
            if (Log::isTraceEnabled()) Log::trace("Written {} bytes to socket directly", count);
            if (writeBuffer_->hasRemaining()) {
                // The socket is full: the selector finishes the unit and tells its callback.
                writeBuffer_->compact();
                if (callback) writeCallbacks_.push_back(std::move(callback));
                return false;
            }
            writeBuffer_->clear();
            if (callback) callback->completedWrite();
        }
    } catch (...) {
        closeAfterWriteFailure(std::current_exception());
        if (writeBuffer_) pool().add(std::move(writeBuffer_));
        return true;
    }
    if (writeBuffer_ && writeBuffer_->position() == 0) pool().add(std::move(writeBuffer_));
    return drained;
}

void SocketConnection::flagWrite() {
    auto thread = getSelectorThread();
    if (!thread) return;
    // One switch waiting is enough: it reads the state when it runs. A flood of
    // small replies would otherwise post one per message.
    if (writeFlagPosted_.exchange(true, std::memory_order_acq_rel)) return;
    thread->addSelectorOperation([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->writeFlagPosted_.store(false, std::memory_order_release);
        auto key = self->getSelectionKey();
        if (!key || !key->isValid()) return;
        // A protocol that takes no input now keeps its read interest off.
        const bool read = self->wantsRead();
        if (Log::isTraceEnabled()) Log::trace(read ? "Flag selector as READ/WRITE" : "Flag selector as WRITE");
        key->interestOps(common::nio::SelectionKey::OP_WRITE | (read ? common::nio::SelectionKey::OP_READ : 0));
    });
}

void SocketConnection::flagReadInterest() {
    auto thread = getSelectorThread();
    if (!thread) return;
    thread->addSelectorOperation([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto key = self->getSelectionKey();
        if (!key || !key->isValid()) return;
        // Decided here, on the selector thread: of two changes in a row the
        // later one's answer holds. A disarmed key (its task queued) gains read
        // interest too: that task's re-arm may have run before reading resumed.
        const bool read = self->wantsRead();
        if (Log::isTraceEnabled()) Log::trace(read ? "Flag selector as READ" : "Flag selector as not READ");
        const int32_t ops = key->interestOps();
        key->interestOps(read ? ops | common::nio::SelectionKey::OP_READ : ops & ~common::nio::SelectionKey::OP_READ);
    });
}

void SocketConnection::closeConnection(bool tellProtocol) {
    // Claimed first: the descriptor is closed once, however many threads close at once.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    if (socket_ && socket_->isOpen()) {
        if (Log::isTraceEnabled()) Log::trace("Closing socket");
        socket_->close();
    }
    if (tellProtocol && protocolEngine_) {
        if (Log::isTraceEnabled()) Log::trace("Closing protocol engine");
        protocolEngine_->onSocketClose();
    }
}

} // namespace orvanta::nio
