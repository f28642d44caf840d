#pragma once
// The listening factory of one local TCP forward: a "direct-tcpip" channel for
// each accepted socket, towards the request's destination host and port.
#include "orvanta/ssh/SocketListeningForwardingChannelFactoryImpl.hpp"

namespace client {

class LocalForwardingChannelFactoryImpl final : public orvanta::ssh::TCPSocketListeningForwardingChannelFactoryImpl {
public:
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
