// Feeds the packet layer arbitrary peer bytes: the identification line reader
// first, then the packet decoder, in pieces whose sizes the input's first byte
// picks, as reads would bring them. Every payload decoded is encoded again and
// must decode to itself with its sequence number. Refusals (IOException) are
// correct answers; anything else that escapes, a sanitizer report or a broken
// invariant (trap) is a finding.
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/IdentificationReader.hpp"
#include "orvanta/ssh/PacketCodec.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using common::util::ByteBuffer;
using orvanta::ssh::PacketCodec;

// Small, so that the length checks are met often.
constexpr int32_t MAXIMUM = 4096;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void fixedPadding(std::span<uint8_t> bytes) { std::fill(bytes.begin(), bytes.end(), uint8_t{0x5A}); }

void roundTrip(const orvanta::ssh::DecodedPacket& packet) {
    PacketCodec encoder(MAXIMUM, fixedPadding);
    PacketCodec decoder(MAXIMUM, fixedPadding);
    encoder.setOutgoingSequence(packet.sequenceNumber);
    decoder.setIncomingSequence(packet.sequenceNumber);
    ByteBuffer buffer(MAXIMUM + 64);
    buffer.put(packet.payload);
    buffer.flip();
    check(encoder.encode(buffer) == packet.sequenceNumber);
    check(buffer.position() % PacketCodec::BLOCK_SIZE_WITHOUT_KEYS == 0);
    buffer.flip();
    const auto again = decoder.decode(buffer);
    check(again && again->payload == packet.payload && again->sequenceNumber == packet.sequenceNumber);
    check(!buffer.hasRemaining() && decoder.isExpectingNewPacket());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t{data[0]} + 1;
    const std::span<const uint8_t> input(data + 1, size - 1);

    orvanta::ssh::IdentificationReader reader;
    PacketCodec codec(MAXIMUM, fixedPadding);
    // The socket connection's read buffer: unread bytes stay in front.
    ByteBuffer buffer(input.size() + 1);
    buffer.limit(0);
    uint64_t expected = 0;
    try {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            buffer.compact();
            buffer.put(input.subspan(at, std::min(piece, input.size() - at)));
            buffer.flip();
            if (!reader.read(buffer)) {
                check(!buffer.hasRemaining());
                continue;
            }
            check(reader.getLine().size() < orvanta::ssh::IdentificationReader::MAXIMUM_IDENTIFICATION_LENGTH);
            if (!reader.isVersionAccepted()) return 0; // the transport closes here
            while (auto packet = codec.decode(buffer)) {
                check(packet->sequenceNumber == expected++);
                roundTrip(*packet);
            }
            check(!codec.canDecode(buffer));
            check(codec.isExpectingNewPacket()
                      ? buffer.remaining() <= static_cast<std::size_t>(codec.getIncomingBlockSize())
                      : !buffer.hasRemaining());
        }
    } catch (const common::util::IOException&) {
    }
    return 0;
}
