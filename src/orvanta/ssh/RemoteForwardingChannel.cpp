/*
 * Handles a channel the peer opens for a connection that reached a remote forward. The open
 * request is parsed, matched against the attached forwards and checked against the forwarding
 * policy, and only then is a socket made and its connect started. The rest of the channel's life,
 * from the connect's outcome to moving data, belongs to the base classes.
 */
#include "orvanta/ssh/RemoteForwardingChannel.hpp"

#include "common/forwarding/ForwardingRequest.hpp"
#include "common/logger/Log.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/util/ByteArrayReader.hpp"

namespace orvanta::ssh {

using common::forwarding::ForwardingRequest;
using common::logger::Log;

namespace {

// Numeric addresses need no lookup; names are resolved here, on the thread
// that handles the open, and the first address is taken.
common::net::SocketAddress addressOf(const std::string& host, int32_t port) {
    try {
        return common::net::SocketAddress::numeric(host, port);
    } catch (const std::exception&) {
        return common::net::SocketAddress::resolve(host, port).front();
    }
}

} // namespace

RemoteForwardingChannel::RemoteForwardingChannel(const std::shared_ptr<Connection>& connection)
    : AbstractRemoteSocketForwardingChannel(CHANNEL_TYPE, connection) {}

std::string RemoteForwardingChannel::targetToConnect() const {
    // Reads "null:0" until openChannel() has matched a forward.
    return hostToConnect_.value_or("null") + ":" + std::to_string(portToConnect_);
}

std::shared_ptr<common::nio::SocketChannel> RemoteForwardingChannel::createSocketChannel(int family) {
    auto socket = common::nio::SocketChannel::open(family);
    socket->configureBlocking(false);
    socket->setTcpNoDelay(true);
    return socket;
}

AbstractRemoteSocketForwardingChannel::OpenResult RemoteForwardingChannel::openChannel(
    std::optional<std::vector<uint8_t>> requestData) {
    return guardOpen([&]() -> OpenResult {
        common::util::ByteArrayReader reader(requestData.value_or(std::vector<uint8_t>{}));
        // The fields must be read in this order: connected address and port, then the originator's
        // host and port.
        const std::string connectedAddress = reader.readString();
        const auto connectedPort = static_cast<int32_t>(reader.readInt());
        originatingHost_ = reader.readString();
        reader.readInt(); // originator port

        Handle forward;
        for (const auto& handle : attachedForwards()) {
            const auto& request = handle->request();
            const int32_t bound = handle->boundPort().value_or(0);
            Log::debug("Matching forward:  {} against {}:{}", request->bindName(), bound, connectedPort);
            if (request->protocol() != ForwardingRequest::Protocol::TCP) continue;
            if (request->getBindAddress().value_or("") == connectedAddress && bound == connectedPort) {
                forward = handle;
                break;
            }
        }
        // This call must not return, because forward is dereferenced next.
        if (!forward) notAvailable();

        const auto& request = forward->request();
        // Stored before the policy check, so targetToConnect() can name the target even if the
        // check or the connect fails.
        hostToConnect_ = request->destinationAddress();
        portToConnect_ = request->destinationPort();
        checkPolicy(*ForwardingRequest::ofTcpDestination(*hostToConnect_, portToConnect_));

        const auto address = addressOf(*hostToConnect_, portToConnect_);
        return startConnect(createSocketChannel(address.family()), address);
    });
}

} // namespace orvanta::ssh
