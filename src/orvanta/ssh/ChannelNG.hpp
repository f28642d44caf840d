#pragma once
// The base of every SSH channel (RFC 4254 section 5): its type and numbers,
// its state and EOF/CLOSE flags, the two windows and the receive cache, the
// FIFO of request futures, its listeners and the futures of its open and its
// close; and the wiring of its parts, the input stream (ChannelInputStream)
// and the blocking send (ChannelSender). Channel types supply the hooks.
//
// Owned by its connection protocol's table (shared); it refers back to the
// protocol weakly. It starts no threads: it runs on its callers' threads and
// on the protocol's queues (channel data in arrival order on channelDataIn,
// the close completion and send callbacks on the callbacks queue).
//
// Locks, in order: the channel's monitor before the protocol's table, before
// its remote window and before the transport's outgoing queue; a receive cache
// before the local window; the local window before the transport's queue.
// The sender's lock of awaited chunks and the channel's list lock are leaves.
// Hooks called under the monitor say so; listeners run with no lock held.
#include "common/ssh/Channel.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/UnsignedInteger32.hpp"
#include "orvanta/ssh/CachingDataWindow.hpp"
#include "orvanta/ssh/ChannelDataWindow.hpp"
#include "orvanta/ssh/ChannelInputStream.hpp"
#include "orvanta/ssh/ChannelSender.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::ssh { class ChannelEventListener; }
namespace common::util { class ByteBuffer; class IOException; }

