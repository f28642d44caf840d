#pragma once
// The base of the channels the peer opens for a remote forward: this side
// finds the forward, asks the forwarding policy and connects a socket to the
// forward's destination. A connect that completes at once confirms the open
// before openChannel returns; one still in progress is answered from the
// connect selector thread by finishConnect.
#include "common/forwarding/ForwardingHandle.hpp"
#include "orvanta/ssh/SocketForwardingChannel.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common::forwarding { class ForwardingRequest; }
namespace common::net { class SocketAddress; }

namespace orvanta::ssh {

class AbstractRemoteSocketForwardingChannel : public SocketForwardingChannel {
public:
    using Handle = std::shared_ptr<common::forwarding::ForwardingHandle>;
    using OpenResult = std::optional<std::vector<uint8_t>>;

    AbstractRemoteSocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection);

    // Confirms the peer's open, or refuses it with reason 2 "Connection
    // failed." and frees the id. Only the first call acts.
    bool finishConnect(const std::shared_ptr<common::nio::SelectionKey>& key) override;

    // The connect selector registers this channel too: until the connect has
    // completed, its key is the connect's and is left alone.
    void registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>& channel,
                               const std::shared_ptr<common::nio::SelectionKey>& key,
                               const std::shared_ptr<orvanta::nio::SelectorThread>& thread) override;
    void setSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key) override;

protected:
    // The remote forwards attached to this connection, in their stored order.
    virtual std::vector<Handle> attachedForwards() = 0;

    // Runs the open's steps. Their ChannelOpenException and the deferral pass
    // through; any other error closes the socket and refuses with reason 2 and
    // the error's message.
    OpenResult guardOpen(const std::function<OpenResult()>& steps);
    // CONNECT of the destination for a remote forward. ChannelOpenException 1
    // "User does not have permission" when the policy refuses.
    void checkPolicy(const common::forwarding::ForwardingRequest& destination);
    // Makes the socket the channel's and starts a non-blocking connect. No
    // data when connected at once; else registered with the connect selectors
    // and WriteOperationRequest, so that the open is answered later.
    OpenResult startConnect(std::shared_ptr<common::nio::SocketChannel> socket,
                            const common::net::SocketAddress& address);

    [[noreturn]] static void notAvailable();

    // Registers the socket once the open is confirmed; a channel nothing
    // could register is closed, or the peer's connection would hang.
    void onChannelOpenConfirmation() override;
    void onChannelOpenFailure() override;
    void onRegistrationComplete() override;
};

} // namespace orvanta::ssh
