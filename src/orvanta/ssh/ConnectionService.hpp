#pragma once
// The connection protocol as the connection registry and its connections see
// it: the transport it runs on and the opening of channels. ConnectionProtocol
// implements it.
#include <memory>

namespace orvanta::ssh {

class ChannelNG;
class SshTransport;

class ConnectionService {
public:
    virtual ~ConnectionService() = default;

    virtual std::shared_ptr<SshTransport> getTransport() const = 0;
    // Starts opening the channel on the connection.
    virtual void openChannel(const std::shared_ptr<ChannelNG>& channel) = 0;
};

} // namespace orvanta::ssh
