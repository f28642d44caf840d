#pragma once
// "chacha20-poly1305@openssh.com" (OpenSSH's PROTOCOL.chacha20poly1305): an AEAD
// packet cipher that also hides the packet length. ChaCha20 and Poly1305 are our
// own code (RFC 8439), not the cryptography library's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/components/AbstractSshCipher.hpp"
#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/ChaCha20Kernel.hpp"
#include "common/util/SimdPath.hpp"
#include "common/util/UnsignedInteger64.hpp"

namespace common::ssh::components::jce {

// One direction of one connection, on the transport's queue. Per packet the
// transport calls readPacketLength or writePacketLength, then transform on the
// bytes after the length; transform takes its nonce from the sequence number the
// length call stored, so two packets' calls must not interleave. No lock. The
// length call works out the packet's first key-stream blocks with the length's
// (one vector pass for both keys) and keeps them for the transform, which wipes
// them; apart from those, nothing but the keys, the mode and that sequence
// number outlives a call.
class ChaCha20Poly1305 final : public AbstractSshCipher {
public:
    static constexpr int32_t KEY_LENGTH = 64;    // payload key, then length key
    static constexpr int32_t BLOCK_SIZE = 8;     // packet padding multiple
    static constexpr int32_t TAG_LENGTH = 16;
    static constexpr std::size_t LENGTH_BYTES = 4;

    ChaCha20Poly1305();
    ~ChaCha20Poly1305() override; // wipes the keys
    ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
    ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

    int32_t getBlockSize() const override { return BLOCK_SIZE; }
    int32_t getKeyLength() const override { return KEY_LENGTH; }
    int32_t getMacLength() const override { return TAG_LENGTH; }
    int32_t getTagLength() const override { return TAG_LENGTH; }
    LengthFraming getLengthFraming() const override { return LengthFraming::ENCRYPTED_SEPARATELY; }
    bool isMAC() const override { return true; }

    // Key bytes 0..31 are the payload key (K_2), 32..63 the length key (K_1);
    // further bytes and the IV are ignored. IllegalArgumentException for a key
    // under 64 bytes.
    void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;

    // Stores sequence for the next transform and returns the first 4 bytes of
    // encryptedLength decrypted with the length key, read big-endian (a length of
    // 2^31 or more comes back negative). encryptedLength is not changed.
    int32_t readPacketLength(std::span<const uint8_t> encryptedLength,
                             const common::util::UnsignedInteger64& sequence) override;
    // Stores sequence for the next transform and returns packetLength's 4
    // big-endian bytes encrypted with the length key.
    std::array<uint8_t, LENGTH_BYTES> writePacketLength(int32_t packetLength,
                                                        const common::util::UnsignedInteger64& sequence) override;

    // The transport's call is (buffer, 4, buffer, 4, P + 16): bytes 0..3 hold the
    // encrypted length, 4..P+3 the packet, P+4..P+19 the tag. Decrypt mode (1)
    // checks the tag over bytes 0..P+3 of source before anything is decrypted
    // and fails with IOException "Corrupt authentication tag", leaving the
    // destination as it was; then it decrypts the packet. Any other mode
    // encrypts the packet and writes the tag over destination bytes 0..P+3, so
    // the encrypted length must already stand there. Offsets other than 4 and
    // lengths 1..15 are refused; a length below 1 does nothing.
    void transform(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                   std::size_t destinationOffset, int32_t length) override;

    // Decrypt mode, after readPacketLength: packet is the encrypted length, the
    // P packet bytes and the tag, as received. Checks the tag as transform does,
    // then sets padding to the packet's padding length and decrypts the payload
    // alone straight into the vector it answers; the padding length byte and the
    // padding never stand decrypted anywhere else. A padding length past P - 1
    // answers an empty vector, nothing decrypted. IllegalStateException in
    // encrypt mode, IOException for fewer than 21 bytes.
    std::vector<uint8_t> openPacket(std::span<const uint8_t> packet, uint8_t& padding);

    // Bytes offset..offset+3 as a little-endian word; std::out_of_range when short.
    static uint32_t littleEndianToInt(std::span<const uint8_t> bytes, std::size_t offset);
    static void intToLittleEndian(uint32_t value, std::span<uint8_t> bytes, std::size_t offset);

    // ChaCha20 with a 64-bit block counter (words 12 and 13) and a 64-bit nonce
    // (words 14 and 15), as the original ChaCha and OpenSSH have it. Each object
    // serves one stream; the state is wiped on destruction.
    class ChaCha20 {
    public:
        class WrongKeySizeException : public std::exception {
        public:
            const char* what() const noexcept override { return ""; }
        };
        class WrongNonceSizeException : public std::exception {
        public:
            const char* what() const noexcept override { return ""; }
        };

