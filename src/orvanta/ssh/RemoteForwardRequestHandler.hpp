#pragma once
// A provider of remote forwards: asks the peer to listen for the requests it
// handles and answers the forward's handle.
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"

#include <memory>

namespace orvanta::ssh {

class ConnectionProtocol;

class RemoteForwardRequestHandler {
public:
    virtual ~RemoteForwardRequestHandler() = default;

    virtual bool isHandled(const common::forwarding::ForwardingRequest& request,
                           const ConnectionProtocol& connectionProtocol) const = 0;
    // Blocks for the peer's answer; fails with SshException.
    virtual std::shared_ptr<common::forwarding::ForwardingHandle> startRemoteForward(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
        const std::shared_ptr<ConnectionProtocol>& connectionProtocol) = 0;
};

} // namespace orvanta::ssh
