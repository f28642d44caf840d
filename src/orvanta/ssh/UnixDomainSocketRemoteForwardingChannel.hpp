#pragma once
// "forwarded-streamlocal@openssh.com": a connection that reached one of this
// side's remote Unix-socket forwards, connected here to that forward's
// destination path.
#include "orvanta/ssh/AbstractRemoteSocketForwardingChannel.hpp"

#include <string>

namespace orvanta::ssh {

class UnixDomainSocketRemoteForwardingChannel : public AbstractRemoteSocketForwardingChannel {
public:
    static constexpr const char* CHANNEL_TYPE = "forwarded-streamlocal@openssh.com";

    explicit UnixDomainSocketRemoteForwardingChannel(const std::shared_ptr<Connection>& connection);

    std::string targetToConnect() const override { return socketPath_; }

protected:
    // The socket path picks the first Unix-socket forward bound to it.
    OpenResult openChannel(std::optional<std::vector<uint8_t>> requestData) override;
    // A non-blocking Unix-domain stream socket.
    virtual std::shared_ptr<common::nio::SocketChannel> createSocketChannel();

private:
    std::string socketPath_;
};

} // namespace orvanta::ssh
