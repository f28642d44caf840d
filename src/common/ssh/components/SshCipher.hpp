#pragma once
// The packet cipher as the transport, the self-test and the key-file readers use it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ssh/SecureComponent.hpp"

namespace common::util { class UnsignedInteger64; }

namespace common::ssh::components {

// How a packet's 4-byte length field travels, so the transport frames packets
// from the cipher's answer alone.
enum class LengthFraming {
    // Encrypted as part of the packet's first block (block and stream ciphers,
    // and "none", whose encryption changes nothing).
    ENCRYPTED_WITH_PACKET,
    // Sent in the clear and authenticated as associated data (AES-GCM).
    CLEAR_AUTHENTICATED,
    // Encrypted on its own with a key of its own (ChaCha20-Poly1305).
    ENCRYPTED_SEPARATELY,
};

// One instance per direction and key change (or per self-test run, per key file):
// created by its factory, keyed by exactly one init, then any number of transforms.
// Not safe for concurrent use; the owner's task queue serialises it.
class SshCipher : public common::ssh::SecureComponent {
public:
    static constexpr int32_t ENCRYPT_MODE = 0;
    static constexpr int32_t DECRYPT_MODE = 1;

    ~SshCipher() override = default;

    // Bytes of IV the transport derives, and the padding multiple of packets.
    virtual int32_t getBlockSize() const = 0;
    // Bytes of key the transport derives.
    virtual int32_t getKeyLength() const = 0;
    // Bytes of the tag the cipher itself writes; 0 when it writes none.
    virtual int32_t getMacLength() const = 0;
    // Bytes of the authentication tag after each packet: 16 for the AEAD
    // ciphers, 0 for the others.
    virtual int32_t getTagLength() const = 0;
    virtual LengthFraming getLengthFraming() const = 0;
    // ENCRYPTED_SEPARATELY only: the length field's own transform, keyed by the
    // packet's sequence number, which the next transform then uses. The other
    // framings refuse with SshException INTERNAL_ERROR.
    virtual int32_t readPacketLength(std::span<const uint8_t> encryptedLength,
                                     const common::util::UnsignedInteger64& sequence) = 0;
    virtual std::array<uint8_t, 4> writePacketLength(int32_t packetLength,
                                                     const common::util::UnsignedInteger64& sequence) = 0;
    // Takes the leading bytes it needs of longer IV and key arrays and ignores the rest.
    virtual void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) = 0;
    // True when the cipher authenticates packets, so no separate MAC runs.
    virtual bool isMAC() const = 0;
    // Encrypts or decrypts length bytes from source[sourceOffset] into
    // destination[destinationOffset]; both may name the same bytes (in place).
    // A length below 1 does nothing.
    virtual void transform(std::span<const uint8_t> source, std::size_t sourceOffset,
                           std::span<uint8_t> destination, std::size_t destinationOffset,
                           int32_t length) = 0;
};

} // namespace common::ssh::components
