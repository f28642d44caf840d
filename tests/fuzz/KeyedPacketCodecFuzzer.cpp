// Feeds the keyed packet decoders arbitrary peer bytes: the first byte picks
// the cipher and MAC (the original format with a MAC or AES-GCM,
// encrypt-then-MAC, ChaCha20-Poly1305), the second the size of the reads.
// Keys are fixed, so a seed built with them decodes; every payload decoded is
// encoded again with the same keys and must decode to itself. Refusals
// (IOException) are correct answers; anything else that escapes, a sanitizer
// report or a broken invariant (trap) is a finding.
#include "../orvanta/ssh/KeyedPacketSupport.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using common::util::ByteBuffer;
using keyed_test::PacketCodec;
using keyed_test::PacketDirection;

// Small, so that the length checks are met often.
constexpr int32_t MAXIMUM = 4096;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Encoders and a decoder that stay in step with each other across inputs'
// packets: created per input.
struct Ends {
    explicit Ends(keyed_test::Kind kind)
        : encoder(keyed_test::keyedCodec(kind, PacketDirection::OUTGOING, MAXIMUM)),
          decoder(keyed_test::keyedCodec(kind, PacketDirection::INCOMING, MAXIMUM)) {}
    std::unique_ptr<PacketCodec> encoder;
    std::unique_ptr<PacketCodec> decoder;
};

void roundTrip(Ends& ends, const orvanta::ssh::DecodedPacket& packet) try {
    ends.encoder->setOutgoingSequence(packet.sequenceNumber);
    ends.decoder->setIncomingSequence(packet.sequenceNumber);
    ByteBuffer buffer(MAXIMUM + 256);
    buffer.put(packet.payload);
    buffer.flip();
    check(ends.encoder->encode(buffer) == packet.sequenceNumber);
    buffer.flip();
    const auto again = ends.decoder->decode(buffer);
    check(again && again->payload == packet.payload && again->sequenceNumber == packet.sequenceNumber);
    check(!buffer.hasRemaining() && ends.decoder->isExpectingNewPacket());
} catch (...) {
    __builtin_trap(); // our own packet refused
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto& suite = keyed_test::SUITES[data[0] % std::size(keyed_test::SUITES)];
    const std::size_t piece = std::size_t{data[1]} + 1;
    const std::span<const uint8_t> input(data + 2, size - 2);

    auto codec = keyed_test::keyedCodec(suite.kind, PacketDirection::INCOMING, MAXIMUM);
    Ends ends(suite.kind);
    // The socket connection's read buffer: unread bytes stay in front.
    ByteBuffer buffer(input.size() + 1);
    buffer.limit(0);
    uint64_t expected = 0;
    try {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            buffer.compact();
            buffer.put(input.subspan(at, std::min(piece, input.size() - at)));
            buffer.flip();
            while (codec->canDecode(buffer)) {
                if (auto packet = codec->decode(buffer)) {
                    check(packet->sequenceNumber == expected++);
                    check(packet->payload.size() + 5 <= MAXIMUM);
                    roundTrip(ends, *packet);
                }
            }
            check(codec->isExpectingNewPacket()
                      ? buffer.remaining() <= static_cast<std::size_t>(codec->getIncomingBlockSize())
                      : !buffer.hasRemaining());
        }
    } catch (const common::util::IOException&) {
    }
    return 0;
}
