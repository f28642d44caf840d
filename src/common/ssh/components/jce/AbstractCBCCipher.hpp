#pragma once
// Cipher-block chaining as SSH runs it (RFC 4253 section 6.3): the chain runs on
// across every packet of a direction, one packet per transform. The library
// cipher chains by itself; the copy of the chaining value kept here lets the
// library cipher be finalised and restarted at the right block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/ssh/components/jce/AbstractJCECipher.hpp"
#include "common/util/SecureBytes.hpp"

namespace common::ssh::components::jce {

// Owned by one transport direction (or one key-file decryption); used by one
// thread at a time, no lock.
class AbstractCBCCipher : public AbstractJCECipher {
public:
    // Takes the first key-length bytes of key and the first block of iv as the
    // chaining value. IOException "Invalid encryption key" or "Invalid algorithm
    // parameter" when the library refuses them (or they are too short).
    void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;
    // Whole blocks, in place or into another array. A length that is not whole
    // blocks fails with "Illegal block size in CBC cipher transform"; after any
    // failure the chain is undefined and the instance is not to be used again.
    void transform(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                   std::size_t destinationOffset, int32_t length) override;

    // zentrope.forceNewCBCMode ("true" in any case): every transform restarts the
    // library cipher from the chaining value. Read once, by the first instance.
    static bool isForceNewMode();
    // Tests only: the next instance reads the setting again.
    static void resetForceNewModeForTests();

protected:
    AbstractCBCCipher(std::string transformation, std::string keyAlgorithm, int32_t keyLength, std::string algorithm,
                      common::ssh::SecurityLevel securityLevel, int32_t priority);

    // The block the next block chains on: the IV, then the last ciphertext block.
    std::span<const uint8_t> chainingValue() const noexcept { return chainingValue_; }

private:
    // Restarts the keyed library cipher with the chaining value as its IV.
    void initializeCipher();
    void updateIV(const uint8_t* lastCiphertextBlock);

    const bool forceNewMode_;
    int32_t mode_ = ENCRYPT_MODE;
    common::util::SecureBytes chainingValue_;
    // Decrypting in place overwrites the last ciphertext block: it is saved here first.
    common::util::SecureBytes savedBlock_;
};

} // namespace common::ssh::components::jce
