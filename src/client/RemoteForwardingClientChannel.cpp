/*
 * Supplies the base channel with the remote forwards to match, looked up afresh from the channel's
 * own connection each time it asks.
 */
#include "client/RemoteForwardingClientChannel.hpp"

#include "client/RemoteForwardsOfConnection.hpp"

namespace client {

RemoteForwardingClientChannel::RemoteForwardingClientChannel(const std::shared_ptr<orvanta::ssh::Connection>& connection)
    : RemoteForwardingChannel(connection) {}

std::vector<RemoteForwardingClientChannel::Handle> RemoteForwardingClientChannel::attachedForwards() {
    return remoteForwardsOf(ChannelNG::getConnection());
}

} // namespace client
