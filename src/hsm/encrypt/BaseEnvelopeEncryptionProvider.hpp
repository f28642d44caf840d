#pragma once
// The envelope: a fresh AES-256-GCM data key per value, wrapped by the
// subclass. Bytes: uint16 wrapped-key length, uint8 IV length, wrapped key,
// IV, ciphertext with its 16-byte tag; stored as padded standard Base64 on
// one line.
#include "common/util/SecureBytes.hpp"
#include "hsm/encrypt/HsmEncryptionProvider.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hsm::encrypt {

// encrypt and decrypt may run on several threads at once once the subclass
// holds its key.
class BaseEnvelopeEncryptionProvider : public HsmEncryptionProvider {
public:
    static constexpr std::size_t DATA_KEY_LENGTH = 32;
    static constexpr std::size_t IV_LENGTH = 12;
    static constexpr std::size_t TAG_LENGTH = 16;
    static constexpr std::size_t MAX_WRAPPED_KEY_LENGTH = 65535;

    // IllegalArgumentException "Wrapped key too large." when the wrapped key
    // does not fit its 16-bit length.
    std::string encrypt(std::string_view plaintext) const override;
    // IllegalArgumentException from the Base64 decoder, "Invalid envelope
    // payload.", "Invalid envelope lengths." or "Incomplete envelope
    // payload."; IllegalStateException with the library's text when the key
    // cannot be unwrapped or the tag does not verify (no text is returned).
    std::string decrypt(std::string_view storedText) const override;

    virtual std::vector<uint8_t> encryptKey(std::span<const uint8_t> dataKey) const = 0;
    virtual common::util::SecureBytes decryptKey(std::span<const uint8_t> wrappedKey) const = 0;

protected:
    // From the library's private DRBG, which is safe for concurrent use.
    static common::util::SecureBytes randomBytes(std::size_t count);
};

} // namespace hsm::encrypt
