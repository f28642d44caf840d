#pragma once
// A provider of local forwards: makes the listening channel factory of one
// forward for the requests it handles.
#include "common/forwarding/ForwardingRequest.hpp"

#include <memory>

namespace orvanta::ssh {

class ForwardingChannelFactory;

class ForwardingFactory {
public:
    virtual ~ForwardingFactory() = default;

    // A new channel factory for that one forward.
    virtual std::shared_ptr<ForwardingChannelFactory> createChannelFactory(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request) = 0;
    virtual bool isHandled(const common::forwarding::ForwardingRequest& request) const = 0;
};

} // namespace orvanta::ssh
