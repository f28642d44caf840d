#pragma once
// One SSH channel joined to one non-blocking socket (TCP or Unix-domain): the
// bytes of each direction pass through a cache whose capacity is the maximum
// window until both directions have ended. The caches hold storage only for
// the bytes waiting in them, so an idle channel costs little. The local window
// (and socketCache with it) grows up to GROWN_WINDOW while the socket takes
// everything the peer sends.
//
// Threads: the socket's transfer selector thread only clears and restores its
// interest set; reads and writes run as tasks on a socket-event queue of this
// channel's own; bytes read go out as channel data from the protocol's
// outgoing queue, in order with the socket's EOF; the peer's data reaches
// socketCache on the protocol's channel-data queue.
//
// Half-closes pass through: after the socket's end of stream only reading
// stops, the peer's data is still written; the peer's EOF becomes a shutdown
// of the socket's output once socketCache is written. The channel closes when
// both directions have ended, or on the peer's CLOSE once socketCache is written.
//
// Locks: the channel's monitor before either cache's; a cache before the
// local window; socketMutex_ is a leaf.
#include "common/util/ThreadChecks.hpp"
#include "orvanta/nio/ClientConnector.hpp"
#include "orvanta/nio/ReadBatch.hpp"
#include "orvanta/nio/SocketHandler.hpp"
#include "orvanta/ssh/ForwardingChannel.hpp"
#include "orvanta/ssh/ForwardingDataWindow.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace common::nio { class SocketChannel; }
namespace orvanta::nio { class SshEngine; }

namespace orvanta::ssh {

class Connection;

class SocketForwardingChannel : public ForwardingChannel,
                                public orvanta::nio::SocketHandler,
                                public orvanta::nio::ClientConnector,
                                public orvanta::nio::DeferredWrite {
public:
    // The bound of a local window that grows; one the policy makes larger stays as it is.
    static constexpr int64_t GROWN_WINDOW = 2 * 1024 * 1024;

    // Sized from the forwarding policy of the connection's context.
    SocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection);
    ~SocketForwardingChannel() override;

    // ---- SocketHandler ------------------------------------------------------
    void registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>& channel,
                               const std::shared_ptr<common::nio::SelectionKey>& key,
                               const std::shared_ptr<orvanta::nio::SelectorThread>& thread) override;
    void setSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key) override;
    void addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) override;
    bool runTaskHereIfIdle(const std::shared_ptr<common::ssh::ConnectionAwareTask>& task) override;
    using ChannelNG::getConnection;
    std::shared_ptr<common::ssh::SshConnection> getConnection() override;
    int32_t getInitialOps() override;
    std::string getName() override { return getChannelType(); }
    std::shared_ptr<orvanta::nio::SelectorThread> getSelectorThread() override;
    bool processReadEvent() override;
    bool processWriteEvent() override;
    void setThread(const std::shared_ptr<orvanta::nio::SelectorThread>& thread) override;
    // False while channelCache is full, after the socket's end of stream and
    // once the channel is closed: the level-triggered selector would report
    // the still-readable socket again at once.
    bool wantsRead() override;
    bool wantsWrite() override;
    void closeFromSelector() override;

    // ---- Connect completion (the remote family; the local one never connects) ----
    bool finishConnect(const std::shared_ptr<common::nio::SelectionKey>& key) override = 0;

    void log() override;

    // The socket-event queue's key: negative, so that it never meets a named
    // queue (those count up from 0), and one per local id.
    int32_t socketQueue() const noexcept { return -1 - getLocalId(); }

    // Bytes read from and written to the socket.
    int64_t bytesIn() const noexcept { return in_.load(); }
    int64_t bytesOut() const noexcept { return out_.load(); }
    bool isSocketEOF() const noexcept { return socketEOF_.load(); }
    // Bytes of storage the two caches hold now: what waits in them, not their capacity.
    std::size_t heldBytes() const;
    bool isClosePending() const noexcept { return closePending_.load(); }
    std::shared_ptr<common::nio::SocketChannel> getSocketChannel() const;

    // The text of the target, for log lines.
    virtual std::string targetToConnect() const = 0;

    // Data goes to the non-blocking socket or to the cache the window bounds.
    bool takesDataWithoutWaiting() const override { return true; }
    // Its close shuts the socket down on the selector and never waits.
    bool takesCloseWithoutWaiting() const override { return true; }

    // Writes what the packets of one transport read left in socketCache.
    void flushDeferred() override;

