#pragma once
// The client's provider of local Unix-domain socket forwards.
#include "client/ClientForwardingFactory.hpp"

namespace client {

class UnixDomainSocketClientForwardingFactory final : public ClientForwardingFactory {
public:
    std::shared_ptr<orvanta::ssh::ForwardingChannelFactory> createChannelFactory(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request) override;
    bool isHandled(const common::forwarding::ForwardingRequest& request) const override;
};

} // namespace client
