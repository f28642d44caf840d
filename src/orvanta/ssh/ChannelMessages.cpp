/*
 * Lays out the channel messages as bytes and reacts once each has been sent. A message reads the
 * peer's channel number when it is made and shares ownership of the channel, so the channel lives
 * at least as long as the message. Writing puts the message id and the recipient first and the
 * message's own fields after them. The sent notice writes a log line, and for some kinds it also
 * moves the channel on: a data chunk marks itself sent, a close may complete the channel, and a
 * request may complete its future.
 */
#include "orvanta/ssh/ChannelMessages.hpp"

#include "common/logger/Log.hpp"
#include "common/util/ByteBuffer.hpp"
#include "orvanta/ssh/ConnectionWire.hpp"

#include <utility>

namespace orvanta::ssh {

using common::logger::Log;
using common::util::ByteBuffer;
using namespace orvanta::ssh::wire;

namespace {

// Id and recipient: the messages that carry nothing else.
void putHeader(ByteBuffer& buffer, uint8_t id, int32_t recipient) {
    putByte(buffer, id);
    // The cast keeps the bits: a recipient held as -1 goes out as 4294967295, so numbers of 2^31
    // and above survive the signed storage.
    putUint32(buffer, static_cast<uint32_t>(recipient));
}

} // namespace

// ---- ChannelData -----------------------------------------------------------------

ChannelNG::ChannelData::ChannelData(std::shared_ptr<ChannelNG> channel, std::shared_ptr<ChannelSendBytes> bytes,
                                    std::size_t offset, std::size_t length, int32_t type)
    : channel_(std::move(channel)),
      recipient_(channel_->getRemoteId()),
      bytes_(std::move(bytes)),
      offset_(offset),
      length_(length),
      type_(type) {}

bool ChannelNG::ChannelData::writeMessageIntoBuffer(ByteBuffer& buffer) {
    // Five bytes of type 1 go out as id, recipient, 1, 5 and the bytes; with type 0 the type field
    // is left out and the plain data id is used.
    if (type_ >= 1) {
        putHeader(buffer, SSH_MSG_CHANNEL_EXTENDED_DATA, recipient_);
        putUint32(buffer, static_cast<uint32_t>(type_));
    } else {
        putHeader(buffer, SSH_MSG_CHANNEL_DATA, recipient_);
    }
    putUint32(buffer, static_cast<uint32_t>(length_));
    // The length written above must equal the bytes copied here, since the peer finds the end of
    // the data by that length.
    bytes_->write(buffer, offset_, length_);
    return true;
}

void ChannelNG::ChannelData::messageSent(uint64_t sequenceNumber) {
    // Marks the chunk as sent for a sender that waits on this notice.
    markSent([&] {
        if (Log::isDebugEnabled())
            channel_->logMessage(std::string(type_ >= 1 ? "SSH_MSG_CHANNEL_EXTENDED_DATA" : "SSH_MSG_CHANNEL_DATA") +
                                 " seq=" + std::to_string(sequenceNumber) + " len=" + std::to_string(length_));
    });
}

// ---- EOF and CLOSE -----------------------------------------------------------------

ChannelNG::ChannelEOF::ChannelEOF(std::shared_ptr<ChannelNG> channel)
    : channel_(std::move(channel)), recipient_(channel_->getRemoteId()) {}

bool ChannelNG::ChannelEOF::writeMessageIntoBuffer(ByteBuffer& buffer) {
    putHeader(buffer, SSH_MSG_CHANNEL_EOF, recipient_);
    return true;
}

void ChannelNG::ChannelEOF::messageSent(uint64_t) { channel_->logMessage("SSH_MSG_CHANNEL_EOF"); }

// recipient_ reads the member channel_, because the parameter has been moved from by then. This
// holds as long as channel_ is declared before recipient_ in the class.
ChannelNG::ChannelClose::ChannelClose(std::shared_ptr<ChannelNG> channel, bool completeOnSent)
    : channel_(std::move(channel)), recipient_(channel_->getRemoteId()), completeOnSent_(completeOnSent) {}

bool ChannelNG::ChannelClose::writeMessageIntoBuffer(ByteBuffer& buffer) {
    putHeader(buffer, SSH_MSG_CHANNEL_CLOSE, recipient_);
    return true;
}

void ChannelNG::ChannelClose::messageSent(uint64_t) {
    // close may have asked for the completion as well; runCloseCompletion lets the first one
    // through and ignores the rest.
    if (completeOnSent_) channel_->completeClose();
    channel_->logMessage("SSH_MSG_CHANNEL_CLOSE");
}

// ---- Requests ----------------------------------------------------------------------

ChannelNG::ChannelRequest::ChannelRequest(std::shared_ptr<ChannelNG> channel, std::string type, bool wantReply,
                                          std::optional<std::vector<uint8_t>> data,
                                          std::shared_ptr<common::ssh::ChannelRequestFuture> sentFuture)
    : channel_(std::move(channel)),
      recipient_(channel_->getRemoteId()),
      type_(std::move(type)),
      wantReply_(wantReply),
      data_(std::move(data)),
      sentFuture_(std::move(sentFuture)) {}

bool ChannelNG::ChannelRequest::writeMessageIntoBuffer(ByteBuffer& buffer) {
    putHeader(buffer, SSH_MSG_CHANNEL_REQUEST, recipient_);
    putUint32(buffer, static_cast<uint32_t>(type_.size()));
    buffer.put(std::span(reinterpret_cast<const uint8_t*>(type_.data()), type_.size()));
    putByte(buffer, wantReply_ ? 1 : 0);
    // Appended without a length of its own, so the caller must hand over the type-specific fields
    // already encoded.
    if (data_) buffer.put(*data_);
    return true;
}

void ChannelNG::ChannelRequest::messageSent(uint64_t) {
    channel_->logMessage("SSH_MSG_CHANNEL_REQUEST request=" + type_ + " wantReply=" + (wantReply_ ? "true" : "false"));
    // Here true means sent, not accepted. Requests that want a reply carry no future in the
    // message; processChannelRequestResponse completes theirs.
    if (sentFuture_) sentFuture_->done(true);
}

ChannelNG::RequestSuccess::RequestSuccess(std::shared_ptr<ChannelNG> channel)
    : channel_(std::move(channel)), recipient_(channel_->getRemoteId()) {}

// The reply names no request. The peer matches it by order, so replies have to go out in the order
// the requests came in.
bool ChannelNG::RequestSuccess::writeMessageIntoBuffer(ByteBuffer& buffer) {
    putHeader(buffer, SSH_MSG_CHANNEL_SUCCESS, recipient_);
    return true;
}

void ChannelNG::RequestSuccess::messageSent(uint64_t) { channel_->logMessage("SSH_MSG_CHANNEL_SUCCESS"); }

ChannelNG::RequestFailure::RequestFailure(std::shared_ptr<ChannelNG> channel)
    : channel_(std::move(channel)), recipient_(channel_->getRemoteId()) {}

bool ChannelNG::RequestFailure::writeMessageIntoBuffer(ByteBuffer& buffer) {
    putHeader(buffer, SSH_MSG_CHANNEL_FAILURE, recipient_);
    return true;
}

void ChannelNG::RequestFailure::messageSent(uint64_t) { channel_->logMessage("SSH_MSG_CHANNEL_FAILURE"); }

// ---- WindowAdjust ------------------------------------------------------------------

ChannelNG::WindowAdjust::WindowAdjust(std::shared_ptr<ChannelNG> channel, UnsignedInteger32 count,
                                      UnsignedInteger32 windowSpace)
    : channel_(std::move(channel)), recipient_(channel_->getRemoteId()), count_(count), windowSpace_(windowSpace) {}

bool ChannelNG::WindowAdjust::writeMessageIntoBuffer(ByteBuffer& buffer) {
    putHeader(buffer, SSH_MSG_CHANNEL_WINDOW_ADJUST, recipient_);
    // The count comes from an unsigned 32-bit value, so the cast loses nothing.
    putUint32(buffer, static_cast<uint32_t>(count_.longValue()));
    return true;
}

// The window logged is the one before the increase: a window of 300 raised by 700 is logged as
// 300, since the message is built before the count is added.
void ChannelNG::WindowAdjust::messageSent(uint64_t) {
    channel_->logMessage("SSH_MSG_CHANNEL_WINDOW_ADJUST count=" + count_.toString() +
                         " window=" + windowSpace_.toString());
}

} // namespace orvanta::ssh
