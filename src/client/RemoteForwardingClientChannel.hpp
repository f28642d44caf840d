#pragma once
// The client's "forwarded-tcpip" channel: the remote forwards it matches are those
// this client's forwarding manager attached to the connection.
#include "orvanta/ssh/RemoteForwardingChannel.hpp"

namespace client {

class RemoteForwardingClientChannel final : public orvanta::ssh::RemoteForwardingChannel {
public:
    explicit RemoteForwardingClientChannel(const std::shared_ptr<orvanta::ssh::Connection>& connection);

protected:
    std::vector<Handle> attachedForwards() override;
};

} // namespace client
