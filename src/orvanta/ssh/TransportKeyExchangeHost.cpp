/*
 * Turns the requests of a running key exchange into calls on the transport, its codec, its
 * outgoing queue and its exchange object. Most bodies forward a single call, while failure
 * handling, completion and the sequence reset carry logic of their own. An exchange moves the
 * transport into STATE_KEY_EXCHANGE through exchangeStarted and back to STATE_CONNECTED through
 * exchangeEnded. No method here takes a lock itself: the two mutexes are handed out, and the
 * caller decides how long to hold them.
 */
#include "orvanta/ssh/TransportKeyExchangeHost.hpp"

#include "common/events/Event.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/compression/SshCompression.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <utility>

namespace orvanta::ssh {

using common::logger::Log;

// ---- TransportKeyExchange::Host ----------------------------------------------

void TransportKeyExchangeHost::startKeyExchange() { transport_.sendKeyExchangeInit(); }

void TransportKeyExchangeHost::sendKeyExchangeMessage(std::shared_ptr<common::sshd::SshMessage> message) {
    // The true marks the message as part of the key exchange; a method that posts through
    // postMessage below chooses that flag itself.
    transport_.postMessage(std::move(message), true);
}

void TransportKeyExchangeHost::sendIdentification() { transport_.sendLocalIdentification(); }

void TransportKeyExchangeHost::sendDisconnect(int32_t reason, const std::string& description) {
    transport_.disconnect(reason, description);
}

void TransportKeyExchangeHost::refuse(const char* description) { transport_.refuseMessage(description); }

void TransportKeyExchangeHost::refuseHostKey(const std::exception_ptr& error) { transport_.hostKeyRefused(error); }

void TransportKeyExchangeHost::keysFailed(const std::exception_ptr& error) {
    // No packet may be read or written under stale or missing keys.
    Log::error("Failed to create transport component", error);
    // A connect attempt that is still waiting gets the cause, stored as its last error before it
    // is failed. Without a future, the log entry above is this method's only report of the error.
    if (transport_.connectFuture_) {
        transport_.connectFuture_->setLastError(error);
        transport_.connectFuture_->failed(error);
    }
    // Set before kill(), so input stays stopped even when kill() throws and the handler below
    // swallows the exception.
    transport_.inputStopped_.store(true);
    try {
        transport_.kill();
    } catch (...) {
        Log::debug("Close after the failed installation failed", std::current_exception());
    }
}

// Returned by reference, so the caller locks the transport's own mutex. This one is recursive and
// may be locked again by the thread that holds it; the incoming one is a plain mutex, which its
// holder must not lock a second time.
std::recursive_mutex& TransportKeyExchangeHost::outgoingLock() { return transport_.outgoingLock_; }

std::mutex& TransportKeyExchangeHost::incomingLock() { return transport_.incomingLock_; }

bool TransportKeyExchangeHost::exchangeMayStart() const { return transport_.isOpenState(); }

void TransportKeyExchangeHost::exchangeStarted() { transport_.setTransportState(TransportState::STATE_KEY_EXCHANGE); }

bool TransportKeyExchangeHost::exchangeRunning() const {
    return transport_.getTransportState() == TransportState::STATE_KEY_EXCHANGE;
}

// The flag goes up before the state changes, so whatever setTransportState triggers already sees
// the first exchange as complete. Later exchanges store true again, which changes nothing.
void TransportKeyExchangeHost::exchangeEnded() {
    transport_.firstKexComplete_.store(true);
    transport_.setTransportState(TransportState::STATE_CONNECTED);
}

bool TransportKeyExchangeHost::firstExchangeComplete() const { return transport_.firstKexComplete_.load(); }

void TransportKeyExchangeHost::keysExchanged(const std::shared_ptr<SshKeyExchange>& method) {
    // The whole completion in order: the transport's record, the exchange's
    // end, then what follows the connection's first exchange.
    const bool first = !transport_.firstKexComplete_.load();
    transport_.keysInUse(method);
    transport_.kex_.complete();
    // Uses the value read on entry, because exchangeEnded raises firstKexComplete_ and a fresh
    // read could take the connection's first exchange for a later one. With the flag false on
    // entry, first is true; on a rekey it is false.
    transport_.keyExchangeCompleted(first);
}

void TransportKeyExchangeHost::clearKeyExchangeQueue() { transport_.outgoing_.clearKeyExchange(); }

void TransportKeyExchangeHost::resetExchangeCounters() { transport_.codec_->resetKexCounters(); }

void TransportKeyExchangeHost::installDirectionKeys(PacketDirection direction,
                                                    std::unique_ptr<common::ssh::components::SshCipher> cipher,
                                                    std::unique_ptr<common::ssh::components::SshHmac> mac) {
    // Ownership of cipher and MAC passes to the codec together, for one direction only; the other
    // direction keeps what it has until its own call.
    transport_.codec_->installKeys(direction, std::move(cipher), std::move(mac));
}

void TransportKeyExchangeHost::installCompression(
    PacketDirection direction, std::unique_ptr<common::ssh::compression::SshCompression> compression) {
    transport_.codec_->installCompression(direction, std::move(compression));
}

// Returns the number reached before the reset, which is gone from the codec afterwards: at 57, the
// call returns 57 and leaves 0. Reading and zeroing are separate calls, so the caller must keep
// packets of that direction from being counted in between.
uint64_t TransportKeyExchangeHost::resetSequence(PacketDirection direction) {
    PacketCodec& codec = *transport_.codec_;
    if (direction == PacketDirection::OUTGOING) {
        const uint64_t previous = codec.getOutgoingSequence();
        codec.setOutgoingSequence(0);
        return previous;
    }
    const uint64_t previous = codec.getIncomingSequence();
    codec.setIncomingSequence(0);
    return previous;
}

bool TransportKeyExchangeHost::limitReached(PacketDirection direction, uint64_t bytes, uint64_t packets) {
    PacketCodec& codec = *transport_.codec_;
    return direction == PacketDirection::OUTGOING ? codec.outgoingLimitReached(bytes, packets)
                                                  : codec.incomingLimitReached(bytes, packets);
}

std::string TransportKeyExchangeHost::localIdentificationLine() const {
    return transport_.getLocalIdentificationLine();
}

std::string TransportKeyExchangeHost::remoteIdentificationLine() const {
    return transport_.getRemoteIdentificationLine();
}

std::shared_ptr<common::config::AdaptiveConfiguration> TransportKeyExchangeHost::configuration() const {
    return transport_.configuration_;
}

// Gives host and port joined by a colon, such as "example.org:22". The port comes from the connect
// future when there is one, otherwise from the remote address.
std::string TransportKeyExchangeHost::remoteEndpoint() const {
    const auto& future = transport_.connectFuture_;
    return transport_.getRemoteHost() + ":" +
           std::to_string(future ? future->getPort() : transport_.getRemoteAddress().getPort());
}

// The transport must already be owned by a shared_ptr, otherwise shared_from_this throws
// std::bad_weak_ptr; this rules out calls from the transport's constructor.
std::shared_ptr<SshKeyExchange::Transport> TransportKeyExchangeHost::methodTransport() {
    // Aliasing: the method holds this adapter and, with it, the transport it lives in.
    return std::shared_ptr<SshKeyExchange::Transport>(transport_.shared_from_this(), this);
}

// Events name the transport as their source, not this adapter, which matches the source used for
// the event of the peer's disconnect.
const void* TransportKeyExchangeHost::eventSource() const { return &transport_; }

void TransportKeyExchangeHost::describeConnection(common::events::Event& event) const {
    event.addAttribute("CONNECTION", transport_.getConnectionInstance());
}

// ---- SshKeyExchange::Transport -----------------------------------------------

void TransportKeyExchangeHost::postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange) {
    transport_.postMessage(std::move(message), keyExchange);
}

SshContext& TransportKeyExchangeHost::getContext() { return transport_.getContext(); }

// Ends in the same transport call as sendDisconnect, so it makes no difference whether the method
// or the exchange asks for the end.
void TransportKeyExchangeHost::disconnect(int32_t reason, const std::string& description) {
    transport_.disconnect(reason, description);
}

bool TransportKeyExchangeHost::verifyHostKey(SshKeyExchange& method) { return transport_.verifyHostKey(method); }

// Goes back to the exchange object rather than to the transport, so the method's request for new
// keys is handled where the exchange is run.
void TransportKeyExchangeHost::sendNewKeys() { transport_.kex_.sendNewKeys(); }

} // namespace orvanta::ssh
