#pragma once
// ECDSA public keys of RFC 5656 on P-256, P-384 and P-521: one class for all three
// curves, and a subclass with a factory per curve for keys decoded from blobs.
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/ECUtils.hpp"

#include <memory>
#include <string>

namespace common::ssh::components::jce {

// The names of one curve, as both key classes take them.
struct EcdsaCurveNames {
    std::string sshName;         // "ecdsa-sha2-nistp256"
    std::string curveName;       // the library's, "secp256r1"
    std::string verifyAlgorithm; // "SHA256withECDSA"
    std::string signAlgorithm;   // "SHA256WithECDSA"
    std::string digest;          // "SHA256"
};
// The curve that a constructor's curve name selects; IOException "Unsupported
// curve name <name>" for a name outside the accepted ones.
EcdsaCurveNames ecdsaCurveNames(const std::string& curveName);

class Ssh2EcdsaSha2NistPublicKey : public SshPublicKey {
public:
    // Copies the public part of an EC key (a public key or a pair) and takes the
    // SSH names of the curve that curveName selects ("prime256v1", "secp256r1",
    // "nistp256", and the 384 and 521 names). IOException "Unsupported curve name
    // <name>" for any other name, or when the key is not on that curve.
    Ssh2EcdsaSha2NistPublicKey(const EVP_PKEY* key, const std::string& curveName);

    std::string getAlgorithm() const override { return sshName_; }
    int32_t getPriority() const override { return 2500; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return sshName_; }

    // string(name), string(curve id), string(point); SshException "Failed to encode
    // public key" for an empty key.
    std::vector<uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    const EVP_PKEY* getJCEPublicKey() const override { return key_.get(); }
    // The name and curve id must be this type's; the point must be uncompressed and
    // on the curve. SshException "Failed to decode public key blob" otherwise.
    void init(std::span<const uint8_t> blob, std::size_t offset, std::size_t length) override;
    std::string test() override;
    // A blob (first uint32 19) must carry this key's name; the raw form is
    // mpint r, mpint s.
    bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const override;

    // The point octets 04 X Y.
    std::vector<uint8_t> getPublicOctet() const;
    // The curve of a library curve name; IllegalStateException "Failed to get curve
    // parameters for <name>" when OpenSSL lacks it.
    static EcGroupPtr getCurveParams(const std::string& curveName);
    // "secp256r1", "secp384r1" or "secp521r1".
    const std::string& getCurveName() const noexcept { return curveName_; }

    // Any ECDSA public key: both empty, or the same library key.
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

protected:
    Ssh2EcdsaSha2NistPublicKey(std::string sshName, std::string verifyAlgorithm, std::string curveName)
        : sshName_(std::move(sshName)), verifyAlgorithm_(std::move(verifyAlgorithm)),
          curveName_(std::move(curveName)) {}

private:
    std::string sshName_;
    std::string verifyAlgorithm_; // "SHA256withECDSA" ...
    std::string curveName_;       // the library's
    EvpPkeyPtr key_;              // public only; empty until init in a factory's key
};

class Ssh2EcdsaSha2Nist256PublicKey : public Ssh2EcdsaSha2NistPublicKey {
public:
    class Ssh2EcdsaSha2Nist256PublicKeyFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override {
            return std::make_unique<Ssh2EcdsaSha2Nist256PublicKey>();
        }
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp256"}; }
    };
    Ssh2EcdsaSha2Nist256PublicKey() : Ssh2EcdsaSha2NistPublicKey("ecdsa-sha2-nistp256", "SHA256withECDSA", "secp256r1") {}
};

class Ssh2EcdsaSha2Nist384PublicKey : public Ssh2EcdsaSha2NistPublicKey {
public:
    class Ssh2EcdsaSha2Nist384PublicKeyFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override {
            return std::make_unique<Ssh2EcdsaSha2Nist384PublicKey>();
        }
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp384"}; }
    };
    Ssh2EcdsaSha2Nist384PublicKey() : Ssh2EcdsaSha2NistPublicKey("ecdsa-sha2-nistp384", "SHA384withECDSA", "secp384r1") {}
};

class Ssh2EcdsaSha2Nist521PublicKey : public Ssh2EcdsaSha2NistPublicKey {
public:
    class Ssh2EcdsaSha2Nist521PublicKeyFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override {
            return std::make_unique<Ssh2EcdsaSha2Nist521PublicKey>();
        }
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp521"}; }
    };
    Ssh2EcdsaSha2Nist521PublicKey() : Ssh2EcdsaSha2NistPublicKey("ecdsa-sha2-nistp521", "SHA512withECDSA", "secp521r1") {}
};

} // namespace common::ssh::components::jce
