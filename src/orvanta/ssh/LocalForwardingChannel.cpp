/*
 * Describes one forwarded connection to the peer: the constructor fixes the target and hands the
 * socket to the base class, and createChannel later builds the payload from that target and the
 * socket's remote address.
 */
#include "orvanta/ssh/LocalForwardingChannel.hpp"

#include "common/nio/SocketChannel.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"

namespace orvanta::ssh {

LocalForwardingChannel::LocalForwardingChannel(const std::shared_ptr<Connection>& connection,
                                               std::shared_ptr<common::nio::SocketChannel> socket,
                                               std::string hostToConnect, int32_t portToConnect)
    : AbstractLocalSocketForwardingChannel(CHANNEL_TYPE, connection, std::move(socket)),
      hostToConnect_(std::move(hostToConnect)), portToConnect_(portToConnect) {}

std::optional<std::vector<uint8_t>> LocalForwardingChannel::createChannel() {
    const auto socket = getSocketChannel();
    // Without a socket there is no originator to report, so no payload is built.
    if (!socket) throw common::util::IOException("Forwarding socket is closed");
    const auto originator = socket->getRemoteAddress();
    // Also kept in the member, so getOriginatingHost is empty until this has run.
    originatingHost_ = originator.getHostString();
    common::util::ByteArrayWriter writer;
    writer.writeString(hostToConnect_);
    writer.writeInt(portToConnect_);
    writer.writeString(originatingHost_);
    writer.writeInt(originator.getPort());
    return writer.toByteArray();
}

} // namespace orvanta::ssh
