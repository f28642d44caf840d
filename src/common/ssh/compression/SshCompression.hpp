#pragma once
// Payload compression of the SSH transport (RFC 4253 section 6.2).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::compression {

// One object per direction and set of keys; its stream runs on from packet to
// packet. Not safe for concurrent use: the transport feeds one packet at a time.
class SshCompression {
public:
    static constexpr int32_t INFLATER = 0;
    static constexpr int32_t DEFLATER = 1;
    // What an inflated payload may reach unless the transport sets its own limit:
    // the transport's default maximum packet length.
    static constexpr std::size_t DEFAULT_MAXIMUM_UNCOMPRESSED_LENGTH = 131328;

    virtual ~SshCompression() = default;

    // The length bytes of data from offset, compressed; a new array.
    virtual std::vector<uint8_t> compress(std::span<const uint8_t> data, std::size_t offset,
                                          std::size_t length) = 0;
    virtual std::string getAlgorithm() const = 0;
    // type INFLATER or DEFLATER; level 0 to 9 for the deflater.
    virtual void init(int32_t type, int32_t level) = 0;
    // True when the transport keeps the object aside until user authentication succeeds.
    virtual bool isDelayedUntilAuthenticated() const { return false; }
    // The length bytes of data from offset, inflated; a new array.
    virtual std::vector<uint8_t> uncompress(std::span<const uint8_t> data, std::size_t offset,
                                            std::size_t length) = 0;
    // Caps what one uncompress may return: a peer's zlib bomb fails with
    // "Failed to uncompress." instead of growing without bound. The transport sets
    // its maximum packet length here.
    virtual void setMaximumUncompressedLength(std::size_t /*bytes*/) {}
};

} // namespace common::ssh::compression
