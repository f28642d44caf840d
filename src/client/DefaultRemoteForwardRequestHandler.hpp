#pragma once
// TCP remote forwards: "tcpip-forward" asks the server to listen,
// "cancel-tcpip-forward" stops it.
#include "orvanta/ssh/RemoteForwardRequestHandler.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace client {

// Each start and stop blocks its caller for up to 60000 ms.
class DefaultRemoteForwardRequestHandler final
    : public orvanta::ssh::RemoteForwardRequestHandler,
      public std::enable_shared_from_this<DefaultRemoteForwardRequestHandler> {
public:
    // TCP requests only.
    bool isHandled(const common::forwarding::ForwardingRequest& request,
                   const orvanta::ssh::ConnectionProtocol& connectionProtocol) const override;
    // SshException 14 "Remote forwarding on interface A:P failed" when refused
    // or unanswered, 5 with the I/O error as cause. The bound port is the
    // reply's, or the requested one when the reply carries none.
    std::shared_ptr<common::forwarding::ForwardingHandle> startRemoteForward(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
        const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol,
        const Accepted& accepted) override;
    // SshException 14 "Cancel remote forwarding on interface A:P failed" when
    // refused or unanswered, 5 with the I/O error as cause.
    void stopRemoteForward(const std::string& bindAddress, int32_t boundPort, const std::string& destinationHost,
                           int32_t destinationPort, orvanta::ssh::ConnectionProtocol& connectionProtocol);
};

} // namespace client
