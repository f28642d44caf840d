/*
 * Decides which ciphers, MACs, digests and key types the SSH code can use, and creates or
 * generates its RSA, DSA, ECDSA and Edwards-curve keys. The constructor settles the provider
 * configuration first. Each initialize method then walks a fixed factory list, lets a test method
 * create and try one component, and adds the factory to the table only if that succeeds. An
 * algorithm that fails its trial is therefore left out without an error to the caller. Key
 * creation and generation work the other way and report failure by throwing.
 */
#include "common/ssh/components/jce/JCEComponentManager.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/DigestFactory.hpp"
#include "common/ssh/components/NoneCipher.hpp"
#include "common/ssh/components/NoneHmac.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/AES128Cbc.hpp"
#include "common/ssh/components/jce/AES128Ctr.hpp"
#include "common/ssh/components/jce/AES128Gcm.hpp"
#include "common/ssh/components/jce/AES192Cbc.hpp"
#include "common/ssh/components/jce/AES192Ctr.hpp"
#include "common/ssh/components/jce/AES256Cbc.hpp"
#include "common/ssh/components/jce/AES256Ctr.hpp"
#include "common/ssh/components/jce/AES256Gcm.hpp"
#include "common/ssh/components/jce/AbstractDigest.hpp"
#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/jce/AbstractJCECipher.hpp"
#include "common/ssh/components/jce/ArcFour.hpp"
#include "common/ssh/components/jce/ArcFour128.hpp"
#include "common/ssh/components/jce/ArcFour256.hpp"
#include "common/ssh/components/jce/BlowfishCbc.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/HmacMD5.hpp"
#include "common/ssh/components/jce/HmacMD596.hpp"
#include "common/ssh/components/jce/HmacMD5ETM.hpp"
#include "common/ssh/components/jce/HmacRipeMd160.hpp"
#include "common/ssh/components/jce/HmacRipeMd160ETM.hpp"
#include "common/ssh/components/jce/HmacSha1.hpp"
#include "common/ssh/components/jce/HmacSha196.hpp"
#include "common/ssh/components/jce/HmacSha1ETM.hpp"
#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/components/jce/HmacSha256ETM.hpp"
#include "common/ssh/components/jce/HmacSha256_96.hpp"
#include "common/ssh/components/jce/HmacSha256_at_ssh_dot_com.hpp"
#include "common/ssh/components/jce/HmacSha512.hpp"
#include "common/ssh/components/jce/HmacSha512ETM.hpp"
#include "common/ssh/components/jce/HmacSha512_96.hpp"
#include "common/ssh/components/jce/ECUtils.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/MD5Digest.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/ssh/components/jce/SHA1Digest.hpp"
#include "common/ssh/components/jce/OpenSshEcdsaCertificate.hpp"
#include "common/ssh/components/jce/OpenSshEd25519Certificate.hpp"
#include "common/ssh/components/jce/OpenSshRsaCertificate.hpp"
#include "common/ssh/components/jce/SHA256Digest.hpp"
#include "common/ssh/components/jce/SHA384Digest.hpp"
#include "common/ssh/components/jce/SHA512Digest.hpp"
#include "common/ssh/components/jce/Ssh2DsaPrivateKey.hpp"
#include "common/ssh/components/jce/Ssh2DsaPublicKey.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPrivateKey.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.hpp"
#include "common/ssh/components/jce/Ssh2RsaPrivateKey.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"
#include "common/ssh/components/jce/SshEd25519PrivateKeyJCE.hpp"
#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.hpp"
#include "common/ssh/components/jce/SshEd448PrivateKeyJCE.hpp"
#include "common/ssh/components/jce/SshEd448PublicKeyJCE.hpp"
#include "common/ssh/components/jce/TripleDesCbc.hpp"
#include "common/ssh/components/jce/TripleDesCtr.hpp"
#include "common/ssh/components/jce/Umac128.hpp"
#include "common/ssh/components/jce/Umac128OpenSsh.hpp"
#include "common/ssh/components/jce/Umac128OpenSshEtm.hpp"
#include "common/ssh/components/jce/Umac32.hpp"
#include "common/ssh/components/jce/Umac32OpenSsh.hpp"
#include "common/ssh/components/jce/Umac32OpenSshEtm.hpp"
#include "common/ssh/components/jce/Umac64.hpp"
#include "common/ssh/components/jce/Umac64OpenSsh.hpp"
#include "common/ssh/components/jce/Umac64OpenSshEtm.hpp"
#include "common/ssh/components/jce/Umac96.hpp"
#include "common/ssh/components/jce/Umac96OpenSsh.hpp"
#include "common/ssh/components/jce/Umac96OpenSshEtm.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/SecureBytes.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace common::ssh::components::jce {

