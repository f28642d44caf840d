/*
 * Connects a socket on behalf of the peer and settles the peer's open request by one of two paths.
 * A connect that completes at once returns from startConnect with no data; a pending one leaves by
 * a thrown WriteOperationRequest, and finishConnect later sends the confirmation or the failure
 * itself. connectCompleted_ parts the two phases: while it is false, selector callbacks concern
 * the connect and are kept from the base class. Once the open is confirmed, the socket is
 * registered for the forwarding proper.
 */
#include "orvanta/ssh/AbstractRemoteSocketForwardingChannel.hpp"

#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/logger/Log.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/nio/WriteOperationRequest.hpp"
#include "common/ssh/ChannelOpenException.hpp"
#include "common/ssh/SshConnectionManager.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/SshContext.hpp"

namespace orvanta::ssh {

using common::forwarding::ForwardingPolicy;
using common::forwarding::ForwardingRequest;
using common::logger::Log;
using common::ssh::ChannelOpenException;

AbstractRemoteSocketForwardingChannel::AbstractRemoteSocketForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection)
    : SocketForwardingChannel(std::move(channelType), connection) {}

void AbstractRemoteSocketForwardingChannel::notAvailable() {
    throw ChannelOpenException("Remote forwarding not available", ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
}

// WriteOperationRequest is caught first because it signals a connect still in progress: falling
// through to the last handler would close the socket that finishConnect is waiting for.
AbstractRemoteSocketForwardingChannel::OpenResult AbstractRemoteSocketForwardingChannel::guardOpen(
    const std::function<OpenResult()>& steps) {
    try {
        return steps();
    } catch (const common::nio::WriteOperationRequest&) {
        throw;
    } catch (const ChannelOpenException&) {
        cleanupSocket();
        throw;
    } catch (const std::exception& e) {
        cleanupSocket();
        throw ChannelOpenException(std::string(e.what()), ChannelOpenException::CONNECT_FAILED);
    } catch (...) {
        cleanupSocket();
        throw ChannelOpenException(std::string("Unknown error"), ChannelOpenException::CONNECT_FAILED);
    }
}

void AbstractRemoteSocketForwardingChannel::checkPolicy(const ForwardingRequest& destination) {
    // Denial is the default: a missing connection, context or policy leaves allowed false, just as
    // a policy that says no does.
    const auto connection = ChannelNG::getConnection();
    bool allowed = false;
    if (connection && connection->getContext()) {
        const auto policy = connection->getContext()->getPolicy<ForwardingPolicy>();
        allowed = policy && policy->validate(connection.get(), ForwardingRequest::ForwardingRole::CONNECT,
                                             ForwardingRequest::ForwardingType::REMOTE, destination);
    }
    if (Log::isDebugEnabled())
        Log::debug("Forwarding policy has {} {}{} a {} forwarding channel to {}", allowed ? "authorized" : "denied",
                   connection ? connection->getUsername().value_or("") : std::string(),
                   allowed ? " to open" : " from opening", getChannelType(), targetToConnect());
    if (!allowed)
        throw ChannelOpenException("User does not have permission", ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
}

AbstractRemoteSocketForwardingChannel::OpenResult AbstractRemoteSocketForwardingChannel::startConnect(
    std::shared_ptr<common::nio::SocketChannel> socket, const common::net::SocketAddress& address) {
    // The socket becomes the channel's before anything here can throw, since cleanupSocket takes
    // no argument and guardOpen relies on it to close a socket whose connect failed.
    setSocketChannel(socket);
    socket->configureBlocking(false);
    if (socket->beginConnect(address)) {
        Log::info("Remote forwarding socket to {} has connected [synchronously] channel={} remote={}",
                  targetToConnect(), getLocalId(), getRemoteId());
        // Set here because finishConnect does not run on this path; left false, the later
        // registration's key and completion would be ignored by the two overrides below.
        connectCompleted_.store(true);
        return std::nullopt;
    }
    auto self = std::static_pointer_cast<AbstractRemoteSocketForwardingChannel>(shared_from_this());
    // Registered before the throw, which is no error: guardOpen passes it on with the socket still
    // open. The shared pointer handed over refers to this same channel, so finishConnect finds the
    // socket stored above.
    engine()->registerConnector(std::shared_ptr<orvanta::nio::ClientConnector>(self), socket);
    throw common::nio::WriteOperationRequest();
}

bool AbstractRemoteSocketForwardingChannel::finishConnect(const std::shared_ptr<common::nio::SelectionKey>&) {
    common::util::ThreadChecks::assertOnSelectorThread(); // the connect selector's
    const auto socket = getSocketChannel();
    // With the socket or the connection already gone there is nothing left to answer, so the call
    // ends without sending a message.
    if (!socket) return true;
    const auto connection = ChannelNG::getConnection();
    if (!connection) return true;
    // The connect selector thread works for no connection: this one's log context for the lines below.
    common::ssh::SshConnectionManager::Binding binding(connection);
    // The exchange claims the completion before the outcome is known, so the flag is also true
    // after a failed connect and means "answered", not "connected". Claiming it before the
    // confirmation goes out also lets the registration that follows reach the base class.
    if (connectCompleted_.exchange(true)) {
        Log::warn("Duplicate finishConnect call to {} channel={}", targetToConnect(), getLocalId());
        return true;
    }
    const auto protocol = getConnectionProtocol();
    auto self = std::static_pointer_cast<ChannelNG>(shared_from_this());
    try {
        socket->finishConnect();
    } catch (const std::exception& e) {
        Log::info("Remote forwarding socket to {} has failed \"{}\" channel={} remote={}", targetToConnect(),
                  std::string(e.what()), getLocalId(), getRemoteId());
        cleanupSocket();
        if (protocol) protocol->sendChannelOpenFailure(self);
        return true;
    }
    Log::info("Remote forwarding socket to {} has connected [asynchronously] channel={} remote={}", targetToConnect(),
              getLocalId(), getRemoteId());
    // Without a protocol the peer cannot be told of the success, so the socket is closed instead
    // of staying connected with no confirmed channel to use it.
    if (protocol) {
        protocol->sendChannelOpenConfirmation(self, {});
    } else {
        cleanupSocket();
    }
    return true;
}

void AbstractRemoteSocketForwardingChannel::registrationCompleted(
    const std::shared_ptr<common::nio::SelectableChannel>& channel, const std::shared_ptr<common::nio::SelectionKey>& key,
    const std::shared_ptr<orvanta::nio::SelectorThread>& thread) {
    // This registration belongs to the connect, so passing it on would make the base class act as
    // if forwarding had begun.
    if (!connectCompleted_.load()) {
        Log::trace("Forwarding channel registered for its connect channel={}", getLocalId());
        return;
    }
    SocketForwardingChannel::registrationCompleted(channel, key, thread);
}

void AbstractRemoteSocketForwardingChannel::setSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key) {
    // A key that arrives before completion is dropped, not kept for later; the registration made
    // after the confirmation supplies the one the base class stores.
    if (connectCompleted_.load()) SocketForwardingChannel::setSelectionKey(key);
}

void AbstractRemoteSocketForwardingChannel::onChannelOpenConfirmation() {
    // Every exception stops here, so a failed registration ends this channel alone and does not
    // reach the code that delivered the confirmation.
    try {
        registerSocket();
    } catch (...) {
        Log::trace("Failed to register channel with a selector", std::current_exception());
        close(false);
    }
}

void AbstractRemoteSocketForwardingChannel::onChannelOpenFailure() { cleanupSocket(); }

void AbstractRemoteSocketForwardingChannel::onRegistrationComplete() {
    Log::trace("Registration Complete channel={}", getLocalId());
}

} // namespace orvanta::ssh
