#pragma once
// RSA public keys: "ssh-rsa" (SHA-1 signatures) and, as subclasses, "rsa-sha2-256"
// and "rsa-sha2-512". All three read and write the same "ssh-rsa" blob; the RSA
// arithmetic and PKCS#1 v1.5 are OpenSSL's.
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/BigInteger.hpp"

#include <openssl/types.h>

#include <memory>

namespace common::ssh::components::jce {

class Ssh2RsaPublicKey : public SshRsaPublicKey {
public:
    // Below this a host, CA or user key is refused; above the cap a blob is refused
    // before any arithmetic is spent on it.
    static constexpr int32_t MIN_BITS = 1024;
    static constexpr int32_t MAX_BITS = 16384;

    class Ssh2RsaPublicKeyFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override { return std::make_unique<Ssh2RsaPublicKey>(); }
        std::vector<std::string> getKeys() const override { return {"ssh-rsa"}; }
    };

    Ssh2RsaPublicKey() = default; // empty, for init
    // Shares the library key, e.g. another object's getJCEPublicKey (takes a reference
    // of its own). SshException (INTERNAL_ERROR) when it is not an RSA key or is
    // outside the size limits.
    explicit Ssh2RsaPublicKey(const EVP_PKEY* key);
    // SshException (JCE_ERROR) when the library refuses the values, INTERNAL_ERROR
    // outside the size limits.
    Ssh2RsaPublicKey(const common::util::BigInteger& modulus, const common::util::BigInteger& publicExponent);

    std::string getAlgorithm() const override { return "ssh-rsa"; }
    int32_t getPriority() const override { return 1000; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    std::string getSigningAlgorithm() const override { return "ssh-rsa"; }
    std::string getEncodingAlgorithm() const override { return "ssh-rsa"; }

    int32_t getBitLength() const override;
    common::util::BigInteger getModulus() const;
    common::util::BigInteger getPublicExponent() const;
    int32_t getSignatureLength() const { return (getBitLength() + 7) / 8; }
    std::vector<uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    const EVP_PKEY* getJCEPublicKey() const override { return key_.get(); }
    void init(std::span<const uint8_t> blob, std::size_t offset, std::size_t length) override;
    std::string test() override;
    // A blob (first uint32 in 1..99) carries its name, which must be one this
    // object accepts: its own, or for "ssh-rsa" also either SHA-2 name. A raw
    // signature is checked under getSigningAlgorithm.
    bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const override;
    // mayCorrect restores leading zero bytes a signer dropped and retries as sent.
    bool verifyJCESignature(std::span<const uint8_t> signature, const std::string& name,
                            std::span<const uint8_t> data, bool mayCorrect) const;

    // Any RSA public key (any of the three names) with the same fingerprint.
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

protected:
    // The signature names a blob may carry for this object: only the expected one.
    virtual bool acceptsSignatureName(const std::string& name) const;

private:
    EvpPkeyPtr key_;
};

class Ssh2RsaPublicKeySHA256 : public Ssh2RsaPublicKey {
public:
    class Ssh2RsaPublicKeySHA256Factory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override { return std::make_unique<Ssh2RsaPublicKeySHA256>(); }
        std::vector<std::string> getKeys() const override { return {"rsa-sha2-256"}; }
    };

    using Ssh2RsaPublicKey::Ssh2RsaPublicKey;
    Ssh2RsaPublicKeySHA256() = default;

    std::string getAlgorithm() const override { return "rsa-sha2-256"; }
    int32_t getPriority() const override { return 2100; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-256"; }
    std::string getEncodingAlgorithm() const override { return "ssh-rsa"; }
};

class Ssh2RsaPublicKeySHA512 : public Ssh2RsaPublicKey {
public:
    class Ssh2RsaPublicKeySHA512Factory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override { return std::make_unique<Ssh2RsaPublicKeySHA512>(); }
        std::vector<std::string> getKeys() const override { return {"rsa-sha2-512"}; }
    };

    using Ssh2RsaPublicKey::Ssh2RsaPublicKey;
    Ssh2RsaPublicKeySHA512() = default;

    std::string getAlgorithm() const override { return "rsa-sha2-512"; }
    int32_t getPriority() const override { return 2200; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-512"; }
    std::string getEncodingAlgorithm() const override { return "ssh-rsa"; }
};

} // namespace common::ssh::components::jce