using common::logger::Log;

namespace {

// Length of the throwaway key given to each cipher and MAC under test. It is deliberately
// generous: HmacSha256, for instance, uses at most 32 of these 1024 bytes.
constexpr std::size_t SELF_TEST_BYTES = 1024;

// Shared pointers let a factory outlive its list: the initialize methods move the accepted ones
// into a table and drop the rest along with the vector.
template <class F>
using FactoryList = std::vector<std::shared_ptr<const F>>;

// The fixed lists, in registration order. Each table's pass takes new factory
// objects. The CBC ciphers, Blowfish and ArcFour are off by default: each pass
// writes their switch line and registers none of them.
FactoryList<SshCipherFactory> cipherFactories() {
    // A cipher takes part only if it is listed here. Its position decides when it is tested and
    // handed to the table, so reordering entries changes the registration order.
    return {std::make_shared<NoneCipher::NoneCipherFactory>(),
            std::make_shared<AES128Cbc::AES128CbcFactory>(),
            std::make_shared<AES128Ctr::AES128CtrFactory>(),
            std::make_shared<AES128Gcm::AES128GcmFactory>(),
            std::make_shared<AES192Cbc::AES192CbcFactory>(),
            std::make_shared<AES192Ctr::AES192CtrFactory>(),
            std::make_shared<AES256Cbc::AES256CbcFactory>(),
            std::make_shared<AES256Ctr::AES256CtrFactory>(),
            std::make_shared<AES256Gcm::AES256GcmFactory>(),
            std::make_shared<ArcFour::ArcFourFactory>(),
            std::make_shared<ArcFour128::ArcFour128Factory>(),
            std::make_shared<ArcFour256::ArcFour256Factory>(),
            std::make_shared<BlowfishCbc::BlowfishCbcFactory>(),
            std::make_shared<TripleDesCbc::TripleDesCbcFactory>(),
            std::make_shared<TripleDesCtr::TripleDesCtrFactory>(),
            std::make_shared<ChaCha20Poly1305::ChaCha20Poly1305Factory>()};
}

// The MACs in the order they are tested and added: none first, then the hash-based ones, then the
// UMAC family. Truncated and encrypt-then-MAC forms have factories of their own, so each can be
// switched off or fail alone.
FactoryList<SshHmacFactory> hmacFactories() {
    return {std::make_shared<NoneHmac::NoneHmacFactory>(),
            std::make_shared<HmacMD5::HmacMD5Factory>(),
            std::make_shared<HmacMD596::HmacMD596Factory>(),
            std::make_shared<HmacMD5ETM::HmacMD5ETMFactory>(),
            std::make_shared<HmacRipeMd160::HmacRipeMd160Factory>(),
            std::make_shared<HmacRipeMd160ETM::HmacRipeMd160ETMFactory>(),
            std::make_shared<HmacSha1::HmacSha1Factory>(),
            std::make_shared<HmacSha196::HmacSha196Factory>(),
            std::make_shared<HmacSha1ETM::HmacSha1ETMFactory>(),
            std::make_shared<HmacSha256::HmacSha256Factory>(),
            std::make_shared<HmacSha256_96::HmacSha256_96Factory>(),
            std::make_shared<HmacSha256_at_ssh_dot_com::HmacSha256_at_ssh_dot_comFactory>(),
            std::make_shared<HmacSha256ETM::HmacSha256ETMFactory>(),
            std::make_shared<HmacSha512::HmacSha512Factory>(),
            std::make_shared<HmacSha512_96::HmacSha512_96Factory>(),
            std::make_shared<HmacSha512ETM::HmacSha512ETMFactory>(),
            std::make_shared<Umac32::Umac32Factory>(),
            std::make_shared<Umac64::Umac64Factory>(),
            std::make_shared<Umac96::Umac96Factory>(),
            std::make_shared<Umac128::Umac128Factory>(),
            std::make_shared<Umac32OpenSsh::Umac32OpenSshFactory>(),
            std::make_shared<Umac64OpenSsh::Umac64OpenSshFactory>(),
            std::make_shared<Umac96OpenSsh::Umac96OpenSshFactory>(),
            std::make_shared<Umac128OpenSsh::Umac128OpenSshFactory>(),
            std::make_shared<Umac32OpenSshEtm::Umac32OpenSshEtmFactory>(),
            std::make_shared<Umac64OpenSshEtm::Umac64OpenSshEtmFactory>(),
            std::make_shared<Umac96OpenSshEtm::Umac96OpenSshEtmFactory>(),
            std::make_shared<Umac128OpenSshEtm::Umac128OpenSshEtmFactory>()};
}

// The key types register in this order:
// ecdsa-sha2-nistp256-cert-v01@openssh.com, ecdsa-sha2-nistp384-cert-v01@openssh.com,
// ecdsa-sha2-nistp521-cert-v01@openssh.com, ssh-ed25519-cert-v01@openssh.com,
// ssh-rsa-cert-v01@openssh.com, rsa-sha2-256-cert-v01@openssh.com,
// rsa-sha2-512-cert-v01@openssh.com, ssh-dss, ecdsa-sha2-nistp256,
// ecdsa-sha2-nistp384, ecdsa-sha2-nistp521, ssh-rsa, rsa-sha2-256,
// rsa-sha2-512, ssh-ed448, ssh-ed25519.
FactoryList<SshPublicKeyFactory> publicKeyFactories() {
    // There is one factory for each name in the list above, so the three RSA signature names, for
    // example, are tested and registered separately although they share a key type.
    return {std::make_shared<OpenSshEcdsaSha2Nist256Certificate::OpenSshEcdsaSha2Nist256CertificateFactory>(),
            std::make_shared<OpenSshEcdsaSha2Nist384Certificate::OpenSshEcdsaSha2Nist384CertificateFactory>(),
            std::make_shared<OpenSshEcdsaSha2Nist521Certificate::OpenSshEcdsaSha2Nist521CertificateFactory>(),
            std::make_shared<OpenSshEd25519Certificate::OpenSshEd25519CertificateFactory>(),
            std::make_shared<OpenSshRsaCertificate::OpenSshRsaCertificateFactory>(),
            std::make_shared<OpenSshRsaSha256Certificate::OpenSshRsaSha256CertificateFactory>(),
            std::make_shared<OpenSshRsaSha512Certificate::OpenSshRsaSha512CertificateFactory>(),
            std::make_shared<Ssh2DsaPublicKey::Ssh2DsaPublicKeyFactory>(),
            std::make_shared<Ssh2EcdsaSha2Nist256PublicKey::Ssh2EcdsaSha2Nist256PublicKeyFactory>(),
            std::make_shared<Ssh2EcdsaSha2Nist384PublicKey::Ssh2EcdsaSha2Nist384PublicKeyFactory>(),
            std::make_shared<Ssh2EcdsaSha2Nist521PublicKey::Ssh2EcdsaSha2Nist521PublicKeyFactory>(),
            std::make_shared<Ssh2RsaPublicKey::Ssh2RsaPublicKeyFactory>(),
            std::make_shared<Ssh2RsaPublicKeySHA256::Ssh2RsaPublicKeySHA256Factory>(),
            std::make_shared<Ssh2RsaPublicKeySHA512::Ssh2RsaPublicKeySHA512Factory>(),
            std::make_shared<SshEd448PublicKeyJCE::SshEd448PublicKeyJCEFactory>(),
            std::make_shared<SshEd25519PublicKeyJCE::SshEd25519PublicKeyJCEFactory>()};
}

// What these factories create must derive from AbstractDigest, because testDigest rejects anything
// else.
FactoryList<DigestFactory> digestFactories() {
    return {std::make_shared<MD5Digest::MD5DigestFactory>(), std::make_shared<SHA1Digest::SHA1DigestFactory>(),
            std::make_shared<SHA256Digest::SHA256DigestFactory>(),
            std::make_shared<SHA384Digest::SHA384DigestFactory>(),
            std::make_shared<SHA512Digest::SHA512DigestFactory>()};
}

// The first name stands for the whole factory in the enabled check and in the log; further names
// are not looked at. HmacSha256Factory, for example, yields hmac-sha2-256. The exception for an
// empty list is caught by the test methods, so such a factory is just not registered.
template <class F>
std::string firstName(const F& factory) {
    const auto keys = factory.getKeys();
    if (keys.empty()) throw common::util::IllegalStateException("The factory answers to no name");
    return keys.front();
}

// Turns a null result into an exception, so the test methods can dereference the component and
// handle a missing one like any other failure.
template <class F>
auto createOrThrow(const F& factory) {
    auto component = factory.create();
    if (!component) throw common::util::IllegalStateException("The factory made no component");
    return component;
}

// The name is optional because firstName itself may be what failed, in which case there is none
// yet. The message is extracted only when info logging is on.
void logFailure(const std::optional<std::string>& name, std::exception_ptr failure) {
    if (Log::isInfoEnabled()) Log::info("   {} WILL NOT be supported: {}", name, common::util::messageOf(failure));
}

// The key interface gains test() with the key types: it obtains the library
// facilities the type needs and names the provider that serves them.
template <class Key>
concept SelfTestingKey = requires(Key& key) { key.test(); };

// Key is deduced from what the factory creates. For a type without test() the body compiles to
// nothing, and the key type passes on creation alone; an exception from test() goes up to
// testPublicKey, which then rejects the type.
template <class Key>
void exercisePublicKey(Key& key, const std::string& name) {
    if constexpr (SelfTestingKey<Key>) {
        const auto provider = key.test();
        if (Log::isInfoEnabled()) Log::info("   {} will be supported using JCE Provider {}", name, provider);
    }
}

// Takes its argument by value so that it can be lowercased in place. "FALSE" and "False" match,
// while "0", "no" or an empty string do not and so leave the setting on.
bool isFalse(std::string value) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char above 127 can have.
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "false";
}

} // namespace

