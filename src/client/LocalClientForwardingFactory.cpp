/*
 * Claims TCP forwarding requests and builds a new listening channel factory for one on demand; the
 * request goes unread here, since that factory is handed it with each channel.
 */
#include "client/LocalClientForwardingFactory.hpp"

#include "client/LocalForwardingChannelFactoryImpl.hpp"

namespace client {

std::shared_ptr<orvanta::ssh::ForwardingChannelFactory> LocalClientForwardingFactory::createChannelFactory(
    const std::shared_ptr<const common::forwarding::ForwardingRequest>&) {
    return std::make_shared<LocalForwardingChannelFactoryImpl>();
}

bool LocalClientForwardingFactory::isHandled(const common::forwarding::ForwardingRequest& request) const {
    return request.protocol() == common::forwarding::ForwardingRequest::Protocol::TCP;
}

} // namespace client
