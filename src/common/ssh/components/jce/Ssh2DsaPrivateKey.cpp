#include "common/ssh/components/jce/Ssh2DsaPrivateKey.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SimpleASNReader.hpp"
#include "common/util/Utils.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <functional>
#include <typeinfo>

namespace common::ssh::components::jce {

using common::util::BigInteger;

namespace {

struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); } };
// The built parameters hold a copy of x: wipe each value before it is freed.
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

// y goes in too, so that the library compares two private keys as it does pairs.
EvpPkeyPtr makePrivateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& x,
                          const BigInteger& y) {
    if (x.signum() <= 0 || x >= q) throw SshException("DSA private value is not valid", SshException::JCE_ERROR);
    const std::string properties = JCEProvider::getFetchProperties("DSA");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "DSA", properties.empty() ? nullptr : properties.c_str()));
    if (!ctx) throwJce("DSA KeyFactory not available");
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()))
        throwJce("DSA private key parameters");
    std::unique_ptr<OSSL_PARAM, ParamClearFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* key = nullptr;
    if (!params || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        throwJce("DSA private key refused");
    return EvpPkeyPtr(key);
}

std::pair<EvpPkeyPtr, std::unique_ptr<Ssh2DsaPublicKey>> makeParts(const BigInteger& p, const BigInteger& q,
                                                                   const BigInteger& g, const BigInteger& x,
                                                                   const BigInteger& y) {
    try {
        auto publicKey = std::make_unique<Ssh2DsaPublicKey>(p, q, g, y);
        return {makePrivateKey(p, q, g, x, y), std::move(publicKey)};
    } catch (...) {
        throw SshException(std::current_exception());
    }
}

// Places the unsigned big-endian value in the w bytes at out: zeros in front when
// it is shorter, its last w bytes when it is longer.
void placeFixed(const std::vector<uint8_t>& value, uint8_t* out, std::size_t w) {
    if (value.size() < w) std::copy(value.begin(), value.end(), out + (w - value.size()));
    else std::copy(value.end() - static_cast<std::ptrdiff_t>(w), value.end(), out);
}

} // namespace

std::vector<uint8_t> Ssh2BaseDsaPrivateKey::sign(std::span<const uint8_t> data,
                                                 const std::string& /*signatureAlgorithm*/) const {
    try {
        const auto md = getJCESignature("SHA1WithDSA");
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        std::size_t length = 0;
        if (!ctx || !key_ ||
            EVP_DigestSignInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(md.get()), nullptr, nullptr, key_.get(),
                                  nullptr) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
            throwJce("DSA signing refused");
        std::vector<uint8_t> der(length);
        if (EVP_DigestSign(ctx.get(), der.data(), &length, data.data(), data.size()) != 1)
            throwJce("DSA signing failed");
        der.resize(length);

        // SEQUENCE { INTEGER r, INTEGER s }; the tags are the library's own.
        common::util::SimpleASNReader reader(der);
        reader.getByte();
        reader.getLength();
        reader.getByte();
        const auto r = common::util::Utils::stripLeadingZeros(reader.getData());
        reader.getByte();
        const auto s = common::util::Utils::stripLeadingZeros(reader.getData());

        const auto w = static_cast<std::size_t>(getPublicKey().getQ().bitLength() / 8);
        std::vector<uint8_t> signature(2 * w, 0);
        placeFixed(r, signature.data(), w);
        placeFixed(s, signature.data() + w, w);
        return signature;
    } catch (const std::exception& e) {
        throw common::util::IOException(std::string("Failed to sign data! ") + e.what());
    }
}

bool Ssh2BaseDsaPrivateKey::equals(const SshPrivateKey& other) const {
    if (&other == this) return true;
    if (typeid(other) != typeid(Ssh2DsaPrivateKey)) return false;
    const auto& key = dynamic_cast<const Ssh2BaseDsaPrivateKey&>(other).key_;
    return key_ && key && EVP_PKEY_eq(key_.get(), key.get()) == 1;
}

std::size_t Ssh2BaseDsaPrivateKey::hashCode() const {
    BIGNUM* y = nullptr;
    if (!key_ || EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &y) != 1) return 0;
    return std::hash<std::string>{}(BigInteger::adopt(y).toHex());
}

Ssh2DsaPrivateKey::Ssh2DsaPrivateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                     const BigInteger& x, const BigInteger& y)
    : Ssh2DsaPrivateKey(makeParts(p, q, g, x, y)) {}

Ssh2DsaPrivateKey::Ssh2DsaPrivateKey(std::pair<EvpPkeyPtr, std::unique_ptr<Ssh2DsaPublicKey>> parts)
    : Ssh2BaseDsaPrivateKey(std::move(parts.first)), publicKey_(std::move(parts.second)) {}

} // namespace common::ssh::components::jce
