// Opening channels in both directions (RFC 4254 section 5.1): CHANNEL_OPEN,
// its confirmation and its refusal, the checks on the peer's values, and the
// refusals this side sends. Every failed open gives its id back.
#include "orvanta/ssh/ConnectionProtocol.hpp"

#include "common/logger/Log.hpp"
#include "common/nio/WriteOperationRequest.hpp"
#include "common/permissions/PermissionDeniedException.hpp"
#include "common/ssh/ChannelOpenException.hpp"
#include "common/ssh/UnsupportedChannelException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/ConnectionWire.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"

#include <utility>

namespace orvanta::ssh {

using common::logger::Log;
using common::ssh::ChannelOpenException;
using common::util::ByteBuffer;
using namespace orvanta::ssh::wire;

namespace {

// Wider than the 32-bit packet size it is compared with, so that size is widened with its sign and
// a negative one falls below the limit.
constexpr int64_t MINIMUM_REMOTE_PACKET = 4096;
constexpr const char* PACKET_SIZE_REFUSAL = "Maximum remote packet size must be >= 4096 bytes";
constexpr const char* CHANNELS_EXHAUSTED = "Maximum number of open channels exceeded";
constexpr const char* CONNECT_FAILED = "Connection failed.";
constexpr const char* UNEXPECTED_OPEN_RESPONSE = "Unexpected channel open response for channel ";

// The window's current space and our packet size, as both open messages carry them. The
// writer holds the transport's queue here, which comes after the window in the lock
// order: the space is read without the window's monitor.
void putLocalWindow(ByteBuffer& buffer, ChannelNG& channel) {
    putUint32(buffer, static_cast<uint32_t>(channel.getLocalWindow().getWindowSpaceSnapshot()));
    putUint32(buffer, static_cast<uint32_t>(channel.getLocalPacket()));
}

} // namespace

// ---- Messages -------------------------------------------------------------------

class ConnectionProtocol::ChannelOpenMessage final : public common::sshd::SshMessage {
public:
    ChannelOpenMessage(std::shared_ptr<ChannelNG> channel, std::optional<std::vector<uint8_t>> data)
        : channel_(std::move(channel)), data_(std::move(data)) {}

    // Runs when the transport writes the message, not when it is posted: the local id and window
    // space are read from the channel at that moment. The extra data goes in raw at the end, with
    // no length in front, and absent data adds no bytes.
    bool writeMessageIntoBuffer(ByteBuffer& buffer) override {
        putByte(buffer, SSH_MSG_CHANNEL_OPEN);
        putString(buffer, channel_->getChannelType());
        putUint32(buffer, static_cast<uint32_t>(channel_->getLocalId()));
        putLocalWindow(buffer, *channel_);
        if (data_) buffer.put(*data_);
        return true;
    }
    bool hasLocalSentNotice() const override { return true; } // only logs
    void messageSent(uint64_t) override {
        Log::debug("Sent SSH_MSG_CHANNEL_OPEN channel={} channelType={}", channel_->getLocalId(),
                   channel_->getChannelType());
    }
    // Counts the extra data alone; the type and the numbers are read from the channel while
    // writing.
    std::size_t heldBytes() const override { return data_ ? data_->size() : 0; }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const std::optional<std::vector<uint8_t>> data_;
};

class ConnectionProtocol::ChannelOpenConfirmationMessage final : public common::sshd::SshMessage {
public:
    explicit ChannelOpenConfirmationMessage(std::shared_ptr<ChannelNG> channel) : channel_(std::move(channel)) {}

    // The peer's id goes first because it names the recipient; ours follows so that the peer can
    // address this channel. The channel must therefore know its remote id before this message is
    // posted.
    bool writeMessageIntoBuffer(ByteBuffer& buffer) override {
        putByte(buffer, SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
        putUint32(buffer, static_cast<uint32_t>(channel_->getRemoteId()));
        putUint32(buffer, static_cast<uint32_t>(channel_->getLocalId()));
        putLocalWindow(buffer, *channel_);
        return true;
    }
    bool hasLocalSentNotice() const override { return true; } // only logs
    bool answersPeer() const override { return true; }
    void messageSent(uint64_t) override {
        Log::debug("Sent SSH_MSG_CHANNEL_OPEN_CONFIRMATION channel={} remote={}", channel_->getLocalId(),
                   channel_->getRemoteId());
    }
    std::size_t heldBytes() const override { return 0; }

private:
    const std::shared_ptr<ChannelNG> channel_;
};

// Holds plain values instead of a channel, so an open can be refused before a channel exists, and
// the message stays valid after the channel's id has been given back.
class ConnectionProtocol::ChannelFailureMessage final : public common::sshd::SshMessage {
public:
    ChannelFailureMessage(int32_t remoteId, int32_t reason, std::string description)
        : remoteId_(remoteId), reason_(reason), description_(std::move(description)) {}

