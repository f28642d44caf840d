#pragma once
// AES-GCM as an SSH packet cipher (RFC 5647 as OpenSSH uses it): the 4-byte
// packet length travels in the clear as associated data, the nonce is a 4-byte
// fixed field and an 8-byte invocation counter, and a 16-byte tag follows the
// encrypted packet. The shared body of AES128Gcm and AES256Gcm.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractJCECipher.hpp"
#include "common/util/SecureBytes.hpp"

namespace common::ssh::components::jce {

// Owned by one direction of one connection (the transport's queue); packets
// must be transformed in sequence order, as the counter moves once per packet.
// The library context is keyed once by init; each packet only sets its nonce.
class AbstractAesGcm : public AbstractJCECipher {
public:
    static constexpr int32_t TAG_LENGTH = 16;
    static constexpr std::size_t NONCE_LENGTH = 12;
    static constexpr std::size_t LENGTH_FIELD = 4;

    ~AbstractAesGcm() override;

    int32_t getMacLength() const override { return TAG_LENGTH; }
    int32_t getTagLength() const override { return TAG_LENGTH; }
    LengthFraming getLengthFraming() const override { return LengthFraming::CLEAR_AUTHENTICATED; }
    bool isMAC() const override { return true; }

    // Keeps the first key-length bytes of key and the first 12 of iv (the
    // transport derives 16). IOException "Invalid encryption key" or "Invalid
    // algorithm parameter" when OpenSSL refuses them; IllegalArgumentException
    // for arrays shorter than that.
    void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;

    // One whole packet: the 4 length bytes, then the packet. Encrypting, length
    // covers both and the tag is written after them (the destination needs 16
    // more bytes: std::out_of_range before anything is written otherwise).
    // Decrypting, length also covers the tag; the plaintext is written only once
    // the tag has been verified. Any refusal is an IOException and leaves the
    // counter, and the destination past its length bytes, untouched.
    void transform(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                   std::size_t destinationOffset, int32_t length) override;

    // Decrypting only, for a reader that keeps the plaintext in a vector of its
    // own: packet is one whole packet as transform takes it (length bytes,
    // packet, tag). Answers the packet's first plaintext byte (the padding
    // length) in first and the bytes after it as the vector, decrypted into it
    // directly rather than through scratch. Neither is handed out before the
    // tag has been verified; when it fails the vector is wiped. Refusals, their
    // errors and the counter as transform; a packet with no byte under the
    // cipher is refused too.
    std::vector<uint8_t> openPacket(std::span<const uint8_t> packet, uint8_t& first);

    // Adds one to the big-endian invocation counter (nonce bytes 4 to 11); all
    // 0xFF wraps to zero, the fixed field never changes.
    void incrementIv() noexcept;

protected:
    AbstractAesGcm(int32_t keyLength, std::string algorithm, int32_t priority);

private:
    void encryptPacket(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                       std::size_t destinationOffset, std::size_t length);
    void decryptPacket(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                       std::size_t destinationOffset, std::size_t length);
    // Restarts the keyed context on the current nonce and feeds the length field.
    void startPacket(const uint8_t* lengthField);
    // Big enough for size bytes; grows only, so steady traffic allocates nothing.
    uint8_t* scratch(std::size_t size);

    std::array<uint8_t, NONCE_LENGTH> iv_{};
    int32_t mode_ = ENCRYPT_MODE;
    bool keyed_ = false;
    // Decrypted bytes wait here until the tag is verified (and a shifted
    // overlap's ciphertext until the source is read).
    common::util::SecureBytes scratch_;
};

} // namespace common::ssh::components::jce
