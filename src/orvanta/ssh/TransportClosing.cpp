// Closing (RFC 4253 section 11.1): our DISCONNECT and the linger after it
// is written, the peer's DISCONNECT, the kill that gives ours its time first,
// and the close handling that fails every wait on the connection, drops the
// queues, stops the service and reports the end.
#include "orvanta/ssh/TransportClosing.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/BlockingWaits.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/IdleStateManager.hpp"
#include "orvanta/nio/SocketConnection.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"
#include "orvanta/ssh/DisconnectRequestFuture.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"
#include "orvanta/ssh/TransportSupport.hpp"

#include <utility>

namespace orvanta::ssh {
namespace {

using common::logger::Log;
using common::util::ByteBuffer;
using Clock = std::chrono::system_clock;
using transport_support::putUint32;

} // namespace

TransportProtocol::DisconnectMessage::DisconnectMessage(std::shared_ptr<TransportProtocol> transport, int32_t reason,
                                                        std::string description)
    : transport_(std::move(transport)), reason_(reason), description_(std::move(description)) {}

bool TransportProtocol::DisconnectMessage::writeMessageIntoBuffer(ByteBuffer& buffer) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(SSH_MSG_DISCONNECT)};
    putUint32(payload, static_cast<uint32_t>(reason_));
    putUint32(payload, description_.size()); // the UTF-8 bytes, not the characters
    payload.insert(payload.end(), description_.begin(), description_.end());
    putUint32(payload, 0); // no language tag
    buffer.put(payload);
    return true;
}

void TransportProtocol::DisconnectMessage::messageSent(uint64_t) {
    transport_->disconnectSent(reason_, description_);
}

class TransportProtocol::DisconnectedEventTask final : public common::ssh::ConnectionAwareTask {
public:
    DisconnectedEventTask(std::shared_ptr<Connection> connection, std::shared_ptr<TransportProtocol> transport)
        : ConnectionAwareTask(connection), connection_(std::move(connection)), transport_(std::move(transport)) {}

protected:
    void doTask() override {
        common::events::Event event(this, common::events::EventCodes::EVENT_DISCONNECTED, true);
        event.addAttribute("CONNECTION", connection_);
        const auto started = transport_->disconnectStarted();
        if (started) event.addAttribute("OP_STARTED", *started);
        else event.addAttribute("OP_STARTED", nullptr);
        event.addAttribute("OP_FINISHED", Clock::now());
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
        transport_->disconnected();
        transport_->onDisconnected();
    }

private:
    const std::shared_ptr<Connection> connection_;
    const std::shared_ptr<TransportProtocol> transport_;
};

// A plain task, run wrapped and bound to the connection.
struct TransportProtocol::CloseCleanupTask {
    std::shared_ptr<TransportProtocol> transport;
    void operator()() const { transport->cleanup(); }
};

struct TransportProtocol::RemoteDisconnectEventTask {
    std::string reason;
    std::shared_ptr<TransportProtocol> transport;
    void operator()() const { transport->fireRemoteDisconnect(reason); }
};

void TransportProtocol::processDisconnect(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader(message);
    reader.skip(5); // the id and the reason, which is not reported
    const std::string description = reader.readString(CHARSET_ENCODING);
    Log::debug("Recieved SSH_MSG_DISCONNECT {}", description);
    // An empty text names nothing: the end is then told as a plain close.
    const auto peerText = description.empty() ? std::nullopt : std::optional<std::string>(description);
    {
        std::scoped_lock lock(closing_.mutex);
        if (!closing_.remoteDisconnectText) closing_.remoteDisconnectText = peerText;
    }
    if (connectFuture_)
        connectFuture_->setLastError(std::make_exception_ptr(
            common::ssh::SshException(Connection::endText(peerText), common::ssh::SshException::CONNECTION_CLOSED)));
    if (auto connection = getConnectionInstance()) {
        addTask(EXECUTOR_OPERATION_SUPPORT_EVENTS,
                std::make_shared<ConnectionTaskWrapper>(
                    connection, RemoteDisconnectEventTask{description, shared_from_this()}));
    }
    closeSocket();
}

