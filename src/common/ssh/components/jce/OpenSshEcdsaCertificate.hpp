#pragma once
// ECDSA certificates on P-256, P-384 and P-521: one class for the three curves,
// whose factories set the names.
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.hpp"

#include <memory>
#include <string>

namespace common::ssh::components::jce {

class OpenSshEcdsaCertificate : public common::publickey::OpenSshCertificate {
public:
    std::string getAlgorithm() const override { return name_; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    // The certified key's name, "ecdsa-sha2-nistp256" and so on.
    std::string getSigningAlgorithm() const override;
    int32_t getBitLength() const override { return publicKey_ ? publicKey_->getBitLength() : 0; }
    const EVP_PKEY* getJCEPublicKey() const override { return publicKey_ ? publicKey_->getJCEPublicKey() : nullptr; }
    std::string test() override;
    bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const override;
    // string curve identifier, string point. The identifier must be this
    // curve's, as for a plain key; the point must be uncompressed and on the
    // curve. SshException "Failed to obtain ECDSA public key instance" otherwise.
    void decodePublicKey(common::util::ByteArrayReader& reader) override;

    // Same class and equal certified keys (or neither has one).
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

    // "secp256r1" ...
    const std::string& getCurveName() const noexcept { return curve_; }
    const std::string& getSignatureAlgorithm() const noexcept { return signatureAlgorithm_; }

protected:
    OpenSshEcdsaCertificate(std::string name, std::string signatureAlgorithm, std::string curve)
        : name_(std::move(name)), signatureAlgorithm_(std::move(signatureAlgorithm)), curve_(std::move(curve)) {}

private:
    std::string name_;
    std::string signatureAlgorithm_; // "SHA256withECDSA" ...
    std::string curve_;
};

class OpenSshEcdsaSha2Nist256Certificate : public OpenSshEcdsaCertificate {
public:
    class OpenSshEcdsaSha2Nist256CertificateFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override {
            return std::make_unique<OpenSshEcdsaSha2Nist256Certificate>();
        }
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp256-cert-v01@openssh.com"}; }
    };
    OpenSshEcdsaSha2Nist256Certificate()
        : OpenSshEcdsaCertificate("ecdsa-sha2-nistp256-cert-v01@openssh.com", "SHA256withECDSA", "secp256r1") {}
    int32_t getPriority() const override { return 2110; }
};

class OpenSshEcdsaSha2Nist384Certificate : public OpenSshEcdsaCertificate {
public:
    class OpenSshEcdsaSha2Nist384CertificateFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override {
            return std::make_unique<OpenSshEcdsaSha2Nist384Certificate>();
        }
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp384-cert-v01@openssh.com"}; }
    };
    OpenSshEcdsaSha2Nist384Certificate()
        : OpenSshEcdsaCertificate("ecdsa-sha2-nistp384-cert-v01@openssh.com", "SHA384withECDSA", "secp384r1") {}
    int32_t getPriority() const override { return 2110; }
};

class OpenSshEcdsaSha2Nist521Certificate : public OpenSshEcdsaCertificate {
public:
    class OpenSshEcdsaSha2Nist521CertificateFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override {
            return std::make_unique<OpenSshEcdsaSha2Nist521Certificate>();
        }
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp521-cert-v01@openssh.com"}; }
    };
    OpenSshEcdsaSha2Nist521Certificate()
        : OpenSshEcdsaCertificate("ecdsa-sha2-nistp521-cert-v01@openssh.com", "SHA512withECDSA", "secp521r1") {}
    int32_t getPriority() const override { return 2110; }
};

} // namespace common::ssh::components::jce
