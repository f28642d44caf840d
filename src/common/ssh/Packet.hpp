#pragma once
// One outgoing length-framed message: a four-byte big-endian length, then the payload
// (for SFTP, the packet type and its fields). Pooled and reused; owned by one thread
// at a time (the pool is the synchronised part).
#include <cstddef>

#include "common/util/ByteArrayWriter.hpp"

namespace common::ssh {

class Packet : public common::util::ByteArrayWriter {
public:
    static constexpr std::size_t DEFAULT_PAYLOAD_CAPACITY = 35000;

    Packet(); // room for 35004 bytes
    explicit Packet(std::size_t payloadCapacity); // room for the length field and this much
    Packet(Packet&&) noexcept = default;
    Packet& operator=(Packet&&) noexcept = default;

    // Writes the count of bytes after the length field into it; may be called again
    // after further writes. The bytes, array() from 0 for size(), are then one frame.
    void finish();
    // Back to a fresh length field of four zero bytes, the array kept.
    void reset() override;
};

} // namespace common::ssh
