/*
 * Builds RSA private keys in OpenSSL from their numbers and signs with them. Both classes run the
 * same number checks before the library sees a value; the CRT class can also share a library key
 * that already exists. Equality and hashing go through common helpers: the hash covers the modulus
 * alone, while equality also demands the same class.
 */
#include "common/ssh/components/jce/Ssh2RsaPrivateKey.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <openssl/core_names.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <functional>
#include <utility>

namespace common::ssh::components::jce {

namespace {

using common::util::BigInteger;
using common::util::throwOpenSslError;

// OpenSSL builds (and signs with) a key of zero numbers: check what it does not.
void checkNumbers(const BigInteger& n, const BigInteger& e, const BigInteger& d) {
    // Both bounds are inclusive. Values refused here raise INTERNAL_ERROR, unlike a refusal by the
    // library.
    const int bits = n.bitLength();
    if (n.signum() <= 0 || bits < Ssh2RsaPublicKey::MIN_BITS || bits > Ssh2RsaPublicKey::MAX_BITS)
        throw SshException("RSA modulus of " + std::to_string(bits) + " bits is outside " +
                               std::to_string(Ssh2RsaPublicKey::MIN_BITS) + ".." +
                               std::to_string(Ssh2RsaPublicKey::MAX_BITS) + " bits",
                           SshException::INTERNAL_ERROR);
    // An even e, such as 65536, has no inverse modulo the even number (p-1)(q-1), so no d could
    // match it.
    if (e.signum() <= 0 || !BN_is_odd(e.get()) || d.signum() <= 0 || e >= n || d >= n)
        throw SshException("RSA exponents are not valid", SshException::INTERNAL_ERROR);
}

// The list holds pointers to the caller's BigIntegers, which must stay alive until this returns.
EvpPkeyPtr makePrivateKey(openssl_support::NamedNumbers numbers) {
    return openssl_support::keyFromNumbers("RSA", EVP_PKEY_KEYPAIR, numbers, "RSA private key");
}

std::size_t keyHash(const EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    // Because n starts as null, OpenSSL allocates the number, which is then handed to adopt rather
    // than freed here. A missing key or modulus hashes to 0.
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return 0;
    const BigInteger modulus = BigInteger::adopt(n);
    return std::hash<std::string>{}(modulus.toHex());
}

// EVP_PKEY_eq compares the public numbers, n and e, not d. Equal keys therefore share a modulus
// and get the same keyHash. Two null keys are not equal.
bool sameKey(const EVP_PKEY* a, const EVP_PKEY* b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

} // namespace

// The comma operator runs checkNumbers first and passes on only the key. It has to happen in the
// initializer, since the base takes the finished key.
Ssh2RsaPrivateKey::Ssh2RsaPrivateKey(const BigInteger& modulus, const BigInteger& publicExponent,
                                     const BigInteger& privateExponent)
    : Ssh2BaseRsaPrivateKey((checkNumbers(modulus, publicExponent, privateExponent),
                             makePrivateKey({{OSSL_PKEY_PARAM_RSA_N, &modulus},
                                            {OSSL_PKEY_PARAM_RSA_E, &publicExponent},
                                             {OSSL_PKEY_PARAM_RSA_D, &privateExponent}}))) {}

std::vector<uint8_t> Ssh2RsaPrivateKey::sign(std::span<const uint8_t> data,
                                             const std::string& signatureAlgorithm) const {
    return doSign(data, signatureAlgorithm);
}

bool Ssh2RsaPrivateKey::equals(const SshPrivateKey& other) const {
    if (&other == this) return true;
    // A plain key and a CRT key with the same numbers are unequal, though their hashes coincide.
    if (typeid(other) != typeid(*this)) return false;
    return sameKey(key_.get(), dynamic_cast<const Ssh2RsaPrivateKey&>(other).key_.get());
}

std::size_t Ssh2RsaPrivateKey::hashCode() const { return keyHash(key_.get()); }

// Each exponent must stay with its own prime, and the coefficient is the inverse of Q modulo P. In
// toy numbers, far below the size limit, P = 11, Q = 3 and d = 7 give exponents 7 mod 10 = 7 and 7
// mod 2 = 1, and coefficient 4, as 3 * 4 = 12 leaves 1 modulo 11.
Ssh2RsaPrivateCrtKey::Ssh2RsaPrivateCrtKey(const BigInteger& modulus, const BigInteger& publicExponent,
                                           const BigInteger& privateExponent, const BigInteger& primeP,
                                           const BigInteger& primeQ, const BigInteger& primeExponentP,
                                           const BigInteger& primeExponentQ, const BigInteger& crtCoefficient)
    : key_((checkNumbers(modulus, publicExponent, privateExponent),
            makePrivateKey({{OSSL_PKEY_PARAM_RSA_N, &modulus},
                           {OSSL_PKEY_PARAM_RSA_E, &publicExponent},
                           {OSSL_PKEY_PARAM_RSA_D, &privateExponent},
                           {OSSL_PKEY_PARAM_RSA_FACTOR1, &primeP},
                           {OSSL_PKEY_PARAM_RSA_FACTOR2, &primeQ},
                           {OSSL_PKEY_PARAM_RSA_EXPONENT1, &primeExponentP},
                           {OSSL_PKEY_PARAM_RSA_EXPONENT2, &primeExponentQ},
                            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &crtCoefficient}}))) {}

Ssh2RsaPrivateCrtKey::Ssh2RsaPrivateCrtKey(EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "RSA"))
        throw SshException("The library key is not an RSA key", SshException::INTERNAL_ERROR);
    // The reference is taken before key_ owns the pointer. In the other order, a failure here
    // would make the destructor of key_ release the caller's reference.
    if (EVP_PKEY_up_ref(key) != 1) throwOpenSslError<SshException>("EVP_PKEY_up_ref", SshException::JCE_ERROR);
    key_.reset(key);
}

std::vector<uint8_t> Ssh2RsaPrivateCrtKey::sign(std::span<const uint8_t> data,
                                                const std::string& signatureAlgorithm) const {
    try {
        return rsaSign(key_.get(), data, signatureAlgorithm);
    } catch (const common::util::IOException& e) {
        const std::string message = e.what();
        // Searching from position 0 tests for a prefix only. A message that already starts with
        // the text is kept, so it never appears twice; "x" becomes "Failed to sign data! x".
        if (message.rfind("Failed to sign data! ", 0) == 0) throw common::util::IOException(message);
        throw common::util::IOException("Failed to sign data! " + message);
    }
}

bool Ssh2RsaPrivateCrtKey::equals(const SshPrivateKey& other) const {
    if (&other == this) return true;
    if (typeid(other) != typeid(*this)) return false;
    return sameKey(key_.get(), dynamic_cast<const Ssh2RsaPrivateCrtKey&>(other).key_.get());
}

std::size_t Ssh2RsaPrivateCrtKey::hashCode() const { return keyHash(key_.get()); }

} // namespace common::ssh::components::jce