namespace orvanta::ssh {

class ChannelOutputStream;
class Connection;
class ConnectionProtocol;
class SshContext;
class SshTransport;

// The stream's source is public, so that a channel type can make streams over
// caches of its own; the sender's target only the channel itself passes on.
class ChannelNG : public common::ssh::Channel,
                  public ChannelInputStream::Source,
                  private ChannelSender::Target,
                  public std::enable_shared_from_this<ChannelNG> {
public:
    using UnsignedInteger32 = common::util::UnsignedInteger32;
    using ChannelInputStream = orvanta::ssh::ChannelInputStream; // the name the channel's users know

    enum class State : int32_t { UNOPENED = 0, OPEN = 1, CLOSED = 2 };

    // The largest chunk one message carries, for channel types that post their own.
    static constexpr std::size_t MAXIMUM_CHUNK = ChannelSender::MAXIMUM_CHUNK;

    class ChannelData;
    class ChannelEOF;
    class ChannelClose;
    class ChannelRequest;
    class RequestSuccess;
    class RequestFailure;
    class WindowAdjust;

    ChannelNG(std::string channelType, int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
              UnsignedInteger32 maximumWindowSpace, UnsignedInteger32 minimumWindowSpace);
    // A null close future is made here.
    ChannelNG(std::string channelType, int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
              UnsignedInteger32 maximumWindowSpace, UnsignedInteger32 minimumWindowSpace,
              std::shared_ptr<common::ssh::ChannelRequestFuture> closeFuture, bool autoConsume);
    ChannelNG(const ChannelNG&) = delete;
    ChannelNG& operator=(const ChannelNG&) = delete;
    ~ChannelNG() override;

    // ---- Channel ----------------------------------------------------------
    const std::string& getChannelType() const noexcept override { return channelType_; }
    // Our channel number; -1 before one is allocated.
    int32_t getLocalId() const override { return localId_.load(); }
    // The peer's channel number; -1 before it is known.
    int32_t getRemoteId() const override { return remoteId_.load(); }
    void close() override { close(false); }
    // CLOSE is issued at most once and the completion runs at most once.
    // Unforced, the close completes on the peer's CLOSE; forced, or with the
    // transport gone, at once (the id is still held until the peer has
    // answered, so that a late message never reaches a new channel).
    virtual void close(bool force);
    // close(false) for a path that must not throw; a failure is logged.
    void closeQuietly() noexcept;

    // ---- The peer's messages, routed by the connection protocol ------------
    // DATA, EXTENDED_DATA, EOF and CLOSE arrive in order on the connection's
    // channel data queue; the view lives only for the call.
    virtual void processChannelData(std::span<const uint8_t> data);
    virtual void processExtendedData(std::span<const uint8_t> data, uint32_t type);
    // True when those two never wait: while the queue is idle they may then
    // run on the thread that hands the message on, in the same order.
    virtual bool takesDataWithoutWaiting() const { return false; }
    virtual void processChannelEOF();
    // The peer's CLOSE.
    virtual void processChannelClose();
    // True when the CLOSE never waits either: the close it makes only posts
    // its reply, and the listeners run on the callbacks queue as always.
    virtual bool takesCloseWithoutWaiting() const { return false; }
    // WINDOW_ADJUST, CHANNEL_REQUEST, SUCCESS and FAILURE come at once, from
    // the transport's active-service queue. SshException PROTOCOL_VIOLATION
    // when the adjustment carries the remote window past 4294967295.
    virtual void adjustWindow(uint32_t count);
    // No data is absent, not an empty block. The base refuses what asks for a reply.
    virtual void onChannelRequest(const std::string& type, bool wantReply, std::optional<std::vector<uint8_t>> data);
    // Completes the oldest waiting request; with none waiting, logs and drops.
    virtual void processChannelRequestResponse(bool success);

    // At INFO, only while the process setting zentrope.channelDebug is true.
    virtual void log();

    // ---- Opening, called by the connection protocol -------------------------
    // Sets the owner and its connection.
    void bind(const std::shared_ptr<ConnectionProtocol>& protocol, std::shared_ptr<Connection> connection);
    // Our open: records the id and answers the channel-specific open data.
    // The channel then awaits the peer's one answer.
    std::optional<std::vector<uint8_t>> create(int32_t localId);
    // True once, for the peer's first answer to our open; false for any other
    // (a second answer, or one for a channel the peer opened).
    bool takeOpenAnswer() noexcept { return awaitingOpenAnswer_.exchange(false); }
    // The peer's open: records both ids and the remote window, answers the hook's response data.
    std::optional<std::vector<uint8_t>> open(int32_t localId, int32_t remoteId, UnsignedInteger32 remoteWindowSize,
                                             int32_t remotePacketSize,
                                             std::optional<std::vector<uint8_t>> requestData);
    // The peer's OPEN_CONFIRMATION of our open. A packet size below 4096 (or
    // 2^31 and above) does not open the channel: its open fails and CLOSE goes
    // to the peer. A channel closed meanwhile sends CLOSE now.
    void processOpenConfirmation(int32_t remoteId, UnsignedInteger32 remoteWindowSize, int32_t remotePacketSize);
    // The peer's OPEN_FAILURE of our open: the open fails and the id is freed.
    void processOpenFailure();
    // The open has completed: open, open future, hook, listeners.
    void confirmOpen();
    // The open has failed: open future, hook; the state stays.
    void fail();
    // Gives the id back to the protocol, once.
    void releaseChannelId();

    // ---- Requests and EOF -------------------------------------------------
    // With want-reply the future is queued before the message is posted; without,
    // nothing is queued and the future completes once the message has gone.
    void sendChannelRequest(const std::string& type, bool wantReply, std::optional<std::vector<uint8_t>> data,
                            std::shared_ptr<common::ssh::ChannelRequestFuture> future = nullptr);
    void sendRequestResponse(bool success);
    // Only while open and before CLOSE; at most once.
    void sendEOF();
    // A null listener is ignored.
    void addEventListener(std::shared_ptr<common::ssh::ChannelEventListener> listener);

    // ---- Streams and sending ----------------------------------------------
    // Made once. IllegalStateException "Channel is closed" (or the
    // connection's end text when that closed it) once closed with nothing
    // left to read; "Channel is configured to auto consume input,
    // therefore, ChannelInputStream is not available" without a cache.
    std::shared_ptr<ChannelInputStream> getInputStream();
    std::shared_ptr<ChannelOutputStream> getOutputStream();
    // Blocking sends: chunks of the caller's bytes, each no more than the
    // remote window, the remote packet size and what is left allow; returns
    // once the last has gone to the socket, so the bytes may be reused. The
    // callback then runs on the protocol's callbacks queue. IOException on a
    // closed channel or a time-out, IllegalStateException on the connection's
    // selector thread or before the open has completed. The wait for window
    // space allows the context's ReplyTimeout of silence, started again by
    // each WINDOW_ADJUST (WindowSpaceTimeoutException); with ReplyTimeout 0
    // it ends at the idle time-out. A cancelled tool call ends either wait
    // with CancelledException. The channel stays open after both.
    void sendChannelDataAndBlock(std::span<const uint8_t> data, std::function<void()> callback = {});
    void sendChannelDataAndBlock(const std::vector<uint8_t>& data, std::size_t offset, std::size_t length,
                                 std::function<void()> callback = {});
    // The readable bytes of the buffer, type 0 for ordinary data; its position moves past what was sent.
    void sendChannelDataAndBlock(common::util::ByteBuffer& buffer, int32_t type, std::function<void()> callback);
    void sendExtendedData(std::span<const uint8_t> data, int32_t type);
    // Posts from a copy as much of the bytes as the remote window takes now,
    // in chunks of the remote packet size, and waits neither for window nor
    // for the socket: for a caller on a selector thread. The bytes posted.
    // IOException on a closed channel, IllegalStateException before the open.
    std::size_t postChannelData(std::span<const uint8_t> data);

    // ---- Windows ----------------------------------------------------------
    // Counts bytes taken out of the cache against the local window, then
    // evaluates it. IOException "Data length of ..." beyond the window.
    void consumeWindowSpace(int64_t count);
    // Adjusts when the window is strictly below its minimum and the channel open.
    void evaluateWindowSpace();
    void evaluateWindowSpaceLocked(); // the local window's monitor held
    // space + cached <= minimum; the local window's monitor held.
    bool checkWindowSpaceLocked() const;
    // Tops the local window up to its maximum; the local window's monitor held.
    void sendWindowAdjustLocked();
    void sendWindowAdjustLocked(UnsignedInteger32 count);

    // The channel's monitor: held by the open exchange, the close decision and
    // a sender between window waits.
    std::mutex& monitor() noexcept { return mutex_; }

    // ---- State ------------------------------------------------------------
    State getState() const noexcept { return state_.load(); }
    bool isOpen() const noexcept { return state_.load() == State::OPEN; }
    // Closed, or our CLOSE issued.
    bool isClosing() const noexcept { return state_.load() == State::CLOSED || sentClose_.load(); }
    bool isLocalEOF() const noexcept { return localEOF_.load(); }
    bool isRemoteEOF() const noexcept { return remoteEOF_.load(); }
    bool isSentClose() const noexcept { return sentClose_.load(); }
    bool isReceivedClose() const noexcept { return receivedClose_.load(); }
    bool isCompletedClose() const noexcept { return completedClose_.load(); }
    bool isAutoConsume() const noexcept { return autoConsume_; }

    ChannelDataWindow& getLocalWindow() noexcept { return localWindow_; }
    const ChannelDataWindow& getLocalWindow() const noexcept { return localWindow_; }
    // Null until the open has completed.
    std::shared_ptr<ChannelDataWindow> getRemoteWindow() const;
    int32_t getLocalPacket() const noexcept { return localWindow_.getMaximumPacketSize(); }
    // 0 until the open has completed.
    int32_t getRemotePacket() const;
    // The receive cache; null once freed with nothing left in it, or when auto-consuming.
    std::shared_ptr<CachingDataWindow> getCache() const;

    const std::shared_ptr<common::ssh::ChannelRequestFuture>& getOpenFuture() const noexcept { return openFuture_; }
    const std::shared_ptr<common::ssh::ChannelRequestFuture>& getCloseFuture() const noexcept { return closeFuture_; }
    // The connection recorded at open; null before.
    virtual std::shared_ptr<Connection> getConnection() const;
    std::shared_ptr<ConnectionProtocol> getConnectionProtocol() const;
    // IllegalStateException before the channel has a connection protocol.
    SshContext& getContext() const;

protected:
    // Taken under the channel's monitor; false refuses a close that is not forced.
    virtual bool canClose() { return true; }
    // The receive cache, made at construction with the maximum window as capacity.
    virtual std::shared_ptr<CachingDataWindow> createCache(std::size_t capacity);
    // The type-specific bytes after the common fields of CHANNEL_OPEN; none by default.
    virtual std::optional<std::vector<uint8_t>> createChannel() { return std::nullopt; }
    // The type's open of a channel the peer opened; answers the confirmation's
    // data. May throw the open errors, or WriteOperationRequest to answer later.
    virtual std::optional<std::vector<uint8_t>> openChannel(std::optional<std::vector<uint8_t>> requestData);
    virtual void onChannelClosed() {}
    // Under the channel's monitor, when our CLOSE is issued.
    virtual void onChannelClosing() {}
    // Puts the data into the receive cache; a put that fails closes the channel.
    virtual void onChannelData(std::span<const uint8_t> data);
    virtual void onChannelError(std::exception_ptr /*error*/) {}
    virtual void onChannelFree() {}
    virtual void onChannelOpenConfirmation() {}
    virtual void onChannelOpenFailure() {}
    // Without a cache the local window is evaluated; the data is not kept.
    virtual void onExtendedData(std::span<const uint8_t> data, uint32_t type);
    virtual void onLocalEOF() {}
    virtual void onRemoteClose() { close(false); }
    // Whether extended data of the type counts against the local window on
    // arrival; a type kept in a cache bound to the channel counts it when read.
    virtual bool countsExtendedDataOnArrival(uint32_t /*type*/) const { return true; }
    // A second receive cache whose waiting bytes the arrival check also covers.
    virtual std::shared_ptr<CachingDataWindow> secondCache() const { return nullptr; }
    virtual void onRemoteEOF() {}

    // DEBUG channel lines: "<action> <text> channel=.. remote=.. localWindow=.. remoteWindow=..".
    void logMessage(const std::string& text) const { logLine("Sent", text); }
    void logLine(const std::string& action, const std::string& text) const;
    void logLine(const std::string& text) const;

    // From a subclass's constructor, before the channel is shared: the cache
    // made again, now by the subclass's createCache.
    void remakeCache();

    // Posts on the transport; nothing once it is gone.
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message);
    std::shared_ptr<SshTransport> getTransport() const;
    bool isTransportConnected() const;

private:
    friend class ChannelOutputStream;

