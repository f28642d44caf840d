#pragma once
// Envelope encryption whose wrapping key is an RSA key in a PKCS #12 file:
// RSA-OAEP with SHA-256, MGF1 with SHA-1 and an empty label (the stores and
// envelopes already written depend on exactly these).
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SecureBytes.hpp"
#include "hsm/encrypt/BaseEnvelopeEncryptionProvider.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace hsm::encrypt {

// Configured, then init once on the thread that built it; afterwards shared
// read-only by any number of encrypt and decrypt calls.
class SoftwareEncryptionProvider : public BaseEnvelopeEncryptionProvider {
public:
    static constexpr const char* DEFAULT_KEY_STORE_FILE_NAME = "torvane-mcp-hsm.p12";
    static constexpr const char* DEFAULT_ALIAS = "torvane-mcp";
    static constexpr int DEFAULT_KEY_SIZE = 2048;

    class Builder {
    public:
        Builder& baseDirectory(std::filesystem::path directory);
        Builder& subDirectory(std::string path);
        Builder& keyStoreFileName(std::string name);
        Builder& alias(std::string alias);
        Builder& password(std::string_view password); // copied into wiped memory
        Builder& keySize(int bits);
        Builder& enabled(bool enabled);
        SoftwareEncryptionProvider build();

    private:
        friend class SoftwareEncryptionProvider;
        std::filesystem::path baseDirectory_;
        std::string subDirectory_;
        std::string keyStoreFileName_ = DEFAULT_KEY_STORE_FILE_NAME;
        std::string alias_ = DEFAULT_ALIAS;
        common::util::SecureBytes password_{0}; // NUL-terminated
        int keySize_ = DEFAULT_KEY_SIZE;
        bool enabled_ = true;
    };

    // Reads the store, or creates it (directories 0700, file 0600) under the
    // directory's lock: written to a temporary file and linked into place only
    // when no store exists by then, else the existing one is read. A store
    // that cannot be read (wrong password included) fails with the library's
    // error and is left as it was. IllegalArgumentException "Software
    // encryption disabled." when not enabled; IllegalStateException
    // "Software encryption key missing from keystore." or "Software
    // encryption certificate missing from keystore." for a missing entry.
    void init();

    std::vector<uint8_t> encryptKey(std::span<const uint8_t> dataKey) const override;
    common::util::SecureBytes decryptKey(std::span<const uint8_t> wrappedKey) const override;

    // base directory / sub-directory / file name.
    std::filesystem::path keyStorePath() const;

private:
    explicit SoftwareEncryptionProvider(Builder& builder);

    void createKeyStore(const std::filesystem::path& file) const;
    void loadKeyPair(const std::filesystem::path& file);
    void requireKey() const;

    std::filesystem::path baseDirectory_;
    std::string subDirectory_;
    std::string keyStoreFileName_;
    std::string alias_;
    common::util::SecureBytes password_;
    int keySize_;
    bool enabled_;
    common::util::EvpPkeyPtr privateKey_;
    common::util::EvpPkeyPtr publicKey_;
};

} // namespace hsm::encrypt
