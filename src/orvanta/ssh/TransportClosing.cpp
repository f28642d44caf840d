#include "orvanta/ssh/TransportClosing.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/BlockingWaits.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Cancellation.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/TransportSupport.hpp"

#include <exception>
#include <utility>

namespace orvanta::ssh {
namespace {

using common::logger::Log;
using Clock = std::chrono::system_clock;
using transport_support::putUint32;

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string TransportClosing::endText(const std::optional<std::string>& reason) {
    std::string text = "The connection was closed";
    if (reason) text += ": " + *reason;
    return text;
}

std::vector<uint8_t> TransportClosing::disconnectPayload(int32_t reason, const std::string& description) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(SSH_MSG_DISCONNECT)};
    putUint32(payload, static_cast<uint32_t>(reason));
    putUint32(payload, description.size()); // the UTF-8 bytes, not the characters
    payload.insert(payload.end(), description.begin(), description.end());
    putUint32(payload, 0); // no language tag
    return payload;
}

TransportClosing::TransportClosing(Host& host, std::shared_ptr<orvanta::nio::ConnectRequestFuture> connectFuture,
                                   std::string id, std::chrono::milliseconds ownDisconnectWait)
    : host_(host), connectFuture_(std::move(connectFuture)), id_(std::move(id)),
      ownDisconnectWait_(ownDisconnectWait), disconnectFuture_(std::make_shared<DisconnectRequestFuture>()) {}

void TransportClosing::takeDisconnect(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader(message);
    reader.skip(5); // the id and the reason, which is not reported
    const std::string description = reader.readString("UTF-8");
    Log::debug("Recieved SSH_MSG_DISCONNECT {}", description);
    // An empty text names nothing: the end is then told as a plain close.
    const auto peerText = description.empty() ? std::nullopt : std::optional<std::string>(description);
    {
        std::scoped_lock lock(mutex_);
        if (!remoteDisconnectText_) remoteDisconnectText_ = peerText;
    }
    if (connectFuture_)
        connectFuture_->setLastError(std::make_exception_ptr(
            common::ssh::SshException(endText(peerText), common::ssh::SshException::CONNECTION_CLOSED)));
    if (host_.hasConnection()) host_.reportRemoteDisconnect(description);
    closeSocket();
}

void TransportClosing::disconnect(int32_t reason, const std::string& description) {
    {
        std::scoped_lock lock(mutex_);
        disconnectStarted_ = Clock::now();
        if (!ownText_ && !description.empty()) ownText_ = description;
    }
    Log::info("Disconnect {} {}", host_.remoteHostForLog(), description);
    int64_t none = 0;
    const bool first = ownDisconnectPosted_.compare_exchange_strong(none, steadyMillis());
    host_.postDisconnect(reason, description);
    if (!first) return;
    // A peer that stopped reading never takes it, and nothing else would close the socket.
    try {
        host_.schedule(ownDisconnectWait_, [this] { closeUnlessWritten(); });
    } catch (...) {
        // No timer (the pool is shut down): the DISCONNECT still gets its chance, and a kill its wait.
        Log::debug("No timer for the close after our DISCONNECT", std::current_exception());
    }
}

void TransportClosing::closeUnlessWritten() noexcept {
    if (draining_.load()) return; // written: the linger has its own timer
    try {
        Log::debug("Our DISCONNECT was not written within {} ms: closing", ownDisconnectWait_.count());
    } catch (...) {
        // a lost line changes nothing
    }
    closeNow();
}

void TransportClosing::disconnectSent(int32_t reason, const std::string& description) {
    Log::debug("Sent SSH_MSG_DISCONNECT reason={} {}", reason, description);
    lingerThenClose();
}

