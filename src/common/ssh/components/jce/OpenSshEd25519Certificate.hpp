/*
 * Declares the Ed25519 certificate type and the factory that makes it under its SSH name. A
 * created object holds no key until decodePublicKey succeeds; before that verifySignature throws
 * and getJCEPublicKey returns null.
 */
#pragma once
// "ssh-ed25519-cert-v01@openssh.com" certificates.
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.hpp"

#include <memory>
#include <string>

namespace common::ssh::components::jce {

class OpenSshEd25519Certificate : public common::publickey::OpenSshCertificate {
public:
    class OpenSshEd25519CertificateFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override { return std::make_unique<OpenSshEd25519Certificate>(); }
        // Must stay the same text as getAlgorithm, so that the name a certificate reports is the
        // one its factory is listed under.
        std::vector<std::string> getKeys() const override { return {"ssh-ed25519-cert-v01@openssh.com"}; }
    };

    std::string getAlgorithm() const override { return "ssh-ed25519-cert-v01@openssh.com"; }
    int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    // The certified key's plain name, without the certificate suffix.
    std::string getSigningAlgorithm() const override { return "ssh-ed25519"; }
    const EVP_PKEY* getJCEPublicKey() const override { return publicKey_ ? publicKey_->getJCEPublicKey() : nullptr; }
    std::string test() override;
    bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const override;
    // string key (32 bytes); SshException "Failed to obtain Ed25519 public key
    // instance" otherwise.
    void decodePublicKey(common::util::ByteArrayReader& reader) override;

    // A plain Ed25519 key or an Ed25519 certificate with the same fingerprint.
    bool equals(const SshPublicKey& other) const override;
    // Hash of the fingerprint that equals compares; 0 when getFingerprint throws SshException.
    std::size_t hashCode() const override;
};

} // namespace common::ssh::components::jce