    // ---- ChannelInputStream::Source ---------------------------------------
    bool isInputClosed() const override { return getState() == State::CLOSED; }
    bool isInputAtEOF() const override { return isRemoteEOF(); }
    std::optional<std::string> inputEndText() const override { return connectionEndText(); }
    int64_t inputReplyTimeoutMs() const override;
    int32_t inputChannelId() const override { return getLocalId(); }
    // Tops the local window up when space and cached bytes are at its minimum, while open.
    void inputConsumed() override;

    // ---- ChannelSender::Target (the monitor held, as the sender says) ------
    bool isSendEnded() const override { return localEOF_.load() || state_.load() == State::CLOSED; }
    bool isSendClosed() const override { return state_.load() == State::CLOSED; }
    bool isSendConnected() const override { return isTransportConnected(); }
    common::util::IOException sendClosedError(const std::string& text) const override { return closedError(text); }
    std::shared_ptr<ChannelDataWindow> sendWindow() const override { return getRemoteWindow(); }
    int32_t sendChannelId() const override { return getLocalId(); }
    const std::string& sendChannelType() const override { return channelType_; }
    void logSend(const std::string& action, const std::string& text) const override { logLine(action, text); }
    std::shared_ptr<ChannelSentNotice> postChunk(const std::shared_ptr<ChannelSendBytes>& bytes, std::size_t offset,
                                                 std::size_t length, int32_t type, bool last) override;