protected:
    class QueueChannelDataTask;
    class SocketEOFTask;

    void setSocketChannel(std::shared_ptr<common::nio::SocketChannel> socket);
    // The engine of the connection's context, else the process-wide one.
    std::shared_ptr<orvanta::nio::SshEngine> engine();
    // Registers the socket with the transfer selectors. IOException when none takes it.
    void registerSocket();

    // Posts to the selector thread: read interest when wantsRead, write interest when wantsWrite.
    void changeInterestedOps();
    // Marks the close pending and closes once both directions have ended (or
    // the peer closed) and the caches are drained as far as canClose demands.
    void evaluateClosure();
    // Closes the socket on its selector thread, or at once when it has none.
    void shutdownSocket();
    void cleanupSocket();

    virtual void onRegistrationComplete() = 0;

    // ---- ChannelNG hooks --------------------------------------------------
    bool canClose() override;
    std::shared_ptr<CachingDataWindow> createCache(std::size_t capacity) override;
    void onChannelClosed() override;
    void onChannelData(std::span<const uint8_t> data) override;
    void onExtendedData(std::span<const uint8_t> data, uint32_t type) override;
    void onChannelRequest(const std::string& type, bool wantReply,
                          std::optional<std::vector<uint8_t>> data) override;
    void onLocalEOF() override;
    void onRemoteEOF() override;
    void onRemoteClose() override;

    std::atomic<bool> connectCompleted_{false};

private:
    struct Sizes;
    SocketForwardingChannel(std::string channelType, const Sizes& sizes);
    static Sizes sizesOf(const std::shared_ptr<Connection>& connection);

    std::shared_ptr<ForwardingDataWindow> socketCache() const;
    // Writes what socketCache holds and gives the window back; a failure
    // breaks the socket, evaluates the closure and answers false.
    bool writeSocketCache(common::nio::SocketChannel& socket, const char* caller);
    // Sends count bytes of channelCache as channel data; rearm asks the
    // selector for read interest afterwards. post: on the selector thread, so
    // nothing waits; what the window does not take now is queued for a worker.
    void sendCachedData(int64_t count, bool rearm, bool post);
    // After the data read before the end of stream.
    void sendSocketEOF();
    // The peer's EOF becomes the socket's output shutdown once socketCache is written.
    void shutdownOutputWhenWritten();
    // Tops the local window up once an eighth of it has been written out,
    // doubling it (to GROWN_WINDOW at most) when socketCache is drained.
    void topUpWindow();
    bool peerEnded() const { return isRemoteEOF() || isReceivedClose(); }
    void queueOutgoing(std::shared_ptr<common::ssh::ConnectionAwareTask> task);
    // Debug builds: the protocol's queue runs this (nothing to check once the protocol is gone).
    void assertOnProtocolQueue(int32_t queue, const common::util::ThreadChecks::Place& where =
                                                  common::util::ThreadChecks::Place::here()) const noexcept;

    const std::shared_ptr<ForwardingDataWindow> channelCache_;

    mutable std::mutex socketMutex_; // a leaf: the three references below
    std::shared_ptr<common::nio::SocketChannel> socketChannel_;
    std::shared_ptr<orvanta::nio::SelectorThread> selectorThread_;
    std::shared_ptr<common::nio::SelectionKey> selectionKey_;

    std::atomic<bool> closePending_{false};
    std::atomic<bool> socketEOF_{false};    // reading has ended: end of stream, a failure or the close
    std::atomic<bool> socketBroken_{false}; // writing has ended too: a failure or the close
    std::atomic<bool> outputShutdown_{false};
    std::atomic<bool> flushQueued_{false}; // socketCache waits for the end of a transport read
    std::atomic<int64_t> in_{0};
    std::atomic<int64_t> out_{0};
};

} // namespace orvanta::ssh
