/*
 * Supplies what is particular to local TCP forwards: the channel type, the event codes for start
 * and stop, and the channel built around a socket.
 */
#include "client/LocalForwardingChannelFactoryImpl.hpp"

#include "common/events/EventCodes.hpp"
#include "orvanta/ssh/LocalForwardingChannel.hpp"

namespace client {

std::string LocalForwardingChannelFactoryImpl::getChannelType() const {
    return orvanta::ssh::LocalForwardingChannel::CHANNEL_TYPE;
}

uint32_t LocalForwardingChannelFactoryImpl::getStartedEventCode() const {
    return common::events::EventCodes::EVENT_FORWARDING_LOCAL_STARTED;
}

uint32_t LocalForwardingChannelFactoryImpl::getStoppedEventCode() const {
    return common::events::EventCodes::EVENT_FORWARDING_LOCAL_STOPPED;
}

std::shared_ptr<orvanta::ssh::SocketForwardingChannel> LocalForwardingChannelFactoryImpl::createChannel(
    const std::string&, const std::shared_ptr<orvanta::ssh::Connection>& connection,
    const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
    std::shared_ptr<common::nio::SocketChannel> socket, orvanta::ssh::SshContext&) {
    // The socket reference is moved into the channel, so none is kept here. A request without a
    // destination gives an empty host and port 0, where reading the bare optionals would throw.
    return std::make_shared<orvanta::ssh::LocalForwardingChannel>(
        connection, std::move(socket), request->getDestinationAddress().value_or(""),
        request->getDestinationPort().value_or(0));
}

} // namespace client
