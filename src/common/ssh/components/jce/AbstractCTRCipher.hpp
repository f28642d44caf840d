#pragma once
// Counter mode as SSH runs it (RFC 4344): the IV is the first counter, one
// big-endian number as wide as the block, and the key stream runs on across
// every packet of a direction. Where OpenSSL has the mode (AES) the library
// cipher counts by itself; over a cipher in ECB mode (triple DES, which OpenSSL
// 3 has in no counter mode) the counter blocks are made here and encrypted many
// per library call.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/ssh/components/jce/AbstractJCECipher.hpp"
#include "common/util/SecureBytes.hpp"

namespace common::ssh::components::jce {

// Owned by one transport direction; used by one thread at a time, no lock.
class AbstractCTRCipher : public AbstractJCECipher {
public:
    // Takes the first key-length bytes of key and the first block of iv as the
    // counter. IOException "Invalid encryption key" or "Invalid algorithm
    // parameter" when the library refuses them (or they are too short).
    void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;
    // Encrypting and decrypting are the same; in place or into another array.
    void transform(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                   std::size_t destinationOffset, int32_t length) override;

    // zentrope.forceNewCTRMode ("true" in any case): every transform restarts the
    // library cipher from the counter. Read once, by the first instance.
    static bool isForceNewMode();
    // Tests only: the next instance reads the setting again.
    static void resetForceNewModeForTests();

protected:
    AbstractCTRCipher(std::string transformation, std::string keyAlgorithm, int32_t keyLength, std::string algorithm,
                      common::ssh::SecurityLevel securityLevel, int32_t priority);

    // The counter at the last start of the library cipher, and the whole blocks
    // transformed since: their sum is the counter of the next block.
    std::span<const uint8_t> counter() const noexcept { return counter_; }
    int64_t blockCount() const noexcept { return blockCount_; }

    // Adds blocks to counter as an unsigned big-endian number, modulo 2 to the
    // power of its width: the low 8 bytes first, then a carry into the bytes before.
    static void updateCounter(std::span<uint8_t> counter, uint64_t blocks) noexcept;
    // Adds one to counter[0, end) as a big-endian number; a carry out of byte 0 is dropped.
    static void addCarry(std::span<uint8_t> counter, std::size_t end) noexcept;

private:
    // Counter blocks encrypted per library call: 4 KiB for triple DES.
    static constexpr std::size_t KEY_STREAM_BLOCKS = 512;

    // Restarts the keyed library cipher at the counter.
    void initializeCipher();
    void applyLibraryMode(const uint8_t* in, uint8_t* out, int32_t length);
    void applyOwnMode(const uint8_t* in, uint8_t* out, std::size_t length);
    void fillKeyStream(std::size_t blocks);

    const bool forceNewMode_;
    const bool ownMode_; // the library cipher is the bare block cipher (ECB)
    int32_t mode_ = ENCRYPT_MODE;
    common::util::SecureBytes counter_;
    int64_t blockCount_ = 0;
    // Own mode only: the counter of the next key-stream block, the key-stream
    // buffer, and the unused tail of a block that a partial length left.
    common::util::SecureBytes nextCounter_;
    common::util::SecureBytes keyStream_;
    std::size_t keyStreamTailOffset_ = 0;
    std::size_t keyStreamTail_ = 0;
};

} // namespace common::ssh::components::jce
