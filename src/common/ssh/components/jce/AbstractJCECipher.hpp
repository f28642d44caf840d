#pragma once
// The base of the ciphers that an OpenSSL cipher carries out (CBC, CTR, AES-GCM,
// ArcFour). Transformation names keep the "algorithm/mode/padding" notation of the
// tables ("AES/CTR/NoPadding", "DESede/CBC/NoPadding", "ARCFOUR"); createCipher maps
// them, with the key length, onto OpenSSL's names ("AES-256-CTR").
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/types.h>

#include "common/ssh/components/AbstractSshCipher.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace common::ssh::components::jce {

class AbstractJCECipher : public common::ssh::components::AbstractSshCipher {
public:
    // The library cipher object: the algorithm (fetched once per process and
    // provider, shared, never freed) bound to a context of its own, not yet keyed.
    struct LibraryCipher {
        const EVP_CIPHER* algorithm = nullptr;
        common::util::EvpCipherCtxPtr context;
        int32_t blockSize = 0; // the block cipher's, also in CTR and GCM
        bool padding = false;  // "NoPadding" is false
    };

    // The block size of the cipher's algorithm: 16 for AES, 8 for DESede and
    // Blowfish, even in the stream modes (OpenSSL reports 1 for those).
    int32_t getBlockSize() const override { return cipher_.blockSize; }
    int32_t getKeyLength() const override { return keyLength_; }
    // The library cipher's update over length bytes; its state runs on from call to
    // call. The range checks are AbstractSshCipher's; a refusal of the library is an
    // IOException with its message.
    void transform(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                   std::size_t destinationOffset, int32_t length) override;

    // OpenSSL's name of the provider serving the cipher ("default", "legacy").
    std::optional<std::string> getProvider() const;

    const std::string& getTransformation() const noexcept { return transformation_; }
    const std::string& getKeyAlgorithm() const noexcept { return keyAlgorithm_; }

protected:
    // Creates the library cipher with createCipher; IOException "Algorithm not
    // supported:<transformation>" or "Padding type not supported" as it says.
    AbstractJCECipher(std::string transformation, std::string keyAlgorithm, int32_t keyLength,
                      std::string algorithm, common::ssh::SecurityLevel securityLevel, int32_t priority);

    // A new, unkeyed library cipher for the transformation at this cipher's key
    // length, from the provider JCEProvider names for the transformation, else the
    // default order. IOException "Algorithm not supported:" followed directly by the
    // transformation when OpenSSL lacks it; "Padding type not supported" when the
    // algorithm is known but the padding is not.
    LibraryCipher createCipher(const std::string& transformation) const;
    // AES-GCM and ArcFour start from a fresh library cipher when keyed.
    void setCipher(LibraryCipher cipher) noexcept { cipher_ = std::move(cipher); }
    EVP_CIPHER_CTX* cipherContext() const noexcept { return cipher_.context.get(); }
    const EVP_CIPHER* cipherAlgorithm() const noexcept { return cipher_.algorithm; }
    // Keys (or re-keys) the library cipher for encryption when mode is
    // ENCRYPT_MODE, else decryption, keeping its padding setting; key must be the
    // key length, iv the library cipher's IV length (empty for none). False when
    // the library refuses; its error queue is left for the caller to read.
    bool initializeLibraryCipher(int32_t mode, std::span<const uint8_t> key, std::span<const uint8_t> iv);

private:
    const int32_t keyLength_;
    const std::string transformation_;
    const std::string keyAlgorithm_;
    LibraryCipher cipher_;
};

} // namespace common::ssh::components::jce
