/*
 * Answers a server's request to open a channel for a connection to a forwarded Unix socket. The
 * path in the request is matched against the attached forwards, and the destination of the
 * matching one is checked against the policy before a non-blocking connect starts.
 */
#include "orvanta/ssh/UnixDomainSocketRemoteForwardingChannel.hpp"

#include "common/forwarding/ForwardingRequest.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/util/ByteArrayReader.hpp"

#include <sys/socket.h>

namespace orvanta::ssh {

using common::forwarding::ForwardingRequest;

UnixDomainSocketRemoteForwardingChannel::UnixDomainSocketRemoteForwardingChannel(
    const std::shared_ptr<Connection>& connection)
    : AbstractRemoteSocketForwardingChannel(CHANNEL_TYPE, connection) {}

std::shared_ptr<common::nio::SocketChannel> UnixDomainSocketRemoteForwardingChannel::createSocketChannel() {
    auto socket = common::nio::SocketChannel::open(AF_UNIX);
    socket->configureBlocking(false);
    return socket;
}

AbstractRemoteSocketForwardingChannel::OpenResult UnixDomainSocketRemoteForwardingChannel::openChannel(
    std::optional<std::vector<uint8_t>> requestData) {
    return guardOpen([&]() -> OpenResult {
        common::util::ByteArrayReader reader(requestData.value_or(std::vector<uint8_t>{}));
        const std::string path = reader.readString();
        // Read only to consume the field; its value has no influence.
        reader.readString(); // reserved

        Handle forward;
        for (const auto& handle : attachedForwards()) {
            const auto& request = handle->request();
            if (request->protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS &&
                request->getBindPath().value_or("") == path) {
                forward = handle;
                break;
            }
        }
        // Must not return, because the code below dereferences forward.
        if (!forward) notAvailable();

        // The destination comes from the forward's own request, not from the server's message: the
        // server can only select among the attached forwards.
        socketPath_ = forward->request()->destinationPath();
        checkPolicy(*ForwardingRequest::ofDomainSocketDestination(socketPath_));
        return startConnect(createSocketChannel(), common::net::SocketAddress::fromPath(socketPath_));
    });
}

} // namespace orvanta::ssh