// Ends in one of three ways: a frozen configuration is left alone, a switched-off BouncyCastle is
// disabled, and otherwise it is enabled. The providers are loaded before any of this is decided.
JCEComponentManager::JCEComponentManager() {
    JCEProvider::loadProviders();
    // Returns before zentrope.enableBCProvider is read, so that setting has no effect when the
    // configuration is frozen.
    if (JCEProvider::isFrozen()) {
        Log::info("Leaving provider configuration as running a native build.");
        return;
    }
    // Either condition is enough to disable it. An unset property reads as "true", so only an
    // explicit "false" or the OFF state leads here.
    if (isFalse(common::util::ProcessSettings::get("zentrope.enableBCProvider", "true"))
        || JCEProvider::getBcEnabled() == JCEProvider::BcState::OFF) {
        Log::info("Automatic configuration of BouncyCastle is disabled");
        JCEProvider::disableBouncyCastle();
        return;
    }
    // A missing provider is logged and construction still completes. Only IllegalStateException is
    // absorbed; another exception would leave the constructor.
    try {
        JCEProvider::enableBouncyCastle();
    } catch (const common::util::IllegalStateException&) {
        Log::error("Bouncycastle JCE not found in classpath");
    }
}

// Any failure to obtain the random source reaches the caller as an SshException built from the
// original exception.
SecureRND JCEComponentManager::getRND() const {
    try {
        return SecureRND(JCEProvider::getSecureRandom());
    } catch (...) {
        throw SshException(std::current_exception());
    }
}