        // key 32 bytes, nonce 8 bytes; counter is the first block's number (the
        // counter's high word starts at 0).
        ChaCha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce, uint32_t counter);
        ~ChaCha20();
        ChaCha20(const ChaCha20&) = delete;
        ChaCha20& operator=(const ChaCha20&) = delete;

        // XORs length bytes of key stream into the destination and moves the
        // counter on by every 64-byte block begun; the unused end of a last
        // partial block is dropped. Source and destination may be the same bytes;
        // any other overlap is an IllegalArgumentException, and so is a range
        // outside either array (std::out_of_range). A length below 1 does nothing.
        void encrypt(std::span<uint8_t> destination, std::size_t destinationOffset, std::span<const uint8_t> source,
                     std::size_t sourceOffset, int32_t length);

        // The quarter round of RFC 8439 section 2.1 on words a, b, c, d.
        static void quarterRound(std::array<uint32_t, 16>& state, int a, int b, int c, int d);

    private:
        std::array<uint32_t, 16> state_;
    };

    // The one-time authenticator of RFC 8439 section 2.5, in radix 2^26 with
    // 64-bit products; constant time. Wiped on destruction.
    class Poly1305 {
    public:
        Poly1305() = default;
        ~Poly1305();
        Poly1305(const Poly1305&) = delete;
        Poly1305& operator=(const Poly1305&) = delete;

        // Takes the 32-byte one-time key (r, clamped, then s) and starts a new
        // message. IllegalArgumentException "Poly1305 key must be 256 bits." for
        // any other length.
        void setKey(std::span<const uint8_t> key);
        // Appends input bytes offset..offset+length-1; std::out_of_range when
        // they are not inside input. A full block waits until more input comes.
        void update(std::span<const uint8_t> input, std::size_t offset, std::size_t length);
        // Absorbs the buffered block: a full one with its 2^128 bit, a shorter one
        // padded with 0x01 and zeros and without it.
        void processBlock();
        // Writes the 16-byte tag at output[offset], clears the accumulator and
        // returns 16. IOException "Output buffer is too short." when fewer than 16
        // bytes follow offset.
        int32_t doFinal(std::span<uint8_t> output, std::size_t offset);

    private:
        std::array<uint32_t, 5> r_{};      // r0..r4, clamped
        std::array<uint32_t, 4> s_{};      // s1..s4 = 5 r1..5 r4
        std::array<uint32_t, 4> k_{};      // k0..k3, the key's second half
        std::array<uint8_t, 16> buffer_{};
        std::size_t count_ = 0;            // bytes in buffer_, 0..16
        std::array<uint32_t, 5> h_{};      // the accumulator h0..h4
    };

    class ChaCha20Poly1305Factory : public SshCipherFactory {
    public:
        std::unique_ptr<SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {"chacha20-poly1305@openssh.com"}; }
    };

private:
    static constexpr std::size_t KEY_HALF = 32;

    // Both keys' states take the sequence number as their nonce; then the
    // head: the length key's block 0, the payload key's blocks 0 (Poly1305's r
    // and s) and on, as many as one pass gives.
    void startPacket(const common::util::UnsignedInteger64& sequence);
    void setNonce(const common::util::UnsignedInteger64& sequence);
    void computeHead();
    void wipeHead() noexcept;
    void doEncrypt(const uint8_t* in, uint8_t* out, std::size_t payloadLength);
    void doDecrypt(const uint8_t* in, uint8_t* out, std::size_t payloadLength);
    // IOException unless the tag after the length and payloadLength bytes holds.
    void checkTag(const uint8_t* in, std::size_t payloadLength);
    // The payload's key stream from byte `skip` of it (below one block) over
    // length bytes from in to out: from the head, then from the block after it.
    void cryptPayload(const uint8_t* in, uint8_t* out, std::size_t length, std::size_t skip = 0);

    int32_t mode_ = ENCRYPT_MODE;
    ChaCha20Kernel::State lengthState_{};  // K_1
    ChaCha20Kernel::State payloadState_{}; // K_2
    common::util::SimdPath::Level headLevel_ = common::util::SimdPath::Level::PORTABLE;
    std::size_t headBlocks_ = 0; // blocks in head_, 0 when it must be worked out again
    alignas(64) std::array<uint8_t, 64 * ChaCha20Kernel::MAX_HEAD_BLOCKS> head_{};
    std::optional<common::util::UnsignedInteger64> sequence_;
};

} // namespace common::ssh::components::jce
