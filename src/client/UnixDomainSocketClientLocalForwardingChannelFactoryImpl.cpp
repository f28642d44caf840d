/*
 * Supplies what sets a local Unix-socket forward apart from other listening forwards: its channel
 * type, its start and stop events, and the channel made for an accepted socket.
 */
#include "client/UnixDomainSocketClientLocalForwardingChannelFactoryImpl.hpp"

#include "common/events/EventCodes.hpp"
#include "orvanta/ssh/UnixDomainSocketLocalForwardingChannel.hpp"

namespace client {

std::string UnixDomainSocketClientLocalForwardingChannelFactoryImpl::getChannelType() const {
    return orvanta::ssh::UnixDomainSocketLocalForwardingChannel::CHANNEL_TYPE;
}

uint32_t UnixDomainSocketClientLocalForwardingChannelFactoryImpl::getStartedEventCode() const {
    return common::events::EventCodes::EVENT_FORWARDING_LOCAL_STARTED;
}

uint32_t UnixDomainSocketClientLocalForwardingChannelFactoryImpl::getStoppedEventCode() const {
    return common::events::EventCodes::EVENT_FORWARDING_LOCAL_STOPPED;
}

// The type name and context go unused because this factory makes one kind of channel. The request
// must not be null. The accepted socket is moved into the channel, and a request without a
// destination path yields an empty one.
std::shared_ptr<orvanta::ssh::SocketForwardingChannel> UnixDomainSocketClientLocalForwardingChannelFactoryImpl::createChannel(
    const std::string&, const std::shared_ptr<orvanta::ssh::Connection>& connection,
    const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
    std::shared_ptr<common::nio::SocketChannel> socket, orvanta::ssh::SshContext&) {
    return std::make_shared<orvanta::ssh::UnixDomainSocketLocalForwardingChannel>(
        connection, std::move(socket), request->getDestinationPath().value_or(""));
}

} // namespace client