    // Under the cache's monitor and the local window's: false, and the
    // connection ends with DISCONNECT 2, when the peer sent beyond the window
    // it was given. Extended data is counted here too when count is set.
    bool acceptArrival(std::size_t length, bool count);
    void sendData(std::span<const uint8_t> data, int32_t type, std::function<void()> callback);
    void completeClose();
    void runCloseCompletion();
    // Wakes whoever waits on the receive caches, and once the transport is
    // gone whoever waits for a send to leave: a close that completes at once
    // is seen at once.
    void wakeWaiters();
    // Once the connection has ended before the peer ended the channel: its end text.
    std::optional<std::string> connectionEndText() const;
    // The connection's end text when it ended the channel, else the text.
    common::util::IOException closedError(const std::string& text) const;
    void free();
    // The reply bound and the idle limit of the context, for a window wait.
    ChannelSender::Limits sendLimits() const;
    std::string remoteWindowText() const;

    const std::string channelType_;
    const bool autoConsume_;
    std::atomic<int32_t> localId_{-1};
    std::atomic<int32_t> remoteId_{-1};
    std::atomic<State> state_{State::UNOPENED};
    std::atomic<bool> localEOF_{false};
    std::atomic<bool> remoteEOF_{false};
    std::atomic<bool> sentClose_{false};
    std::atomic<bool> receivedClose_{false};
    std::atomic<bool> completedClose_{false};
    std::atomic<bool> openRefused_{false}; // the peer refused our open: nothing more comes for the id
    std::atomic<bool> awaitingOpenAnswer_{false}; // our open is posted and the peer has not answered
    std::atomic<bool> idReleased_{false};

