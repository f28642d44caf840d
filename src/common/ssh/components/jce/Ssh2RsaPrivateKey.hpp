#pragma once
// RSA private keys: from modulus and private exponent, or with the CRT numbers.
// One key signs "ssh-rsa" (SHA-1), "rsa-sha2-256" and "rsa-sha2-512".
#include "common/ssh/components/jce/Ssh2BaseJCEPrivateKey.hpp"
#include "common/util/BigInteger.hpp"

namespace common::ssh::components::jce {

class Ssh2RsaPrivateKey : public Ssh2BaseRsaPrivateKey, public SshRsaPrivateKey {
public:
    // OpenSSL cannot sign (blinding) without e, and every key file carries it.
    // SshException (JCE_ERROR) when the library refuses the values.
    Ssh2RsaPrivateKey(const common::util::BigInteger& modulus, const common::util::BigInteger& publicExponent,
                      const common::util::BigInteger& privateExponent);

    std::vector<uint8_t> sign(std::span<const uint8_t> data, const std::string& signatureAlgorithm) const override;
    // Exactly the same class and the same library key.
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;
};

class Ssh2RsaPrivateCrtKey : public SshRsaPrivateCrtKey {
public:
    // The eight numbers in the order of the OpenSSH private key. SshException
    // (JCE_ERROR) when the library refuses them.
    Ssh2RsaPrivateCrtKey(const common::util::BigInteger& modulus, const common::util::BigInteger& publicExponent,
                         const common::util::BigInteger& privateExponent, const common::util::BigInteger& primeP,
                         const common::util::BigInteger& primeQ, const common::util::BigInteger& primeExponentP,
                         const common::util::BigInteger& primeExponentQ,
                         const common::util::BigInteger& crtCoefficient);
    // Shares a generated library key (takes a reference of its own).
    explicit Ssh2RsaPrivateCrtKey(EVP_PKEY* key);

    const EVP_PKEY* getJCEPrivateKey() const noexcept { return key_.get(); }

    // Every failure is an IOException "Failed to sign data! " + the failure's message.
    std::vector<uint8_t> sign(std::span<const uint8_t> data, const std::string& signatureAlgorithm) const override;
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;

private:
    EvpPkeyPtr key_;
};

} // namespace common::ssh::components::jce
