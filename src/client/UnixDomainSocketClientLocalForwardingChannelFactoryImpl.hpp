#pragma once
// The listening factory of one local Unix-socket forward: a
// "direct-streamlocal@openssh.com" channel for each accepted socket, towards
// the request's destination path.
#include "orvanta/ssh/SocketListeningForwardingChannelFactoryImpl.hpp"

namespace client {

class UnixDomainSocketClientLocalForwardingChannelFactoryImpl final
    : public orvanta::ssh::UnixDomainSocketForwardingChannelFactory {
public:
    UnixDomainSocketClientLocalForwardingChannelFactoryImpl()
        : UnixDomainSocketForwardingChannelFactory(common::forwarding::ForwardingRequest::ForwardingType::LOCAL) {}

    std::string getChannelType() const override;
    uint32_t getStartedEventCode() const override;
    uint32_t getStoppedEventCode() const override;

protected:
    std::shared_ptr<orvanta::ssh::SocketForwardingChannel> createChannel(
        const std::string& channelType, const std::shared_ptr<orvanta::ssh::Connection>& connection,
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
        std::shared_ptr<common::nio::SocketChannel> socket, orvanta::ssh::SshContext& context) override;
};

} // namespace client
