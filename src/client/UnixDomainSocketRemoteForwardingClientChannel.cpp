/*
 * Gives the shared remote-forwarding channel the client's list of forwards to match against.
 */
#include "client/UnixDomainSocketRemoteForwardingClientChannel.hpp"

#include "client/RemoteForwardsOfConnection.hpp"

namespace client {

UnixDomainSocketRemoteForwardingClientChannel::UnixDomainSocketRemoteForwardingClientChannel(const std::shared_ptr<orvanta::ssh::Connection>& connection)
    : UnixDomainSocketRemoteForwardingChannel(connection) {}

// Looks the forwards up by this channel's own connection at each call and keeps no copy.
std::vector<UnixDomainSocketRemoteForwardingClientChannel::Handle> UnixDomainSocketRemoteForwardingClientChannel::attachedForwards() {
    return remoteForwardsOf(ChannelNG::getConnection());
}

} // namespace client