    mutable std::mutex mutex_; // the channel's monitor
    ChannelSender sender_{mutex_}; // its waits run under the monitor

    ChannelDataWindow localWindow_;
    // The references below are read from under the windows' and caches'
    // monitors, so they have a leaf lock of their own.
    mutable std::mutex refsMutex_;
    std::shared_ptr<ChannelDataWindow> remoteWindow_; // under refsMutex_; set once
    // Made at construction and kept for the window accounting; free() only
    // hides it (cacheDropped_) once it holds nothing.
    std::shared_ptr<CachingDataWindow> cache_;
    std::atomic<bool> cacheDropped_{false};
    std::shared_ptr<ChannelInputStream> inputStream_;  // under mutex_
    std::shared_ptr<ChannelOutputStream> outputStream_; // under mutex_

    std::weak_ptr<ConnectionProtocol> protocol_; // under refsMutex_
    std::shared_ptr<Connection> connection_;      // under refsMutex_

    mutable std::mutex listMutex_; // a leaf: the listeners and the request futures
    std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners_;
    std::deque<std::shared_ptr<common::ssh::ChannelRequestFuture>> pendingRequests_;

    const std::shared_ptr<common::ssh::ChannelRequestFuture> openFuture_;
    const std::shared_ptr<common::ssh::ChannelRequestFuture> closeFuture_;
};

// Closes a channel of ours when it leaves scope, unless kept: a call that
// opened a channel and then gave up on any path (a refused request, a reply
// bound, a cancellation, an error) leaves no channel open on the server. A
// channel whose open is still pending stays awaiting its answer, and a late
// confirmation is answered with CLOSE.
template <class C>
class ChannelCloseGuard {
public:
    explicit ChannelCloseGuard(std::shared_ptr<C> channel) noexcept : channel_(std::move(channel)) {}
    ~ChannelCloseGuard() {
        if (channel_) channel_->closeQuietly();
    }
    ChannelCloseGuard(const ChannelCloseGuard&) = delete;
    ChannelCloseGuard& operator=(const ChannelCloseGuard&) = delete;

    const std::shared_ptr<C>& get() const noexcept { return channel_; }
    // The channel, from now on the caller's to close.
    std::shared_ptr<C> keep() noexcept { return std::move(channel_); }

private:
    std::shared_ptr<C> channel_;
};

} // namespace orvanta::ssh
