#pragma once
// The registry over OpenSSL: fills the tables from fixed factory lists,
// self-testing each algorithm as it registers it. Its public-key table holds
// the key and certificate classes, so it is built into the keys library, which
// installs it as the process-wide registry (common::publickey::installComponents).
#include "common/ssh/components/ComponentManager.hpp"

namespace common::ssh::components {
class DigestFactory;
class SshCipherFactory;
class SshHmacFactory;
class SshPublicKeyFactory;
} // namespace common::ssh::components

namespace common::ssh::components::jce {

class JCEComponentManager : public ComponentManager {
public:
    // Loads OpenSSL's providers; the provider configuration is frozen in this
    // native build, which the INFO line records.
    JCEComponentManager();
    ~JCEComponentManager() override = default;

    SecureRND getRND() const override;

    std::shared_ptr<SshRsaPublicKey> createRsaPublicKey(const BigInteger& modulus,
                                                        const BigInteger& publicExponent) const override;
    std::shared_ptr<SshRsaPrivateKey> createRsaPrivateKey(const BigInteger& modulus,
                                                          const BigInteger& privateExponent,
                                                          const BigInteger& publicExponent) const override;
    std::shared_ptr<SshRsaPrivateCrtKey>
    createRsaPrivateCrtKey(const BigInteger& modulus, const BigInteger& publicExponent,
                           const BigInteger& privateExponent, const BigInteger& primeP, const BigInteger& primeQ,
                           const BigInteger& primeExponentP, const BigInteger& primeExponentQ,
                           const BigInteger& crtCoefficient) const override;
    std::shared_ptr<SshDsaPublicKey> createDsaPublicKey(const BigInteger& p, const BigInteger& q,
                                                        const BigInteger& g, const BigInteger& y) const override;
    std::shared_ptr<SshDsaPrivateKey> createDsaPrivateKey(const BigInteger& p, const BigInteger& q,
                                                          const BigInteger& g, const BigInteger& x,
                                                          const BigInteger& y) const override;

    SshKeyPair generateRsaKeyPair(int32_t bits) const override;
    SshKeyPair generateEcdsaKeyPair(int32_t bits) const override;
    SshKeyPair generateEd25519KeyPair() const override;
    SshKeyPair generateEd448KeyPair() const override;

    // The self-tests: true when the factory is to be registered. Each applies
    // the switch, creates one component, exercises it and writes its INFO line
    // (none for public-key failures); none of them throws.
    bool testJCECipher(const SshCipherFactory& factory) const;
    bool testHMac(const SshHmacFactory& factory) const;
    bool testDigest(const DigestFactory& factory) const;
    bool testPublicKey(const SshPublicKeyFactory& factory) const;

protected:
    // Each fills the table from its fixed list, in list order, with new factory
    // objects, adding those that pass their self-test.
    void initializeSsh2CipherFactory(ComponentFactory<SshCipher>& table) override;
    void initializeHmacFactory(ComponentFactory<SshHmac>& table) override;
    void initializePublicKeyFactory(ComponentFactory<SshPublicKey>& table) override;
    void initializeDigestFactory(ComponentFactory<Digest>& table) override;
};

} // namespace common::ssh::components::jce