// Returns false both for a disabled cipher and for one that fails, but only a failure is logged
// through logFailure. No exception leaves the try block's work, so one unusable cipher cannot stop
// the pass over the others.
bool JCEComponentManager::testJCECipher(const SshCipherFactory& factory) const {
    // Declared outside the try so that the handler can still name the cipher; it stays empty if
    // firstName throws.
    std::optional<std::string> name;
    try {
        name = firstName(factory);
        // Asked before anything is created, so a disabled cipher is never instantiated by this
        // test.
        if (!isEnabled(factory, ComponentKind::CIPHER, *name)) return false;
        auto cipher = createOrThrow(factory);
        // The same bytes serve as IV and key; each cipher takes the leading
        // bytes it needs.
        common::util::SecureBytes bytes(SELF_TEST_BYTES);
        JCEProvider::getSecureRandom().nextBytes(bytes);
        // This is the actual trial: creation and init must both return without throwing. No data
        // is encrypted, so success means the cipher can be set up, not that its output was
        // checked.
        cipher->init(SshCipher::ENCRYPT_MODE, bytes, bytes);
        // The cast gives null for a cipher that does not derive from AbstractJCECipher. Such a
        // cipher still passes, but without a log line, as it has no provider to name.
        if (const auto* library = dynamic_cast<const AbstractJCECipher*>(cipher.get());
            library && Log::isInfoEnabled())
            Log::info("   {} will be supported using JCE Provider {}", *name, library->getProvider());
        return true;
    } catch (...) {
        logFailure(name, std::current_exception());
        return false;
    }
}

