/*
 * Writes a prebuilt payload with a single put, so one call finishes the message and messageSent
 * has nothing to do.
 */
#include "orvanta/ssh/ByteArrayMessage.hpp"

#include "common/util/ByteBuffer.hpp"

namespace orvanta::ssh {

ByteArrayMessage::ByteArrayMessage(std::span<const uint8_t> payload) : payload_(payload.begin(), payload.end()) {}

void ByteArrayMessage::messageSent(uint64_t /*sequenceNumber*/) {}

bool ByteArrayMessage::writeMessageIntoBuffer(common::util::ByteBuffer& buffer) {
    buffer.put(payload_);
    return true;
}

} // namespace orvanta::ssh
