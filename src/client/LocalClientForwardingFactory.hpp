#pragma once
// The client's providers of local forwards: TCP, and Unix-domain sockets.
#include "client/ClientForwardingFactory.hpp"

namespace client {

class LocalClientForwardingFactory final : public ClientForwardingFactory {
public:
    std::shared_ptr<orvanta::ssh::ForwardingChannelFactory> createChannelFactory(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request) override;
    bool isHandled(const common::forwarding::ForwardingRequest& request) const override;
};

} // namespace client
