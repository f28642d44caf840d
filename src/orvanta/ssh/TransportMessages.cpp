/*
 * Builds the payloads of the transport's ignore, unimplemented and disconnect messages and handles
 * what follows their sending. Each writeMessageIntoBuffer puts a complete payload into the buffer,
 * and messageSent runs later, once the write callback reports the bytes gone. For the first two
 * that step only logs; for a disconnect it informs the transport's closing part.
 */
#include "orvanta/ssh/TransportMessages.hpp"

#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/TransportClosing.hpp"
#include "orvanta/ssh/TransportSupport.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace orvanta::ssh {

using common::logger::Log;
using common::util::ByteBuffer;
using transport_support::putUint32;

TransportProtocol::IgnoreMessage::IgnoreMessage(std::shared_ptr<SshContext> context) : context_(std::move(context)) {}

bool TransportProtocol::IgnoreMessage::writeMessageIntoBuffer(ByteBuffer& buffer) {
    const int32_t configured = context_->getKeepAliveDataMaxLength();
    if (configured < 0)
        throw common::util::IllegalArgumentException("Negative keep-alive data length " + std::to_string(configured));
    // The cap bounds the allocation below whatever the configuration says. A configured 0 is valid
    // and yields a five-byte payload with no data.
    const int32_t max = std::min(configured, KEEP_ALIVE_DATA_LIMIT);
    // The four extra bytes supply the random length; since n never exceeds max, they are not
    // copied into the payload.
    common::util::SecureBytes random(static_cast<std::size_t>(max) + 4);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw common::util::IllegalStateException("No random bytes for the keep-alive");
    // n = floor((max + 1) * r), r uniform in [0, 1) from the last 4 bytes.
    const uint64_t r = (uint64_t{random[max]} << 24) | (uint64_t{random[max + 1]} << 16) |
                       (uint64_t{random[max + 2]} << 8) | uint64_t{random[max + 3]};
    // Scales r to 0..max inclusive in 64-bit arithmetic, where the product cannot overflow. With
    // max 9, r = 0x80000000 gives 5 and r = 0xFFFFFFFF gives 9.
    const auto n = static_cast<std::size_t>((r * (static_cast<uint64_t>(max) + 1)) >> 32);
    common::util::SecureBytes payload;
    payload.reserve(5 + n);
    payload.push_back(static_cast<uint8_t>(SSH_MSG_IGNORE));
    // Writes the length as four bytes, highest first: 300 becomes 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(n >> shift));
    payload.insert(payload.end(), random.begin(), random.begin() + static_cast<std::ptrdiff_t>(n));
    buffer.put(payload);
    return true;
}

// The message does not keep the transport alive, so the idle text stays empty when the transport
// or its active service is gone.
void TransportProtocol::IgnoreMessage::messageSent(uint64_t) {
    std::string idleLog;
    if (auto transport = transport_.lock())
        if (auto service = transport->getActiveService()) idleLog = service->getIdleLog();
    Log::debug("Sent SSH_MSG_IGNORE {}", idleLog);
}

bool TransportProtocol::UnimplementedMessage::writeMessageIntoBuffer(ByteBuffer& buffer) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(SSH_MSG_UNIMPLEMENTED)};
    // The field on the wire is 32 bits wide, so only the low half is kept: 0x100000005 would go
    // out as 5.
    putUint32(payload, sequenceNumber_ & 0xFFFFFFFFu);
    buffer.put(payload);
    return true;
}

void TransportProtocol::UnimplementedMessage::messageSent(uint64_t) {
    Log::debug("Sent SSH_MSG_UNIMPLEMENTED");
}

bool TransportProtocol::DisconnectMessage::writeMessageIntoBuffer(ByteBuffer& buffer) {
    buffer.put(TransportClosing::disconnectPayload(reason_, description_));
    return true;
}

void TransportProtocol::DisconnectMessage::messageSent(uint64_t) {
    // Runs only after the write, so the closing part learns of the disconnect with the same reason
    // and description that were sent.
    transport_->closing_.disconnectSent(reason_, description_);
}

TransportProtocol::DisconnectMessage::DisconnectMessage(std::shared_ptr<TransportProtocol> transport, int32_t reason,
                                                        std::string description)
    : transport_(std::move(transport)), reason_(reason), description_(std::move(description)) {}


} // namespace orvanta::ssh
