/*
 * Ties a local socket to a forwarding channel: it completes the socket's connect when the selector
 * reports it, registers the socket once the channel's opening is confirmed, and cleans it up if
 * the opening fails. Errors derived from std::exception in the connect are logged here and not
 * passed on.
 */
#include "orvanta/ssh/AbstractLocalSocketForwardingChannel.hpp"

#include "common/logger/Log.hpp"
#include "common/nio/SocketChannel.hpp"

namespace orvanta::ssh {

using common::logger::Log;

AbstractLocalSocketForwardingChannel::AbstractLocalSocketForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection,
    std::shared_ptr<common::nio::SocketChannel> socket)
    : SocketForwardingChannel(std::move(channelType), connection) {
    setSocketChannel(std::move(socket));
}

bool AbstractLocalSocketForwardingChannel::finishConnect(const std::shared_ptr<common::nio::SelectionKey>&) {
    const auto socket = getSocketChannel();
    if (!socket) return true;
    // The atomic exchange lets only the first call reach the socket, even if two threads arrive
    // together. The flag stays set after a failure, so a later call does not retry.
    if (connectCompleted_.exchange(true)) {
        Log::warn("Duplicate finishConnect call to {} channel={}", targetToConnect(), getLocalId());
        return true;
    }
    try {
        socket->finishConnect();
        Log::info("Local forwarding socket to {} has connected channel={}", targetToConnect(), getLocalId());
    } catch (const std::exception& e) {
        Log::info("Local forwarding socket to {} has failed: {} channel={}", targetToConnect(), e.what(),
                  getLocalId());
    }
    // The answer is true after a failure as well; the outcome shows only in the log.
    return true;
}

void AbstractLocalSocketForwardingChannel::onChannelOpenConfirmation() {
    try {
        registerSocket();
    } catch (...) {
        // Any exception from the registration ends here: it is logged and the channel is closed,
        // so the caller never sees it.
        Log::debug("Failed to register the protocol handler for local forwarding channel", std::current_exception());
        close(false);
    }
}

void AbstractLocalSocketForwardingChannel::onChannelOpenFailure() { cleanupSocket(); }

void AbstractLocalSocketForwardingChannel::onRegistrationComplete() { Log::debug("Registration Complete"); }

} // namespace orvanta::ssh