    bool writeMessageIntoBuffer(ByteBuffer& buffer) override {
        putByte(buffer, SSH_MSG_CHANNEL_OPEN_FAILURE);
        putUint32(buffer, static_cast<uint32_t>(remoteId_));
        putUint32(buffer, static_cast<uint32_t>(reason_));
        putString(buffer, description_);
        putString(buffer, ""); // language tag
        return true;
    }
    bool answersPeer() const override { return true; }
    bool hasLocalSentNotice() const override { return true; } // only logs
    void messageSent(uint64_t) override {
        Log::debug("Sent SSH_MSG_CHANNEL_OPEN_FAILURE {} {} remote={}", description_, reason_, remoteId_);
    }
    std::size_t heldBytes() const override { return description_.size(); }

private:
    const int32_t remoteId_;
    const int32_t reason_;
    const std::string description_;
};

// ---- Our open --------------------------------------------------------------------

void ConnectionProtocol::openChannel(const std::shared_ptr<ChannelNG>& channel) {
    if (!channel) throw common::util::IllegalArgumentException("No channel to open");
    // Outside the try block, so an exception from binding reaches the caller without failing the
    // channel. shared_from_this needs this object to be owned by a shared_ptr already.
    channel->bind(shared_from_this(), connection_);
    // Tells the handlers below whether there is an id to give back; an exception thrown before the
    // allocation leaves none.
    bool allocated = false;
    try {
        // Taken before allocateChannel locks channelsMutex_, which is the lock order of this
        // class. It is held until the open message is posted, and unwinding releases it before a
        // handler below calls fail.
        std::unique_lock lock(channel->monitor());
        const int32_t id = allocateChannel(channel);
        if (id < 0) {
            // Released by hand so that fail runs without the monitor here too, as it does in the
            // handlers. The caller gets a normal return, and the failure reaches it through the
            // channel.
            lock.unlock();
            Log::debug("Failed to allocate channel {}", channel->getChannelType());
            channel->fail();
            return;
        }
        allocated = true;
        // Must come before the post: the message reads the channel's id when written, and it
        // carries the data returned here.
        auto data = channel->create(id);
        postMessage(std::make_shared<ChannelOpenMessage>(channel, std::move(data)));
    } catch (const common::util::IOException& e) {
        Log::debug("Failed to open channel {}", std::current_exception(), channel->getChannelType());
        // An I/O error ends here as a failed channel, while any other exception fails the channel
        // in the same way and then goes on to the caller.
        channel->fail();
        if (allocated) channel->releaseChannelId();
    } catch (...) {
        channel->fail();
        if (allocated) channel->releaseChannelId();
        throw;
    }
}

void ConnectionProtocol::processChannelOpenConfirmation(common::util::ByteArrayReader& reader) {
    const auto id = static_cast<int32_t>(reader.readInt());
    const auto channel = getChannel(id);
    // An unknown id is only logged and the connection goes on, unlike an unexpected answer for a
    // known channel, which disconnects. An id of 2^31 or more turns negative in the cast and
    // matches no channel, since ids start at 0.
    if (!channel) {
        Log::error("Channel confirmation received with invalid channel id {}", id);
        return;
    }
    // Asked before the remaining fields are read, so the remote id and window of an unexpected
    // answer never reach the channel.
    if (!channel->takeOpenAnswer()) {
        refuseOpenResponse(id);
        return;
    }
    const auto remoteId = static_cast<int32_t>(reader.readInt());
    const auto window = reader.readUINT32();
    const auto packet = static_cast<int32_t>(static_cast<uint32_t>(reader.readInt()));
    reader.skip(static_cast<int64_t>(reader.available())); // a longer confirmation is accepted as it is
    Log::debug("Received SSH_MSG_CHANNEL_OPEN_CONFIRMATION channel={} remote={} remotepacket={} remotewindow={}", id,
               remoteId, packet, window.toString());
    channel->processOpenConfirmation(remoteId, window, packet);
}

void ConnectionProtocol::processChannelOpenFailure(common::util::ByteArrayReader& reader) {
    const auto id = static_cast<int32_t>(reader.readInt());
    const auto channel = getChannel(id);
    if (!channel) {
        Log::error("Channel open failure received with invalid channel id {}", id);
        return;
    }
    if (!channel->takeOpenAnswer()) {
        refuseOpenResponse(id);
        return;
    }
    // The reason and text that follow the id are not read; the channel learns only that its open
    // failed.
    Log::debug("Received SSH_MSG_CHANNEL_OPEN_FAILURE channel={}", id);
    channel->processOpenFailure();
}

// An answer for a channel that awaits none (open already, closed after its
// answer, or opened by the peer) would replace a live channel's remote id and
// window: the peer is not following the protocol.
void ConnectionProtocol::refuseOpenResponse(int32_t id) {
    // For id 7 the peer gets "Unexpected channel open response for channel 7".
    const std::string text = UNEXPECTED_OPEN_RESPONSE + std::to_string(id);
    Log::error("{}", text);
    close(reasons::PROTOCOL_ERROR, text);
}

// ---- The peer's open ------------------------------------------------------------

void ConnectionProtocol::processChannelOpen(common::util::ByteArrayReader& reader) {
    const std::string type = reader.readString();
    const auto remoteId = static_cast<int32_t>(reader.readInt());
    const auto window = reader.readUINT32();
    const auto packet = static_cast<int32_t>(static_cast<uint32_t>(reader.readInt()));
    std::optional<std::vector<uint8_t>> requestData;
    // What remains after the fixed fields belongs to the channel type. With nothing left the
    // optional stays empty, so the channel sees no data instead of an empty array.
    if (reader.available() > 0) {
        requestData.emplace(reader.available());
        reader.readFully(*requestData);
    }
    Log::debug("Received SSH_MSG_CHANNEL_OPEN channeltype={} remote={} remotepacket={} window={}", type, remoteId,
               packet, window.toString());
    // Sizes from 2^31 up are refused as well: 0xFFFFFFFF was cast to -1, which is below 4096. The
    // refusal comes before createChannel, so there is no channel or id to undo.
    if (packet < MINIMUM_REMOTE_PACKET) {
        postMessage(std::make_shared<ChannelFailureMessage>(remoteId, ChannelOpenException::ADMINISTRATIVELY_PROHIBITED,
                                                            PACKET_SIZE_REFUSAL));
        return;
    }
    std::shared_ptr<ChannelNG> channel;
    bool allocated = false;
    // Captures by reference, so it sees the value of allocated at the time of the call. While that
    // is false the channel may still be null and is not touched.
    const auto refuse = [&](int32_t reason, const std::string& description) {
        if (allocated) channel->releaseChannelId();
        postMessage(std::make_shared<ChannelFailureMessage>(remoteId, reason, description));
    };
    try {
        channel = createChannel(type, connection_);
        // A null channel takes the same path as a type the subclass rejects by throwing. This text
        // stays local; the peer gets the one built in the handler.
        if (!channel) throw common::ssh::UnsupportedChannelException(type + " is not a supported channel type");
        channel->bind(shared_from_this(), connection_);
        const int32_t id = allocateChannel(channel);
        if (id < 0) {
            refuse(ChannelOpenException::RESOURCE_SHORTAGE, CHANNELS_EXHAUSTED);
            return;
        }
        allocated = true;
        // From here on a refusal must also free the id. A WriteOperationRequest is no failure: the
        // id stays held and nothing is posted here, because the answer follows later.
        auto response = channel->open(id, remoteId, window, packet, std::move(requestData));
        sendChannelOpenConfirmation(channel, response.value_or(std::vector<uint8_t>{}));
    } catch (const common::nio::WriteOperationRequest&) {
        // The channel answers later, once its own work has completed.
    } catch (const common::ssh::UnsupportedChannelException&) {
        refuse(ChannelOpenException::UNKNOWN_CHANNEL_TYPE, "Unknown channel type " + type);
    } catch (const common::permissions::PermissionDeniedException&) {
        refuse(ChannelOpenException::ADMINISTRATIVELY_PROHIBITED, "No permission for " + type);
    } catch (const ChannelOpenException& e) {
        // An exception without a message still gives the peer a description, the text "<null>".
        refuse(e.getReason(), e.getMessage().value_or("<null>"));
    } catch (...) {
        // An unforeseen exception frees the id but posts no refusal; it passes on to the caller of
        // this handler.
        if (allocated) channel->releaseChannelId();
        throw;
    }
}

void ConnectionProtocol::sendChannelOpenConfirmation(const std::shared_ptr<ChannelNG>& channel,
                                                     const std::vector<uint8_t>&) {
    // Posted before confirmOpen, so the confirmation is queued ahead of whatever the channel posts
    // as a result of being open.
    postMessage(std::make_shared<ChannelOpenConfirmationMessage>(channel));
    channel->confirmOpen();
}

void ConnectionProtocol::sendChannelOpenFailure(const std::shared_ptr<ChannelNG>& channel) {
    // The remote id is copied into the message, so releasing the channel's id afterwards cannot
    // affect what is sent.
    postMessage(std::make_shared<ChannelFailureMessage>(channel->getRemoteId(), ChannelOpenException::CONNECT_FAILED,
                                                        CONNECT_FAILED));
    channel->releaseChannelId();
}

} // namespace orvanta::ssh