// Follows the same steps as testJCECipher: name, enabled check, creation, then keying. Disabled
// and failing MACs both give false, and failures are logged rather than thrown.
bool JCEComponentManager::testHMac(const SshHmacFactory& factory) const {
    std::optional<std::string> name;
    try {
        name = firstName(factory);
        if (!isEnabled(factory, ComponentKind::MAC, *name)) return false;
        auto mac = createOrThrow(factory);
        // A key of zeros is enough here because only the success of init counts; no MAC is
        // computed or compared.
        const std::vector<uint8_t> key(SELF_TEST_BYTES, 0);
        mac->init(key);
        // Only an HMAC over the library names a provider; none and the UMAC
        // family get the short line.
        if (Log::isInfoEnabled()) {
            if (const auto* library = dynamic_cast<const AbstractHmac*>(mac.get()))
                Log::info("   {} will be supported using JCE Provider {}", *name, library->getProvider());
            else
                Log::info("   {} will be supported", *name);
        }
        return true;
    } catch (...) {
        logFailure(name, std::current_exception());
        return false;
    }
}

// Stricter than the cipher and MAC tests: there the cast to the library base class only affects
// the log, while here a digest that fails it is rejected.
bool JCEComponentManager::testDigest(const DigestFactory& factory) const {
    std::optional<std::string> name;
    // Remembers how far the test got, so that the handler can tell a failure before the provider
    // was known from one after it.
    std::optional<std::string> provider;
    try {
        name = firstName(factory);
        if (!isEnabled(factory, ComponentKind::DIGEST, *name)) return false;
        auto digest = createOrThrow(factory);
        const auto* library = dynamic_cast<const AbstractDigest*>(digest.get());
        // The throw lands in the handler below with provider still empty, so the digest is
        // reported by logFailure and not registered.
        if (!library) throw common::util::IllegalStateException("Not a digest over the cryptography library");
        provider = library->getProvider();
        if (Log::isInfoEnabled()) Log::info("   {} will be supported using JCE Provider {}", *name, provider);
        return true;
    } catch (...) {
        // Captured once at the top of the handler so that both log branches describe the same
        // exception.
        const auto failure = std::current_exception();
        if (provider && Log::isInfoEnabled())
            Log::info("   {} WILL NOT be supported from JCE Provider {}: {}", name, *provider,
                      common::util::messageOf(failure));
        else
            logFailure(name, failure);
        return false;
    }
}

// Creates a key object from the factory and runs its self-test where the type has one. The name is
// local to the try because, unlike in the other tests, the handler does not log.
bool JCEComponentManager::testPublicKey(const SshPublicKeyFactory& factory) const {
    try {
        const std::string name = firstName(factory);
        if (!isEnabled(factory, ComponentKind::PUBLIC_KEY, name)) return false;
        auto key = createOrThrow(factory);
        exercisePublicKey(*key, name);
        return true;
    } catch (...) {
        return false; // key types fail without a line
    }
}

