/*
 * Builds the type-specific data of the channel's open request, while the base class takes the
 * channel type and the accepted socket.
 */
#include "orvanta/ssh/UnixDomainSocketLocalForwardingChannel.hpp"

#include "common/nio/SocketChannel.hpp"
#include "common/util/ByteArrayWriter.hpp"

namespace orvanta::ssh {

UnixDomainSocketLocalForwardingChannel::UnixDomainSocketLocalForwardingChannel(
    const std::shared_ptr<Connection>& connection, std::shared_ptr<common::nio::SocketChannel> socket,
    std::string socketPath)
    : AbstractLocalSocketForwardingChannel(CHANNEL_TYPE, connection, std::move(socket)),
      socketPath_(std::move(socketPath)) {}

std::optional<std::vector<uint8_t>> UnixDomainSocketLocalForwardingChannel::createChannel() {
    common::util::ByteArrayWriter writer;
    writer.writeString(socketPath_);
    // Both reserved fields must be written although they carry nothing, as the server reads the
    // data by position.
    writer.writeString("");
    writer.writeInt(0);
    return writer.toByteArray();
}

} // namespace orvanta::ssh
