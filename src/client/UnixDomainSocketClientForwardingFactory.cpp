/*
 * Selects Unix-domain socket requests by their protocol and gives each its own listening channel
 * factory.
 */
#include "client/UnixDomainSocketClientForwardingFactory.hpp"

#include "client/UnixDomainSocketClientLocalForwardingChannelFactoryImpl.hpp"

namespace client {

// The request is not needed here; the channel factory receives it again for each channel it
// creates.
std::shared_ptr<orvanta::ssh::ForwardingChannelFactory> UnixDomainSocketClientForwardingFactory::createChannelFactory(
    const std::shared_ptr<const common::forwarding::ForwardingRequest>&) {
    return std::make_shared<UnixDomainSocketClientLocalForwardingChannelFactoryImpl>();
}

bool UnixDomainSocketClientForwardingFactory::isHandled(const common::forwarding::ForwardingRequest& request) const {
    return request.protocol() == common::forwarding::ForwardingRequest::Protocol::DOMAIN_SOCKETS;
}

} // namespace client
