#pragma once
// The socket handler of one connected, non-blocking socket that carries an SSH
// connection: feeds what it reads to its protocol engine, asks the engine for
// output whenever its write buffer is empty, tells the write callbacks when
// their bytes have left, and closes the socket. It reaches the protocol (the
// SSH transport) only through ProtocolEngine.
#include "common/net/SocketAddress.hpp"
#include "orvanta/nio/SocketHandler.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace common::nio {
class SelectionKey;
class SocketChannel;
} // namespace common::nio
namespace common::util {
class ByteBuffer;
class ByteBufferPool;
} // namespace common::util

namespace orvanta::nio {

class IdleStateManager;
class ProtocolEngine;
class SelectorThread;
class SocketWriteCallback;
class SshEngine;
class SshEngineContext;

// The read and write events and wantsWrite run under the connection's
// monitor; closeConnection takes no lock and may run on several threads at once.
class SocketConnection : public SocketHandler, public std::enable_shared_from_this<SocketConnection> {
public:
    // The id of the queue "SocketConnection.in" on every transport.
    static int32_t socketConnectionQueue();

    SocketConnection() = default;

    // Stores the three and the engine's context and reads the socket's
    // addresses (IOException for a closed socket).
    void initialize(std::shared_ptr<ProtocolEngine> protocolEngine, std::shared_ptr<SshEngine> engine,
                    std::shared_ptr<common::nio::SocketChannel> socket);
    // The same with an explicit buffer source, for a connection outside an engine.
    void initialize(std::shared_ptr<ProtocolEngine> protocolEngine, std::shared_ptr<SshEngineContext> context,
                    std::shared_ptr<common::nio::SocketChannel> socket);

    void registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>& channel,
                               const std::shared_ptr<common::nio::SelectionKey>& key,
                               const std::shared_ptr<SelectorThread>& thread) override;
    void setSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key) override;
    // Closed by the engine: the protocol is told, as for any close.
    void closeFromSelector() override { closeConnection(true); }
    void setThread(const std::shared_ptr<SelectorThread>& thread) override;
    void addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) override;
    bool runTaskHereIfIdle(const std::shared_ptr<common::ssh::ConnectionAwareTask>& task) override;
    std::shared_ptr<common::ssh::SshConnection> getConnection() override;
    int32_t getInitialOps() override { return 5; }
    std::string getName() override;
    std::shared_ptr<SelectorThread> getSelectorThread() override;
    // What the protocol answers: false while it takes no more input.
    bool wantsRead() override;
    bool wantsWrite() override;
    bool processReadEvent() override;
    bool processWriteEvent() override;

    // Any thread: posts the switch to write interest to the selector thread,
    // with read interest as wantsRead answers when it runs.
    void flagWrite();
    // Any thread: posts to the selector thread the switch of read interest to
    // what wantsRead answers when it runs; write interest is kept.
    void flagReadInterest();
    // Any thread but a selector's: writes queued output at once while no event
    // of this connection runs and no earlier bytes wait. True when nothing is
    // left for the selector, also inside this thread's own event, whose end
    // recomputes the interest set; false asks the caller to flag the write.
    bool writeNow();
    // Closes the socket once, then, when asked, tells the protocol.
    void closeConnection(bool tellProtocol);
    bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }
    bool isSelectorThread() const;

    common::net::SocketAddress getRemoteAddress() const { return remoteAddress_; }
    common::net::SocketAddress getLocalAddress() const { return localAddress_; }
    // The selector thread's idle manager; valid once the thread is set.
    IdleStateManager& getIdleStates();
    std::shared_ptr<common::nio::SelectionKey> getSelectionKey() const;
    const std::shared_ptr<common::nio::SocketChannel>& getSocket() const noexcept { return socket_; }
    const std::shared_ptr<ProtocolEngine>& getProtocolEngine() const noexcept { return protocolEngine_; }
    std::shared_ptr<SshEngine> getEngine() const { return engine_.lock(); }

private:
    bool isConnected();
    common::util::ByteBufferPool& pool();
    // Under the monitor: the write buffer, kept compacted, has bytes before its position.
    bool holdsUnwrittenBytes() const;
    void settleReadBuffer(bool readable);
    void settleWriteBuffer();
    // A write that failed, in an event or directly: said on standard error, then closed.
    void closeAfterWriteFailure(const std::exception_ptr& error);
    // Under the monitor, inside an event: writes what the engine lets go
    // directly; true when nothing is left for the selector.
    bool writeQueued();

    std::shared_ptr<common::nio::SocketChannel> socket_;
    std::shared_ptr<ProtocolEngine> protocolEngine_;
    std::shared_ptr<SshEngineContext> engineContext_;
    std::weak_ptr<SshEngine> engine_;
    common::net::SocketAddress remoteAddress_;
    common::net::SocketAddress localAddress_;

    mutable std::mutex stateMutex_; // thread and key
    std::shared_ptr<SelectorThread> selectorThread_;
    std::shared_ptr<common::nio::SelectionKey> key_;

    std::recursive_mutex mutex_; // the connection's monitor: buffers and callbacks
    std::unique_ptr<common::util::ByteBuffer> readBuffer_;  // kept compacted between events
    std::unique_ptr<common::util::ByteBuffer> writeBuffer_; // kept compacted between events
    std::deque<std::shared_ptr<SocketWriteCallback>> writeCallbacks_;
    bool inEvent_ = false; // under mutex_: a read, write or direct write is running

    std::atomic<bool> closed_{false};
    std::atomic<bool> writeFlagPosted_{false}; // a flagWrite operation waits on the selector thread
};

} // namespace orvanta::nio
