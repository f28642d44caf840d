#pragma once
// Unix-socket remote forwards: "streamlocal-forward@openssh.com" asks the
// server to listen on a path, "cancel-streamlocal-forward@openssh.com" stops it.
#include "orvanta/ssh/RemoteForwardRequestHandler.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace client {

// Each start and stop blocks its caller for up to 60000 ms.
class UnixDomainSocketRemoteForwardRequestHandler final
    : public orvanta::ssh::RemoteForwardRequestHandler,
      public std::enable_shared_from_this<UnixDomainSocketRemoteForwardRequestHandler> {
public:
    // DOMAIN_SOCKETS requests only.
    bool isHandled(const common::forwarding::ForwardingRequest& request,
                   const orvanta::ssh::ConnectionProtocol& connectionProtocol) const override;
    // SshException 14 "Remote domain socket forwarding on interface P failed"
    // when refused or unanswered, 5 with the I/O error as cause.
    std::shared_ptr<common::forwarding::ForwardingHandle> startRemoteForward(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
        const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol,
        const Accepted& accepted) override;
    // SshException 14 "Cancel remote domain socket forwarding on interface P
    // failed" when refused or unanswered, 5 with the I/O error as cause. The
    // port and destination are not sent.
    void stopRemoteForward(const std::string& bindPath, int32_t boundPort, const std::string& destinationPath,
                           int32_t destinationPort, orvanta::ssh::ConnectionProtocol& connectionProtocol);
};

} // namespace client