void TransportProtocol::fireRemoteDisconnect(const std::string& reason) {
    common::events::Event event(this, common::events::EventCodes::EVENT_RECEIVED_DISCONNECT, true);
    event.addAttribute("REASON", reason);
    event.addAttribute("CONNECTION", getConnectionInstance());
    const auto started = disconnectStarted();
    if (started) event.addAttribute("OP_STARTED", *started);
    else event.addAttribute("OP_STARTED", nullptr);
    event.addAttribute("OP_FINISHED", Clock::now());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

// ---- Closing -------------------------------------------------------------

namespace {
int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void TransportProtocol::disconnect(int32_t reason, const std::string& description) {
    {
        std::scoped_lock lock(closing_.mutex);
        closing_.disconnectStarted = Clock::now();
        if (reason == PROTOCOL_ERROR && !closing_.ownRefusalText && !description.empty())
            closing_.ownRefusalText = description;
    }
    Log::info("Disconnect {} {}", remoteHostForLog(), description);
    int64_t none = 0;
    closing_.ownDisconnectPosted.compare_exchange_strong(none, steadyMillis());
    postMessage(std::make_shared<DisconnectMessage>(shared_from_this(), reason, description));
}

void TransportProtocol::disconnect(int32_t reason) {
    disconnect(reason, "Failure");
}

void TransportProtocol::disconnectSent(int32_t reason, const std::string& description) {
    Log::debug("Sent SSH_MSG_DISCONNECT reason={} {}", reason, description);
    lingerThenClose();
}

// A peer that writes while our close arrives gets a reset and may never read
// the DISCONNECT (sshd then logs a dropped connection): our side stops
// sending, reads and drops what still comes, and closes once the peer has
// closed, or after OWN_DISCONNECT_WAIT from a timer, so no thread waits.
void TransportProtocol::lingerThenClose() {
    const auto socket = socketConnection();
    const auto connection = getConnectionInstance();
    bool halfClosed = false;
    if (socket && connection && socket->getSocket()) {
        try {
            socket->getSocket()->shutdownOutput();
            halfClosed = true;
        } catch (const std::exception&) {
            // already gone: close at once
        }
    }
    if (!halfClosed) {
        closeSocket();
        return;
    }
    closing_.draining.store(true);
    // Weak: a connection the peer closed meanwhile is not kept for the timer.
    const std::weak_ptr<TransportProtocol> weakTransport = weak_from_this();
    const std::weak_ptr<Connection> weakConnection = connection;
    try {
        context_->getExecutorService()->schedule(OWN_DISCONNECT_WAIT, [weakTransport, weakConnection] {
            const auto transport = weakTransport.lock();
            const auto bound = weakConnection.lock();
            if (!transport || !bound || !transport->isOpenState()) return;
            // Bound to the connection, so the close's log lines are the connection's.
            std::make_shared<ConnectionTaskWrapper>(bound, [transport] { transport->closeSocket(); })->run();
        });
    } catch (...) {
        Log::debug("No timer for the close after our DISCONNECT: closed now", std::current_exception());
        closeNow();
    }
}

void TransportProtocol::closeSocket() {
    if (auto socket = socketConnection()) socket->closeConnection(true);
    else onSocketClose(); // in memory, or the socket already let go
}

void TransportProtocol::closeNow() noexcept {
    try {
        closeSocket();
        return;
    } catch (...) {
        // the close handling below still runs, as kill's does
    }
    try {
        onSocketClose();
    } catch (...) {
        // nothing is left to try
    }
}

void TransportProtocol::awaitOwnDisconnect() {
    const int64_t posted = closing_.ownDisconnectPosted.load();
    if (posted == 0 || isSelectorThread()) return;
    const int64_t left = posted + OWN_DISCONNECT_WAIT.count() - steadyMillis();
    if (left <= 0 || disconnectFuture_->isDone()) return;
    common::util::BlockingWaits::assertMayBlock("our DISCONNECT to be written");
    // A kill runs to its end even in a cancelled call: the wait is bounded,
    // and a cancel thrown here would leave the socket open.
    const common::util::Cancellation::Scope uncancellable(nullptr);
    // Written, the DISCONNECT closes the socket itself, which completes the disconnect future.
    disconnectFuture_->waitFor(std::chrono::milliseconds(left));
}

void TransportProtocol::kill() {
    // A DISCONNECT of ours goes out first, so the peer learns why; the
    // socket closes whatever that wait did.
    std::exception_ptr failure;
    try {
        awaitOwnDisconnect();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (auto socket = socketConnection()) socket->closeConnection(true);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    onSocketClose();
    if (failure) std::rethrow_exception(failure);
}

void TransportProtocol::onSocketClose() {
    {
        std::scoped_lock lock(monitor_);
        if (closeHandled_) return;
        closeHandled_ = true;
    }
    const auto connection = getConnectionInstance();
    Log::info("Connection closed {}", remoteHostForLog());
    {
        std::scoped_lock lock(closing_.mutex);
        if (!closing_.disconnectStarted) closing_.disconnectStarted = Clock::now();
    }
    Log::debug("Performing internal disconnect {}", uuid_);
    setTransportState(TransportState::STATE_CLOSED);
    // Before anything else is told: every wait on the connection fails now, naming the end.
    if (connection) {
        // The peer's words, or ours where we ended it over what the peer did.
        std::optional<std::string> reason;
        {
            std::scoped_lock lock(closing_.mutex);
            reason = closing_.remoteDisconnectText ? closing_.remoteDisconnectText : closing_.ownRefusalText;
        }
        connection->ended(reason);
    }
    disconnectFuture_->done(true);
    // A connect still waiting fails with what ended it, so no caller waits for ever
    // (the first outcome stands, so an established connection is not touched).
    if (connectFuture_ && !connectFuture_->isDone()) {
        auto error = connectFuture_->getLastError();
        if (!error)
            error = std::make_exception_ptr(common::ssh::SshException(Connection::endText(std::nullopt),
                                                                      common::ssh::SshException::CONNECTION_CLOSED));
        connectFuture_->failed(error);
    }

    // Each side let go of the other, so a closed connection frees both.
    std::shared_ptr<orvanta::nio::SocketConnection> socket;
    {
        std::scoped_lock lock(fieldsMutex_);
        socket.swap(socketConnection_);
    }
    if (socket) {
        // Closed already, unless the engine handed it over after a kill or
        // close had looked for it: then it closes now.
        try {
            socket->closeConnection(false);
        } catch (...) {
            Log::debug("Closing the socket failed", std::current_exception());
        }
        try {
            socket->getIdleStates().remove(this);
        } catch (const common::util::IllegalStateException&) {
            // never had a selector thread
        }
    }
    // Queued messages, and what they hold, go now rather than with the transport.
    OutgoingQueue::Dropped dropped;
    {
        std::scoped_lock lock(outgoingLock_);
        dropped = outgoing_.dropAll();
    }
    dropped.general.clear();
    dropped.keyExchange.clear();

    if (const auto service = getActiveService()) {
        Log::debug("Stopping the active service");
        try {
            service->stop();
        } catch (...) {
            Log::debug("The active service failed to stop", std::current_exception());
        }
    }
    Log::debug("Logging off user");
    Log::debug("Submitting transport cleanup to executor service");
    queueCloseCleanup();
}

void TransportProtocol::queueCloseCleanup() {
    // Closed before onConnected made the connection: onSocketConnect queues it then.
    const auto connection = getConnectionInstance();
    if (!connection || closeCleanupQueued_.exchange(true)) return;
    addTask(EXECUTOR_OPERATION_SUPPORT_EVENTS,
            std::make_shared<ConnectionTaskWrapper>(connection, CloseCleanupTask{shared_from_this()}));
}

void TransportProtocol::cleanup() {
    std::scoped_lock lock(cleanupLock_);
    cleanupOperations(std::make_shared<DisconnectedEventTask>(getConnectionInstance(), shared_from_this()));
}

std::optional<std::chrono::system_clock::time_point> TransportProtocol::disconnectStarted() const {
    std::scoped_lock lock(closing_.mutex);
    return closing_.disconnectStarted;
}

} // namespace orvanta::ssh