// The temporary list lives until the loop ends, so references into it stay valid. The test has to
// come before the move, which leaves an empty pointer behind in a list that is about to be
// discarded.
void JCEComponentManager::initializeSsh2CipherFactory(ComponentFactory<SshCipher>& table) {
    for (auto& factory : cipherFactories())
        if (testJCECipher(*factory)) table.add(std::move(factory));
}

// Same pattern as for the ciphers: a MAC reaches the table only after it was created and keyed
// once.
void JCEComponentManager::initializeHmacFactory(ComponentFactory<SshHmac>& table) {
    for (auto& factory : hmacFactories())
        if (testHMac(*factory)) table.add(std::move(factory));
}

// Since testPublicKey swallows failures silently, a key type can be absent from the table without
// any line from this pass explaining it.
void JCEComponentManager::initializePublicKeyFactory(ComponentFactory<SshPublicKey>& table) {
    for (auto& factory : publicKeyFactories())
        if (testPublicKey(*factory)) table.add(std::move(factory));
}

// Key construction and RSA/DSA generation.
namespace {

using common::util::BignumPtr;
using common::util::EvpPkeyCtxPtr;
using common::util::takeOpenSslError;
using common::util::throwOpenSslError;

// Smaller RSA keys are refused as host, CA and user keys: never make one.
constexpr int32_t MIN_RSA_GENERATION_BITS = 2048;

// The library's refusal of key values reaches the key-file readers as an
// INTERNAL_ERROR that carries it.
template <class Make>
auto constructKey(Make&& make) {
    // The callable runs at once, inside the try, which is why the callers' lambdas may capture
    // their arguments by reference. The handler takes every exception type, an SshException
    // included, as the cause of the new one.
    try {
        return make();
    } catch (...) {
        throw SshException(std::current_exception());
    }
}

} // namespace

// The result is the concrete Ssh2RsaPublicKey, converted to the interface pointer on return; the
// numbers are passed on without checks here.
std::shared_ptr<SshRsaPublicKey> JCEComponentManager::createRsaPublicKey(const BigInteger& modulus,
                                                                         const BigInteger& publicExponent) const {
    return constructKey([&] { return std::make_shared<Ssh2RsaPublicKey>(modulus, publicExponent); });
}

std::shared_ptr<SshRsaPrivateKey> JCEComponentManager::createRsaPrivateKey(const BigInteger& modulus,
                                                                           const BigInteger& privateExponent,
                                                                           const BigInteger& publicExponent) const {
    // The exponents change places: this method takes the private one before the public one, but
    // Ssh2RsaPrivateKey wants the public one first. Both are BigInteger, so the compiler would not
    // notice a mix-up.
    return constructKey([&] { return std::make_shared<Ssh2RsaPrivateKey>(modulus, publicExponent, privateExponent); });
}

// Here the public exponent comes before the private one, unlike in createRsaPrivateKey. Callers
// that switch between the two methods must reorder their arguments.
std::shared_ptr<SshRsaPrivateCrtKey>
JCEComponentManager::createRsaPrivateCrtKey(const BigInteger& modulus, const BigInteger& publicExponent,
                                            const BigInteger& privateExponent, const BigInteger& primeP,
                                            const BigInteger& primeQ, const BigInteger& primeExponentP,
                                            const BigInteger& primeExponentQ,
                                            const BigInteger& crtCoefficient) const {
    return constructKey([&] {
        // All eight values have the same type and are told apart by position only: modulus, public
        // and private exponent, the two primes, their two exponents, then the coefficient.
        return std::make_shared<Ssh2RsaPrivateCrtKey>(modulus, publicExponent, privateExponent, primeP, primeQ,
                                                      primeExponentP, primeExponentQ, crtCoefficient);
    });
}

std::shared_ptr<SshDsaPublicKey> JCEComponentManager::createDsaPublicKey(const BigInteger& p, const BigInteger& q,
                                                                         const BigInteger& g,
                                                                         const BigInteger& y) const {
    // Takes the domain parameters p, q and g first and the public value y last; a refusal by the
    // constructor comes out through constructKey.
    return constructKey([&] { return std::make_shared<Ssh2DsaPublicKey>(p, q, g, y); });
}

