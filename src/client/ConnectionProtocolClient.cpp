#include "client/ConnectionProtocolClient.hpp"

#include "client/DefaultClientChannelFactory.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/GlobalRequestHandler.hpp"

#include <utility>

namespace client {

ConnectionProtocolClient::ConnectionProtocolClient(std::shared_ptr<TransportProtocolClient> transport,
                                                   std::string username)
    : ConnectionProtocol(transport, transport->getConnectionInstance(), std::move(username)),
      context_(transport->getClientContext().shared_from_this()) {}

ConnectionProtocolClient::~ConnectionProtocolClient() = default;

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

} // namespace client
