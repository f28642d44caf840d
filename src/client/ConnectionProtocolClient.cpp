/*
 * Connects the general connection service to the client's context. Starting it registers the
 * connection, and channels and global requests coming from the server are passed to the context's
 * factory and handler lookup. Local and remote forwards take the same path: the request is logged,
 * checked against the policy, handed to the forwarding manager and logged again once active. The
 * context is taken from the transport at construction and shared for the life of the service.
 */
#include "client/ConnectionProtocolClient.hpp"

#include "client/DefaultClientChannelFactory.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/logger/Log.hpp"
#include "common/permissions/UnauthorizedException.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/ForwardingManager.hpp"
#include "orvanta/ssh/GlobalRequestHandler.hpp"

#include <utility>

namespace client {

// The transport is copied to the base, not moved, because it is read again for the connection and
// the context. It must not be null, and the context must already be owned by a shared pointer, or
// shared_from_this throws.
ConnectionProtocolClient::ConnectionProtocolClient(std::shared_ptr<TransportProtocolClient> transport,
                                                   std::string username)
    : ConnectionProtocol(transport, transport->getConnectionInstance(), std::move(username)),
      context_(transport->getClientContext().shared_from_this()) {}

ConnectionProtocolClient::~ConnectionProtocolClient() = default;

// Uses shared_from_this, so the service must already be held by a shared pointer, as it is after
// make_shared in processSuccess. For that reason the registration cannot move into the
// constructor.
void ConnectionProtocolClient::onStart() {
    // The manager attaches this service to the transport's connection, the
    // one the base already holds.
    SshClientContext::getConnectionManager().registerConnection(shared_from_this());
}

std::shared_ptr<orvanta::ssh::ChannelNG> ConnectionProtocolClient::createChannel(
    const std::string& channelType, const std::shared_ptr<orvanta::ssh::Connection>& connection) {
    return context_->getChannelFactory()->createChannel(channelType, connection);
}

std::shared_ptr<orvanta::ssh::GlobalRequestHandler> ConnectionProtocolClient::getContextGlobalRequestHandler(
    const std::string& name) {
    return context_->getGlobalRequestHandler(name);
}

SshClientContext& ConnectionProtocolClient::getContext() { return *context_; }

namespace {

using common::forwarding::ForwardingRequest;
using common::logger::Log;

// Returns when the policy agrees and throws otherwise, so the bind methods cannot reach the
// forwarding manager with a refused request. The role is BIND for both directions; the type tells
// local from remote.
void checkPolicy(SshClientContext& context, const std::shared_ptr<orvanta::ssh::Connection>& connection,
                 ForwardingRequest::ForwardingType type, const ForwardingRequest& request) {
    const auto policy = context.getPolicy<common::forwarding::ForwardingPolicy>();
    if (policy->validate(connection.get(), ForwardingRequest::ForwardingRole::BIND, type, request)) return;
    // The tunnel tools report the message, so it names the request as the log does.
    const std::string refusal = "User not permitted to forward on " + request.toString();
    // Passed as an argument, so braces in the request's text are not read as placeholders.
    Log::info("{}", refusal);
    throw common::permissions::UnauthorizedException(refusal);
}

} // namespace

std::shared_ptr<common::forwarding::ForwardingHandle> ConnectionProtocolClient::bindLocal(
    const std::shared_ptr<const ForwardingRequest>& request) {
    Log::info("Requesting local forwarding on {}", request->toString());
    checkPolicy(*context_, getConnection(), ForwardingRequest::ForwardingType::LOCAL, *request);
    auto handle = context_->getForwardingManager()->bindLocal(request, getConnection());
    // Reached when the manager has returned a handle; if it throws, the log holds the request line
    // without this one.
    Log::info("Local forwarding is now active on local interface {}", handle->toString());
    return handle;
}

std::shared_ptr<common::forwarding::ForwardingHandle> ConnectionProtocolClient::bindRemote(
    const std::shared_ptr<const ForwardingRequest>& request) {
    Log::info("Requesting remote forwarding on {}", request->toString());
    checkPolicy(*context_, getConnection(), ForwardingRequest::ForwardingType::REMOTE, *request);
    // Hands over this service itself, where bindLocal passes the connection, so here too a shared
    // pointer must own the object.
    auto handle = context_->getForwardingManager()->bindRemote(request, shared_from_this());
    Log::info("Remote forwarding is now active on local interface {}", handle->toString());
    return handle;
}

} // namespace client
