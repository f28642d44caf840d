// Opening channels in both directions. No channel type exists yet: every open
// from the peer is refused, and this side opens none.
#include "orvanta/ssh/ConnectionProtocol.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

namespace orvanta::ssh {

using common::logger::Log;

namespace {
constexpr int SSH_MSG_CHANNEL_OPEN_FAILURE = 92;
constexpr int SSH_OPEN_UNKNOWN_CHANNEL_TYPE = 3;
} // namespace

void ConnectionProtocol::openChannel(const std::shared_ptr<ChannelNG>&) {
    throw common::ssh::SshException("Channels are not supported on this connection",
                                    common::ssh::SshException::UNSUPPORTED_OPERATION);
}

void ConnectionProtocol::sendChannelOpenConfirmation(const std::shared_ptr<ChannelNG>&, const std::vector<uint8_t>&) {}

void ConnectionProtocol::sendChannelOpenFailure(const std::shared_ptr<ChannelNG>& channel) { freeChannel(*channel); }

void ConnectionProtocol::processChannelOpen(common::util::ByteArrayReader& reader) {
    const std::string type = reader.readString();
    const int64_t sender = reader.readInt();
    const std::string text = "Unknown channel type " + type;
    common::util::ByteArrayWriter out;
    out.write(SSH_MSG_CHANNEL_OPEN_FAILURE);
    out.writeInt(sender);
    out.writeInt(SSH_OPEN_UNKNOWN_CHANNEL_TYPE);
    out.writeString(text);
    out.writeString("");
    postMessage(std::make_shared<ByteArrayMessage>(out.array()));
    Log::debug("Sent SSH_MSG_CHANNEL_OPEN_FAILURE {} {} remote={}", text, SSH_OPEN_UNKNOWN_CHANNEL_TYPE, sender);
}

// This side opens no channel yet, so there is nothing to confirm or refuse.
void ConnectionProtocol::processChannelOpenConfirmation(common::util::ByteArrayReader& reader) {
    Log::debug("Dropping SSH_MSG_CHANNEL_OPEN_CONFIRMATION channel={}", reader.readInt());
}

void ConnectionProtocol::processChannelOpenFailure(common::util::ByteArrayReader& reader) {
    Log::debug("Dropping SSH_MSG_CHANNEL_OPEN_FAILURE channel={}", reader.readInt());
}

} // namespace orvanta::ssh
