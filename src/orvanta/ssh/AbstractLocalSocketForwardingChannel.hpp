#pragma once
// The base of the channels this side opens for a socket that a local listener
// has already accepted: the socket is registered once the peer confirms.
#include "orvanta/ssh/SocketForwardingChannel.hpp"

namespace orvanta::ssh {

class AbstractLocalSocketForwardingChannel : public SocketForwardingChannel {
public:
    AbstractLocalSocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                                         std::shared_ptr<common::nio::SocketChannel> socket);

    // The socket came connected: only logged if the engine ever calls it.
    bool finishConnect(const std::shared_ptr<common::nio::SelectionKey>& key) override;

protected:
    void onChannelOpenConfirmation() override;
    void onChannelOpenFailure() override;
    void onRegistrationComplete() override;
};

} // namespace orvanta::ssh
