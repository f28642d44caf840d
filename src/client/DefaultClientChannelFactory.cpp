/*
 * Turns the type name of a channel the server opens into a new channel object on the connection,
 * trying the two remote-forward types first and handing other names to a virtual hook.
 */
#include "client/DefaultClientChannelFactory.hpp"

#include "client/RemoteForwardingClientChannel.hpp"
#include "client/UnixDomainSocketRemoteForwardingClientChannel.hpp"
#include "common/ssh/UnsupportedChannelException.hpp"

namespace client {

std::shared_ptr<orvanta::ssh::ChannelNG> DefaultClientChannelFactory::createChannel(
    const std::string& channelType, const std::shared_ptr<orvanta::ssh::Connection>& connection) {
    if (channelType == orvanta::ssh::RemoteForwardingChannel::CHANNEL_TYPE)
        return std::make_shared<RemoteForwardingClientChannel>(connection);
    if (channelType == orvanta::ssh::UnixDomainSocketRemoteForwardingChannel::CHANNEL_TYPE)
        return std::make_shared<UnixDomainSocketRemoteForwardingClientChannel>(connection);
    return onCreateChannel(channelType, connection);
}

std::shared_ptr<orvanta::ssh::ChannelNG> DefaultClientChannelFactory::onCreateChannel(
    const std::string& channelType, const std::shared_ptr<orvanta::ssh::Connection>&) {
    // The base hook knows no further types and throws; a subclass that supports more returns its
    // channel from here instead.
    throw common::ssh::UnsupportedChannelException(channelType + " is not a supported channel type");
}

} // namespace client
