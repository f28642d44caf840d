#pragma once
// A provider of remote forwards: asks the peer to listen for the requests it
// handles and answers the forward's handle.
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"

#include <functional>
#include <memory>

namespace orvanta::ssh {

class ConnectionProtocol;

class RemoteForwardRequestHandler {
public:
    // Given the new forward's handle on the thread that processes the peer's
    // acceptance, before the peer's next message is dispatched: a channel the
    // peer opens for the forward right after accepting it must find it there.
    // It must not wait for the peer.
    using Accepted = std::function<void(const std::shared_ptr<common::forwarding::ForwardingHandle>& handle)>;

    virtual ~RemoteForwardRequestHandler() = default;

    virtual bool isHandled(const common::forwarding::ForwardingRequest& request,
                           const ConnectionProtocol& connectionProtocol) const = 0;
    // Blocks for the peer's answer; fails with SshException. When the peer
    // accepts, accepted (unless empty) is given the handle that is returned,
    // before this returns.
    virtual std::shared_ptr<common::forwarding::ForwardingHandle> startRemoteForward(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
        const std::shared_ptr<ConnectionProtocol>& connectionProtocol, const Accepted& accepted) = 0;
};

} // namespace orvanta::ssh