// Ssh2DsaPrivateKey reports its own failures as INTERNAL_ERROR already.
std::shared_ptr<SshDsaPrivateKey> JCEComponentManager::createDsaPrivateKey(const BigInteger& p, const BigInteger& q,
                                                                           const BigInteger& g, const BigInteger& x,
                                                                           const BigInteger& y) const {
    return std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
}

// Works in stages: check the size, prepare a generator with the provider's properties, generate,
// confirm that the primes are present, then build the private object from the whole key and the
// public one from modulus and exponent. A request for 1024 bits stops at the first check with
// BAD_API_USAGE, while 2048 is just accepted.
SshKeyPair JCEComponentManager::generateRsaKeyPair(int32_t bits) const {
    if (bits < MIN_RSA_GENERATION_BITS)
        throw SshException("RSA keys of " + std::to_string(bits) + " bits are not generated: at least " +
                               std::to_string(MIN_RSA_GENERATION_BITS) + " bits are required",
                           SshException::BAD_API_USAGE);
    // Declared before the try because the context is set up inside it but still needed afterwards
    // for the generation itself.
    EvpPkeyCtxPtr ctx;
    try {
        const std::string properties = JCEProvider::getFetchProperties("RSA");
        // An empty property string is passed as null, which makes OpenSSL use its default property
        // query.
        ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", properties.empty() ? nullptr : properties.c_str()));
        // OpenSSL reports failure here as zero or a negative number, so the test is against 1 and
        // not against zero. The same holds for the later calls.
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
            throw SshException("RSA KeyPairGenerator not available: " + takeOpenSslError(), SshException::JCE_ERROR);
    } catch (...) {
        throw SshException(std::current_exception());
    }
    // Receives a raw pointer that nobody owns until key takes it right after the check.
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 || EVP_PKEY_generate(ctx.get(), &generated) != 1)
        throw SshException("RSA key generation of " + std::to_string(bits) + " bits failed: " + takeOpenSslError(),
                           SshException::JCE_ERROR);
    const EvpPkeyPtr key(generated);
    BIGNUM* prime = nullptr;
    // Because prime starts as null, OpenSSL allocates the number itself, and the caller has to
    // free it. That is why it gets an owner even though its value is not used.
    const bool crt = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &prime) == 1;
    const BignumPtr primeOwner(prime); // only its presence counts
    if (!crt) {
        // The failed lookup may leave entries in OpenSSL's error queue; clearing them keeps them
        // out of the message of some later, unrelated failure.
        ERR_clear_error();
        throw SshException("RSA key generation requires RSAPrivateCrtKey as private key type.",
                           SshException::JCE_ERROR);
    }
    // The public object gets a library key of its own without the private numbers.
    BIGNUM* rawN = nullptr;
    BIGNUM* rawE = nullptr;
    // The second lookup is skipped if the first fails, so rawE may still be null afterwards.
    const bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &rawN) == 1 &&
                     EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &rawE) == 1;
    // Both numbers get owners before got is examined. If the modulus was read but the exponent was
    // not, the throw still frees the modulus.
    BignumPtr n(rawN);
    BignumPtr e(rawE);
    if (!got) throw SshException("RSA key parameters: " + takeOpenSslError(), SshException::JCE_ERROR);
    // release() gives up the pointer so that the BigInteger becomes its only owner; with get() the
    // number would be freed twice.
    const BigInteger modulus = BigInteger::adopt(n.release());
    const BigInteger exponent = BigInteger::adopt(e.release());
    // The private object is built from a borrowed pointer, as key keeps its own reference and
    // drops it on return. The public object is built from the two numbers alone.
    return SshKeyPair(std::make_shared<Ssh2RsaPrivateCrtKey>(key.get()),
                      std::make_shared<Ssh2RsaPublicKey>(modulus, exponent));
}
// End of key construction and RSA/DSA generation.

