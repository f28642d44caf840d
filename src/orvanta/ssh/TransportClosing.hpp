#pragma once
// The end of one transport (RFC 4253 section 11.1): our DISCONNECT and the
// linger after it is written, the peer's DISCONNECT, the kill that gives ours
// its time first, and the close handling that fails every wait on the
// connection, drops the queues, stops the service and reports the end. It
// owns when the end began, the texts that name it, the marks of our own
// DISCONNECT (posted, then written and draining) and the disconnect future;
// it reaches the transport, the socket and the connection only through Host,
// so a scripted host can drive a whole close.
//
// Locks: the time and the texts under mutex_, a leaf; none is held while a
// Host call runs.
#include "orvanta/ssh/DisconnectRequestFuture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::nio { class ConnectRequestFuture; }

namespace orvanta::ssh {

class TransportClosing {
public:
    static constexpr int32_t SSH_MSG_DISCONNECT = 1;
    // How long a close after a DISCONNECT of ours waits for it to be written,
    // and how long the linger after it lasts at most.
    static constexpr std::chrono::milliseconds OWN_DISCONNECT_WAIT{1000};

    // What the closing needs of its transport, socket and connection.
    class Host {
    public:
        // Our DISCONNECT posted; once written it calls disconnectSent.
        virtual void postDisconnect(int32_t reason, const std::string& description) = 0;
        // The close claim: true for the first caller only.
        virtual bool claimClose() = 0;
        virtual void enterClosedState() = 0;
        virtual bool isOpen() const = 0;
        // Whether the connection exists yet (the client makes it on connect).
        virtual bool hasConnection() const = 0;
        // The connection's registered waits failed, naming the end.
        virtual void connectionEnded(const std::optional<std::string>& reason) = 0;
        virtual bool onSelectorThread() const = 0;
        // The socket closed by the engine, which then runs socketClosed; false
        // without a socket (in memory, or let go already).
        virtual bool engineClose() = 0;
        // Our side of the socket shut; false without a socket or connection,
        // or when the shutdown failed.
        virtual bool halfClose() = 0;
        // task after delay, from a timer, bound to the connection, unless the
        // transport or its connection is gone or closed by then. Throws when
        // no timer is had.
        virtual void schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;
        // The socket let go (closed should the engine have handed it over late)
        // and its idle watch removed.
        virtual void releaseSocket() = 0;
        // The queued messages, and what they hold, dropped.
        virtual void dropQueued() = 0;
        virtual void stopService() = 0;
        // The peer's DISCONNECT reported on the events queue.
        virtual void reportRemoteDisconnect(const std::string& description) = 0;
        // The end's clean-up queued on the events queue.
        virtual void queueCleanup() = 0;
        virtual std::string remoteHostForLog() const = 0;

    protected:
        ~Host() = default;
    };

    // "The connection was closed", and ": " with the reason when there is one.
    static std::string endText(const std::optional<std::string>& reason);
    // SSH_MSG_DISCONNECT: the reason, the text as UTF-8 (its length field the
    // byte count) and an empty language tag.
    static std::vector<uint8_t> disconnectPayload(int32_t reason, const std::string& description);

    // connectFuture may be null; id names the transport in the log.
    TransportClosing(Host& host, std::shared_ptr<orvanta::nio::ConnectRequestFuture> connectFuture, std::string id,
                     std::chrono::milliseconds ownDisconnectWait = OWN_DISCONNECT_WAIT);
    TransportClosing(const TransportClosing&) = delete;
    TransportClosing& operator=(const TransportClosing&) = delete;

    // Posts our DISCONNECT and marks it; returns at once. Its text, the first
    // non-empty one of ours, is what the waits on the connection fail with
    // unless the peer's came first. Should it not be written within
    // ownDisconnectWait of the first posting (a peer that stopped reading),
    // a timer closes the socket then.
    void disconnect(int32_t reason, const std::string& description);
    // Our DISCONNECT is written: the linger.
    void disconnectSent(int32_t reason, const std::string& description);
    // The peer's DISCONNECT: its text kept, the connect attempt told, the close.
    void takeDisconnect(const std::vector<uint8_t>& message);
    // The socket closed through the engine, else the close handling at once.
    void closeSocket();
    // closeSocket, and the close handling should that fail; never throws.
    void closeNow() noexcept;
    // Gives a DISCONNECT of ours posted before until ownDisconnectWait after
    // its posting to be written (not on the selector thread, and no
    // cancellation shortens it), then closes the socket and runs the close
    // handling whatever that wait did; the first failure is passed on after.
    void kill();
    // The close handling, once.
    void socketClosed();
    // The end's clean-up, once, as soon as the close is handled and the
    // connection exists (a close during the connect may come first).
    void queueCloseCleanup();

    std::optional<std::chrono::system_clock::time_point> disconnectStarted() const;
    bool isOwnDisconnectPosted() const noexcept { return ownDisconnectPosted_.load() != 0; }
    // Our DISCONNECT is written: nothing more is written, input is dropped.
    bool isDraining() const noexcept { return draining_.load(); }
    const std::shared_ptr<DisconnectRequestFuture>& disconnectFuture() const noexcept { return disconnectFuture_; }

private:
    void awaitOwnDisconnect();
    void lingerThenClose();
    // The timer of our first DISCONNECT: the socket closes unless it was written.
    void closeUnlessWritten() noexcept;

    Host& host_;
    const std::shared_ptr<orvanta::nio::ConnectRequestFuture> connectFuture_;
    const std::string id_;
    const std::chrono::milliseconds ownDisconnectWait_;
    const std::shared_ptr<DisconnectRequestFuture> disconnectFuture_;

    mutable std::mutex mutex_; // a leaf: the three below
    std::optional<std::chrono::system_clock::time_point> disconnectStarted_;
    std::optional<std::string> remoteDisconnectText_; // the peer's DISCONNECT, when one came
    std::optional<std::string> ownText_;              // the text of our first DISCONNECT that had one
    std::atomic<int64_t> ownDisconnectPosted_{0};     // steady ms of our first DISCONNECT, 0 before
    std::atomic<bool> draining_{false};
    std::atomic<bool> cleanupQueued_{false};
};

} // namespace orvanta::ssh
