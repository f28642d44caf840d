#pragma once
// A hash fed with the SSH wire encodings of RFC 4251, so that exchange hashes, key
// derivation and fingerprints match the peer's byte for byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace common::util { class BigInteger; }

namespace common::ssh::components {

// Callers take a fresh object from the digest table for each computation and use
// it on one thread.
class Digest {
public:
    virtual ~Digest() = default;

    // The bytes as they are, no length in front.
    virtual void putBytes(std::span<const uint8_t> data) = 0;
    // length bytes of data from offset; a range outside data is the caller's bug.
    virtual void putBytes(std::span<const uint8_t> data, std::size_t offset, std::size_t length) = 0;
    virtual void putByte(uint8_t b) = 0;
    // uint32, big-endian; the low 32 bits of the value as they are (-1 is ff ff ff ff).
    virtual void putInt(int64_t i) = 0;
    // string: the UTF-8 bytes after their count.
    virtual void putString(std::string_view s) = 0;
    // mpint, exactly as ByteArrayWriter::writeBigInteger writes it.
    virtual void putBigInteger(const common::util::BigInteger& v) = 0;
    // The hash of everything fed since construction, the last doFinal or reset;
    // the object is then ready for a new message.
    virtual std::vector<uint8_t> doFinal() = 0;
    virtual void reset() = 0;
};

} // namespace common::ssh::components
