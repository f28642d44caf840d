#pragma once
// The process-wide algorithm registry: the cipher and MAC tables of each
// direction, the public-key and digest tables, the names left out of
// negotiation lists and the handle to the shared secure random source.
#include <memory>
#include <set>
#include <string>

#include "common/ssh/components/ComponentFactory.hpp"
#include "common/ssh/components/ComponentInstanceFactory.hpp"
#include "common/ssh/components/SecureRND.hpp"
#include "common/ssh/components/SshKeyPair.hpp"

namespace common::util {
class BigInteger;
}

namespace common::ssh::components {

class Digest;
class SshCipher;
class SshHmac;
class SshPublicKey;
class SshRsaPublicKey;
class SshDsaPublicKey;
class SshRsaPrivateKey;
class SshRsaPrivateCrtKey;
class SshDsaPrivateKey;

// Built once, by the first getInstance, which runs every self-test on its own
// thread; after that the tables are only read (cloned, instantiated), so
// getInstance and the table accessors take no lock. Each consumer clones a
// table before it narrows it. The concrete registry lives in a library above
// this one, which installs its maker (common::publickey::installComponents).
class ComponentManager {
public:
    // What a factory makes; the switch ignores it.
    enum class ComponentKind { CIPHER, MAC, DIGEST, PUBLIC_KEY };
    using Maker = std::unique_ptr<ComponentManager> (*)();

    virtual ~ComponentManager();
    ComponentManager(const ComponentManager&) = delete;
    ComponentManager& operator=(const ComponentManager&) = delete;

    // The registry, built by the installed maker and filled on first use. A
    // failure is a std::runtime_error "Unable to locate a cryptographic
    // provider" with the cause nested (an SshException INTERNAL_ERROR when no
    // maker is installed); nothing is kept and the next call tries again.
    static ComponentManager& getInstance();
    // Sets what the next build of the registry makes; a registry already
    // built stays. Thread-safe.
    static void install(Maker maker);
    // Tests only: the next getInstance builds a new registry. The old one is
    // kept alive, since clones of its tables point at it.
    static void resetInstanceForTests();

    // The registry's own tables, not copies: read-only, so clone one to narrow it.
    const ComponentFactory<SshCipher>& supportedSsh2CiphersSC() const { return table(ciphersSC_); }
    const ComponentFactory<SshCipher>& supportedSsh2CiphersCS() const { return table(ciphersCS_); }
    const ComponentFactory<SshHmac>& supportedHMacsSC() const { return table(macsSC_); }
    const ComponentFactory<SshHmac>& supportedHMacsCS() const { return table(macsCS_); }
    const ComponentFactory<SshPublicKey>& supportedPublicKeys() const { return table(publicKeys_); }
    const ComponentFactory<Digest>& supportedDigests() const { return table(digests_); }

    // Names that no written negotiation list holds.
    bool isDisabled(const std::string& name) const { return disabled_.contains(name); }

    // The algorithm switch: off when the process setting "disable." + name is
    // present (any value), off when the factory is off by default, else on. Each
    // "off" writes its DEBUG line. name is the factory's first name.
    template <class T>
    bool isEnabled(const ComponentInstanceFactory<T>& factory, ComponentKind kind, const std::string& name) const {
        (void)kind;
        if (isSwitchedOff(name)) return false;
        if (!factory.isEnabledByDefault()) {
            logOffByDefault(name);
            return false;
        }
        return true;
    }

    // A new handle on the shared generator; SshException with the cause when
    // the generator cannot be had.
    virtual SecureRND getRND() const = 0;

    // Key construction from numbers, for the key-file readers. Failures are
    // SshException (INTERNAL_ERROR) carrying the cause. An RSA private key from
    // (n, d) also takes e: OpenSSL cannot sign without it.
    using BigInteger = common::util::BigInteger;
    virtual std::shared_ptr<SshRsaPublicKey> createRsaPublicKey(const BigInteger& modulus,
                                                                const BigInteger& publicExponent) const = 0;
    virtual std::shared_ptr<SshRsaPrivateKey> createRsaPrivateKey(const BigInteger& modulus,
                                                                  const BigInteger& privateExponent,
                                                                  const BigInteger& publicExponent) const = 0;
    virtual std::shared_ptr<SshRsaPrivateCrtKey>
    createRsaPrivateCrtKey(const BigInteger& modulus, const BigInteger& publicExponent,
                           const BigInteger& privateExponent, const BigInteger& primeP, const BigInteger& primeQ,
                           const BigInteger& primeExponentP, const BigInteger& primeExponentQ,
                           const BigInteger& crtCoefficient) const = 0;
    virtual std::shared_ptr<SshDsaPublicKey> createDsaPublicKey(const BigInteger& p, const BigInteger& q,
                                                                const BigInteger& g, const BigInteger& y) const = 0;
    virtual std::shared_ptr<SshDsaPrivateKey> createDsaPrivateKey(const BigInteger& p, const BigInteger& q,
                                                                  const BigInteger& g, const BigInteger& x,
                                                                  const BigInteger& y) const = 0;

    // Fresh key pairs.
    virtual SshKeyPair generateRsaKeyPair(int32_t bits) const = 0;
    virtual SshKeyPair generateEcdsaKeyPair(int32_t bits) const = 0;
    virtual SshKeyPair generateEd25519KeyPair() const = 0;
    virtual SshKeyPair generateEd448KeyPair() const = 0;

    // Creates and fills the six tables, each step after its INFO line, then
    // draws once from the generator to seed it now. getInstance runs it once;
    // tests may run it on a manager of their own.
    void init();

protected:
    ComponentManager();

    virtual void initializeSsh2CipherFactory(ComponentFactory<SshCipher>& table) = 0;
    virtual void initializeHmacFactory(ComponentFactory<SshHmac>& table) = 0;
    virtual void initializePublicKeyFactory(ComponentFactory<SshPublicKey>& table) = 0;
    virtual void initializeDigestFactory(ComponentFactory<Digest>& table) = 0;

private:
    template <class T>
    static const ComponentFactory<T>& table(const std::unique_ptr<ComponentFactory<T>>& table) {
        if (!table) throwTableMissing();
        return *table;
    }
    [[noreturn]] static void throwTableMissing();

    bool isSwitchedOff(const std::string& name) const;
    void logOffByDefault(const std::string& name) const;

    const std::set<std::string, std::less<>> disabled_;
    std::unique_ptr<ComponentFactory<SshCipher>> ciphersSC_;
    std::unique_ptr<ComponentFactory<SshCipher>> ciphersCS_;
    std::unique_ptr<ComponentFactory<SshHmac>> macsSC_;
    std::unique_ptr<ComponentFactory<SshHmac>> macsCS_;
    std::unique_ptr<ComponentFactory<SshPublicKey>> publicKeys_;
    std::unique_ptr<ComponentFactory<Digest>> digests_;
};

} // namespace common::ssh::components
