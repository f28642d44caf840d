#include "common/ssh/components/jce/Ssh2RsaPrivateKey.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/Errors.hpp"

#include <openssl/core_names.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <functional>
#include <utility>

namespace common::ssh::components::jce {


namespace {

using common::util::BigInteger;

struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); } };
// The built parameters hold copies of the private numbers; OpenSSL 3.0 has no
// OSSL_PARAM_clear_free, so wipe each value first.
struct ParamClearFree {
    void operator()(OSSL_PARAM* params) const noexcept {
        for (OSSL_PARAM* p = params; p && p->key; ++p)
            if (p->data) OPENSSL_cleanse(p->data, p->data_size);
        OSSL_PARAM_free(params);
    }
};

[[noreturn]] void throwJce(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "unknown library error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    throw SshException(what + ": " + text, SshException::JCE_ERROR);
}

// OpenSSL builds (and signs with) a key of zero numbers: check what it does not.
void checkNumbers(const BigInteger& n, const BigInteger& e, const BigInteger& d) {
    const int bits = n.bitLength();
    if (n.signum() <= 0 || bits < Ssh2RsaPublicKey::MIN_BITS || bits > Ssh2RsaPublicKey::MAX_BITS)
        throw SshException("RSA modulus of " + std::to_string(bits) + " bits is outside " +
                               std::to_string(Ssh2RsaPublicKey::MIN_BITS) + ".." +
                               std::to_string(Ssh2RsaPublicKey::MAX_BITS) + " bits",
                           SshException::INTERNAL_ERROR);
    if (e.signum() <= 0 || !BN_is_odd(e.get()) || d.signum() <= 0 || e >= n || d >= n)
        throw SshException("RSA exponents are not valid", SshException::INTERNAL_ERROR);
}

EvpPkeyPtr makePrivateKey(std::initializer_list<std::pair<const char*, const BigInteger*>> numbers) {
    const std::string properties = JCEProvider::getFetchProperties("RSA");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", properties.empty() ? nullptr : properties.c_str()));
    if (!ctx) throwJce("RSA KeyFactory not available");
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) throwJce("OSSL_PARAM_BLD_new");
    for (const auto& [name, value] : numbers)
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), name, value->get())) throwJce("RSA private key parameters");
    std::unique_ptr<OSSL_PARAM, ParamClearFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* key = nullptr;
    if (!params || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        throwJce("RSA private key refused");
    return EvpPkeyPtr(key);
}

std::size_t keyHash(const EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return 0;
    const BigInteger modulus = BigInteger::adopt(n);
    return std::hash<std::string>{}(modulus.toHex());
}

bool sameKey(const EVP_PKEY* a, const EVP_PKEY* b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

} // namespace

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
    if (typeid(other) != typeid(*this)) return false;
    return sameKey(key_.get(), dynamic_cast<const Ssh2RsaPrivateKey&>(other).key_.get());
}

std::size_t Ssh2RsaPrivateKey::hashCode() const { return keyHash(key_.get()); }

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
    if (EVP_PKEY_up_ref(key) != 1) throwJce("EVP_PKEY_up_ref");
    key_.reset(key);
}

std::vector<uint8_t> Ssh2RsaPrivateCrtKey::sign(std::span<const uint8_t> data,
                                                const std::string& signatureAlgorithm) const {
    try {
        return rsaSign(key_.get(), data, signatureAlgorithm);
    } catch (const common::util::IOException& e) {
        const std::string message = e.what();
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
