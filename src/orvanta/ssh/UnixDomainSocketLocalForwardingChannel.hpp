#pragma once
// "direct-streamlocal@openssh.com": the channel of one socket accepted by a
// local forward, towards a Unix-domain socket path on the server.
#include "orvanta/ssh/AbstractLocalSocketForwardingChannel.hpp"

#include <string>

namespace orvanta::ssh {

class UnixDomainSocketLocalForwardingChannel : public AbstractLocalSocketForwardingChannel {
public:
    static constexpr const char* CHANNEL_TYPE = "direct-streamlocal@openssh.com";

    UnixDomainSocketLocalForwardingChannel(const std::shared_ptr<Connection>& connection,
                                           std::shared_ptr<common::nio::SocketChannel> socket, std::string socketPath);

    std::string targetToConnect() const override { return socketPath_; }

protected:
    // The socket path, an empty reserved string and a zero reserved uint32.
    std::optional<std::vector<uint8_t>> createChannel() override;

private:
    const std::string socketPath_;
};

} // namespace orvanta::ssh
