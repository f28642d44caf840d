#pragma once
// RSA certificates. The three types share one blob, always named
// "ssh-rsa-cert-v01@openssh.com"; they differ in their SSH name and in the
// signature algorithm they stand for. They are siblings, and each is an RSA key.
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"

#include <memory>
#include <string>

namespace common::ssh::components::jce {

namespace rsacert {
// mpint e, mpint n; SshException "Failed to obtain RSA public key instance" with
// the failure as cause.
std::unique_ptr<Ssh2RsaPublicKey> decodeKey(common::util::ByteArrayReader& reader);
// Any RSA key, plain or certified, with the same fingerprint.
bool equals(const SshPublicKey& self, const SshPublicKey& other);
std::size_t hashCode(const SshPublicKey& self);
// What the registry asks of an RSA key type.
std::string test();
// The certified key's answers; 0 and null before a successful init.
int32_t bitLength(const std::unique_ptr<SshPublicKey>& key);
const EVP_PKEY* jceKey(const std::unique_ptr<SshPublicKey>& key);
// SshException (JCE_ERROR) before a successful init.
bool verify(const SshPublicKey* key, std::span<const uint8_t> signature, std::span<const uint8_t> data);
} // namespace rsacert

class OpenSshRsaCertificate : public common::publickey::OpenSshCertificate, public SshRsaPublicKey {
public:
    class OpenSshRsaCertificateFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override { return std::make_unique<OpenSshRsaCertificate>(); }
        std::vector<std::string> getKeys() const override { return {"ssh-rsa-cert-v01@openssh.com"}; }
    };

    std::string getAlgorithm() const override { return "ssh-rsa-cert-v01@openssh.com"; }
    int32_t getPriority() const override { return 1002; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    std::string getSigningAlgorithm() const override { return "ssh-rsa"; }
    int32_t getBitLength() const override { return rsacert::bitLength(publicKey_); }
    const EVP_PKEY* getJCEPublicKey() const override { return rsacert::jceKey(publicKey_); }
    std::string test() override { return rsacert::test(); }
    // As the plain "ssh-rsa" key: its own name or either SHA-2 name.
    bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const override {
        return rsacert::verify(publicKey_.get(), signature, data);
    }
    void decodePublicKey(common::util::ByteArrayReader& reader) override { publicKey_ = rsacert::decodeKey(reader); }
    bool equals(const SshPublicKey& other) const override { return rsacert::equals(*this, other); }
    std::size_t hashCode() const override { return rsacert::hashCode(*this); }
};

// The SHA-2 types accept only signatures of their own name, like the plain keys
// of those names (Verifier); the certified key stays an "ssh-rsa" key.
template <class Verifier>
class OpenSshRsaSha2Certificate : public common::publickey::OpenSshCertificate, public SshRsaPublicKey {
public:
    int32_t getPriority() const override { return 2002; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getEncodingAlgorithm() const override { return "ssh-rsa-cert-v01@openssh.com"; }
    int32_t getBitLength() const override { return rsacert::bitLength(publicKey_); }
    const EVP_PKEY* getJCEPublicKey() const override { return rsacert::jceKey(publicKey_); }
    std::string test() override { return rsacert::test(); }
    bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const override {
        return rsacert::verify(verifier_.get(), signature, data);
    }
    void decodePublicKey(common::util::ByteArrayReader& reader) override {
        auto key = rsacert::decodeKey(reader);
        verifier_ = std::make_unique<Verifier>(key->getJCEPublicKey());
        publicKey_ = std::move(key);
    }
    bool equals(const SshPublicKey& other) const override { return rsacert::equals(*this, other); }
    std::size_t hashCode() const override { return rsacert::hashCode(*this); }

private:
    std::unique_ptr<Verifier> verifier_; // the certified key under this type's name
};

class OpenSshRsaSha256Certificate : public OpenSshRsaSha2Certificate<Ssh2RsaPublicKeySHA256> {
public:
    class OpenSshRsaSha256CertificateFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override {
            return std::make_unique<OpenSshRsaSha256Certificate>();
        }
        std::vector<std::string> getKeys() const override { return {"rsa-sha2-256-cert-v01@openssh.com"}; }
    };

    std::string getAlgorithm() const override { return "rsa-sha2-256-cert-v01@openssh.com"; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-256"; }
};

class OpenSshRsaSha512Certificate : public OpenSshRsaSha2Certificate<Ssh2RsaPublicKeySHA512> {
public:
    class OpenSshRsaSha512CertificateFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override {
            return std::make_unique<OpenSshRsaSha512Certificate>();
        }
        std::vector<std::string> getKeys() const override { return {"rsa-sha2-512-cert-v01@openssh.com"}; }
    };

    std::string getAlgorithm() const override { return "rsa-sha2-512-cert-v01@openssh.com"; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-512"; }
};

} // namespace common::ssh::components::jce
