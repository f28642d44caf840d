#pragma once
// The packet MAC as the transport uses it (RFC 4253 section 6.4).
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ssh/SecureComponent.hpp"

namespace common::ssh::components {

// One instance per direction and key change: created by its factory, keyed by
// init, then used for every packet of that direction. Not safe for concurrent use.
class SshHmac : public SecureComponent {
public:
    ~SshHmac() override = default;

    // Writes getMacLength() bytes into output from outputOffset: the MAC of the
    // low 32 bits of sequenceNo (big-endian) followed by length bytes of data
    // from offset.
    virtual void generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                          std::size_t length, std::span<uint8_t> output, std::size_t outputOffset) = 0;
    // Bytes that generate writes and verify compares.
    virtual int32_t getMacLength() const = 0;
    // Bytes of key the transport derives for init.
    virtual int32_t getMacSize() const = 0;
    // Takes the leading key bytes it needs; may be called again to re-key.
    virtual void init(std::span<const uint8_t> key) = 0;
    // True when the MAC covers the packet as sent (encrypt-then-MAC).
    virtual bool isETM() const = 0;
    // Whether the getMacLength() bytes of mac from macOffset are the MAC that
    // generate would write; compared in constant time.
    virtual bool verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                        std::size_t length, std::span<const uint8_t> mac, std::size_t macOffset) = 0;
};

} // namespace common::ssh::components
