#pragma once
// The client's "forwarded-streamlocal@openssh.com" channel: the remote forwards it matches are those
// this client's forwarding manager attached to the connection.
#include "orvanta/ssh/UnixDomainSocketRemoteForwardingChannel.hpp"

namespace client {

class UnixDomainSocketRemoteForwardingClientChannel final : public orvanta::ssh::UnixDomainSocketRemoteForwardingChannel {
public:
    explicit UnixDomainSocketRemoteForwardingClientChannel(const std::shared_ptr<orvanta::ssh::Connection>& connection);

protected:
    std::vector<Handle> attachedForwards() override;
};

} // namespace client