// EC and Edwards-curve generation.
namespace {

// A fresh pair from the default provider order; OpenSSL draws from its shared
// DRBG, the same source as RAND_bytes.
EvpPkeyPtr generateKey(const std::string& algorithm, const char* curveName) {
    // The null property query leaves the choice of provider to OpenSSL, whereas RSA generation
    // passes the properties that JCEProvider supplies.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm.c_str(), nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
        throwOpenSslError<SshException>(algorithm + " KeyPairGenerator not available", SshException::JCE_ERROR);
    // Null for Ed25519 and Ed448, where the algorithm name already fixes the curve. For ECDSA the
    // group has to be set after the init call and before generation.
    if (curveName && EVP_PKEY_CTX_set_group_name(ctx.get(), curveName) != 1)
        throwOpenSslError<SshException>(std::string("Curve ") + curveName + " not available", SshException::JCE_ERROR);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1)
        throwOpenSslError<SshException>(algorithm + " key generation failed", SshException::JCE_ERROR);
    // Ownership passes to the caller, which may lend the key out with get() or hand it on with a
    // move.
    return EvpPkeyPtr(key);
}

} // namespace

// Accepts three sizes, generates on the matching curve and builds both key objects inside the try,
// so failures in generation and in the key constructors alike come out as SshException.
SshKeyPair JCEComponentManager::generateEcdsaKeyPair(int32_t bits) const {
    // The largest size is 521, not 512: a request for 512 matches nothing, leaves curve null and
    // is refused below with BAD_API_USAGE.
    const char* curve = bits == 256 ? "secp256r1" : bits == 384 ? "secp384r1" : bits == 521 ? "secp521r1" : nullptr;
    if (!curve)
        throw SshException("Unsupported size " + std::to_string(bits) + " for ECDSA key (256,384,521 supported)",
                           SshException::BAD_API_USAGE);
    try {
        // groupNameOf supplies the name used for generation, while the key objects are given the
        // secp name. The temporary string behind c_str() lives until the whole call has finished,
        // so the pointer stays valid throughout.
        auto key = generateKey(JCEProvider::getEcdsaAlgorithmName(), ECUtils::groupNameOf(curve).c_str());
        // The public key must be made first, while key still holds the pair; the next line moves
        // it into the private key and leaves it empty.
        auto publicKey = std::make_shared<Ssh2EcdsaSha2NistPublicKey>(key.get(), curve);
        return SshKeyPair(std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(std::move(key), curve), std::move(publicKey));
    } catch (...) {
        throw SshException(std::current_exception());
    }
}

// Only the generation is wrapped in the try. The key objects are built after it, so an exception
// from their constructors reaches the caller as it is.
SshKeyPair JCEComponentManager::generateEd25519KeyPair() const {
    EvpPkeyPtr key;
    try {
        key = generateKey("Ed25519", nullptr);
    } catch (...) {
        throw SshException(std::current_exception());
    }
    // Borrows the pair before the move below empties key; swapping the two statements would pass a
    // null pointer.
    auto publicKey = std::make_shared<SshEd25519PublicKeyJCE>(key.get());
    return SshKeyPair(std::make_shared<SshEd25519PrivateKeyJCE>(std::move(key)), std::move(publicKey));
}

// Mirrors generateEd25519KeyPair with the other algorithm name: no curve is given, and generation
// failures are rethrown as SshException.
SshKeyPair JCEComponentManager::generateEd448KeyPair() const {
    EvpPkeyPtr key;
    try {
        key = generateKey("Ed448", nullptr);
    } catch (...) {
        throw SshException(std::current_exception());
    }
    // As with Ed25519, this has to precede the move that hands the pair to the private key.
    auto publicKey = std::make_shared<SshEd448PublicKeyJCE>(key.get());
    return SshKeyPair(std::make_shared<SshEd448PrivateKeyJCE>(std::move(key)), std::move(publicKey));
}
// End of EC and Edwards-curve generation.

void JCEComponentManager::initializeDigestFactory(ComponentFactory<Digest>& table) {
    // A digest enters the table only after testDigest has created it and learned its provider; the
    // others are dropped with the temporary list.
    for (auto& factory : digestFactories())
        if (testDigest(*factory)) table.add(std::move(factory));
}

} // namespace common::ssh::components::jce
