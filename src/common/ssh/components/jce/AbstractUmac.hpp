#pragma once
// UMAC (RFC 4418) as an SSH packet MAC. The packet is the message and the
// sequence number, as an 8-byte big-endian value, the nonce. Our own code: only
// the AES-128 block cipher of key setup and pad comes from OpenSSL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ssh/components/SshHmac.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace common::ssh::components::jce {

// Owned by one direction of one connection and used from the transport's queue,
// one packet at a time; no locks. init derives every subkey and keys the pad's
// AES once, so generate and verify allocate nothing.
class AbstractUmac : public common::ssh::components::SshHmac {
public:
    static constexpr int32_t KEY_LENGTH = 16;

    ~AbstractUmac() override;
    AbstractUmac(const AbstractUmac&) = delete;
    AbstractUmac& operator=(const AbstractUmac&) = delete;

    int32_t getPriority() const override { return priority_; }
    common::ssh::SecurityLevel getSecurityLevel() const override { return common::ssh::SecurityLevel::STRONG; }
    // The tag of length bytes of data from offset, written at outputOffset: UHASH
    // of the bytes XOR the pad of sequenceNo. The sequence number is not hashed.
    // std::out_of_range when a range leaves its array; IllegalStateException
    // "UMAC generate failed", with the cause nested, when the AES fails or init
    // never succeeded.
    void generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset, std::size_t length,
                  std::span<uint8_t> output, std::size_t outputOffset) override;
    int32_t getMacLength() const override { return tagLength_; }
    int32_t getMacSize() const override { return KEY_LENGTH; }
    // Takes the first 16 key bytes (a shorter key is padded with zeros) and
    // derives the subkeys; SshException (INTERNAL_ERROR) with the library's
    // message when the AES fails, after which the instance is unkeyed.
    void init(std::span<const uint8_t> key) override;
    bool isETM() const override { return false; }
    // Compares in constant time. std::out_of_range, and no answer, when mac
    // holds fewer than getMacLength() bytes from macOffset.
    bool verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset, std::size_t length,
                std::span<const uint8_t> mac, std::size_t macOffset) override;

protected:
    // tagLength is 4, 8, 12 or 16.
    AbstractUmac(int32_t tagLength, int32_t priority);

private:
    static constexpr int MAX_ITERATIONS = 4;
    static constexpr std::size_t L1_KEY_WORDS = (1024 + 16 * (MAX_ITERATIONS - 1)) / 4;
    static constexpr std::size_t MAX_TAG = 16;

    // The subkeys in the form the hash layers read them: NH key words, masked
    // POLY keys, third-layer words already reduced modulo p36.
    struct Subkeys {
        std::array<uint32_t, L1_KEY_WORDS> l1;
        std::array<uint64_t, MAX_ITERATIONS> l2k64;
        std::array<std::array<uint64_t, 2>, MAX_ITERATIONS> l2k128; // high, low
        std::array<std::array<uint64_t, 8>, MAX_ITERATIONS> l3k1;
        std::array<uint32_t, MAX_ITERATIONS> l3k2;
    };

    template <int N>
    static void uhash(const Subkeys& keys, const uint8_t* message, std::size_t length, uint8_t* out);
    void computeTag(uint64_t nonce, const uint8_t* message, std::size_t length, uint8_t* tag);
    void pdf(uint64_t nonce, uint8_t* pad);
    void wipe() noexcept;

    const int32_t tagLength_;
    const int32_t priority_;
    const int iterations_; // tag length / 4
    Subkeys keys_{};
    common::util::EvpCipherCtxPtr pdfCipher_; // AES-128 under the PDF key; null while unkeyed
    // RFC 4418's pad cache: the AES block of the last nonce with its index bits
    // cleared, shared by 4 (4-byte tags) or 2 (8-byte tags) consecutive nonces.
    std::array<uint8_t, 16> padBlock_{};
    uint64_t padNonce_ = 0;
    bool padCached_ = false;
};

} // namespace common::ssh::components::jce
