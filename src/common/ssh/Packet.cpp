/*
 * Keeps the buffer's first four bytes for the length: zero after construction and reset, filled in
 * by finish.
 */
#include "common/ssh/Packet.hpp"

#include "common/util/Errors.hpp"

#include <cstdint>

namespace common::ssh {

Packet::Packet() : Packet(DEFAULT_PAYLOAD_CAPACITY) {}

Packet::Packet(std::size_t payloadCapacity) : ByteArrayWriter(payloadCapacity + 4) { writeInt(0); }

void Packet::finish() {
    if (size() < 4) throw common::util::IllegalStateException("Packet has lost its length field");
    // The field does not count itself: 264 bytes in the buffer give 260, stored as 00 00 01 04.
    const auto length = static_cast<uint32_t>(size() - 4);
    uint8_t* p = data();
    p[0] = static_cast<uint8_t>(length >> 24);
    p[1] = static_cast<uint8_t>(length >> 16);
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
}

void Packet::reset() {
    ByteArrayWriter::reset();
    writeInt(0);
}

} // namespace common::ssh