// A peer that writes while our close arrives gets a reset and may never read
// the DISCONNECT (sshd then logs a dropped connection): our side stops
// sending, reads and drops what still comes, and closes once the peer has
// closed, or after the wait from a timer, so no thread waits.
void TransportClosing::lingerThenClose() {
    if (!host_.halfClose()) {
        closeSocket(); // already gone: close at once
        return;
    }
    draining_.store(true);
    try {
        host_.schedule(ownDisconnectWait_, [this] { closeNow(); });
    } catch (...) {
        Log::debug("No timer for the close after our DISCONNECT: closed now", std::current_exception());
        closeNow();
    }
}

void TransportClosing::closeSocket() {
    if (!host_.engineClose()) socketClosed(); // in memory, or the socket already let go
}

void TransportClosing::closeNow() noexcept {
    try {
        closeSocket();
        return;
    } catch (...) {
        // the close handling below still runs, as kill's does
    }
    try {
        socketClosed();
    } catch (...) {
        // nothing is left to try
    }
}

void TransportClosing::awaitOwnDisconnect() {
    const int64_t posted = ownDisconnectPosted_.load();
    if (posted == 0 || host_.onSelectorThread()) return;
    const int64_t left = posted + ownDisconnectWait_.count() - steadyMillis();
    if (left <= 0 || disconnectFuture_->isDone()) return;
    common::util::BlockingWaits::assertMayBlock("our DISCONNECT to be written");
    // A kill runs to its end even in a cancelled call: the wait is bounded,
    // and a cancel thrown here would leave the socket open.
    const common::util::Cancellation::Scope uncancellable(nullptr);
    // Written, the DISCONNECT closes the socket itself, which completes the disconnect future.
    disconnectFuture_->waitFor(std::chrono::milliseconds(left));
}

void TransportClosing::kill() {
    // A DISCONNECT of ours goes out first, so the peer learns why; the
    // socket closes whatever that wait did.
    std::exception_ptr failure;
    try {
        awaitOwnDisconnect();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        host_.engineClose();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    socketClosed();
    if (failure) std::rethrow_exception(failure);
}

void TransportClosing::socketClosed() {
    if (!host_.claimClose()) return;
    const bool connected = host_.hasConnection();
    Log::info("Connection closed {}", host_.remoteHostForLog());
    {
        std::scoped_lock lock(mutex_);
        if (!disconnectStarted_) disconnectStarted_ = Clock::now();
    }
    Log::debug("Performing internal disconnect {}", id_);
    host_.enterClosedState();
    // Before anything else is told: every wait on the connection fails now, naming the end.
    if (connected) {
        // The peer's words, or ours where we ended it.
        std::optional<std::string> reason;
        {
            std::scoped_lock lock(mutex_);
            reason = remoteDisconnectText_ ? remoteDisconnectText_ : ownText_;
        }
        host_.connectionEnded(reason);
    }
    disconnectFuture_->done(true);
    // A connect still waiting fails with what ended it, so no caller waits for ever
    // (the first outcome stands, so an established connection is not touched).
    if (connectFuture_ && !connectFuture_->isDone()) {
        auto error = connectFuture_->getLastError();
        if (!error)
            error = std::make_exception_ptr(
                common::ssh::SshException(endText(std::nullopt), common::ssh::SshException::CONNECTION_CLOSED));
        connectFuture_->failed(error);
    }
    // Each side let go of the other, so a closed connection frees both.
    host_.releaseSocket();
    // Queued messages, and what they hold, go now rather than with the transport.
    host_.dropQueued();
    host_.stopService();
    Log::debug("Logging off user");
    Log::debug("Submitting transport cleanup to executor service");
    queueCloseCleanup();
}

void TransportClosing::queueCloseCleanup() {
    // Closed before the connection was made: the connect queues it then.
    if (!host_.hasConnection() || cleanupQueued_.exchange(true)) return;
    host_.queueCleanup();
}

std::optional<std::chrono::system_clock::time_point> TransportClosing::disconnectStarted() const {
    std::scoped_lock lock(mutex_);
    return disconnectStarted_;
}

} // namespace orvanta::ssh
