#include "common/ssh/components/jce/OpenSslSupport.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace common::ssh::components::jce {

void EvpPkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }

namespace openssl_support {

using common::util::BigInteger;

void PkeyCtxFree::operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
void MdCtxFree::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
void MdFree::operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); }
void ParamBldFree::operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
void ParamFree::operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }

void ParamClearFree::operator()(OSSL_PARAM* params) const noexcept {
    for (OSSL_PARAM* p = params; p && p->key; ++p)
        if (p->data) OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
}

std::string takeOpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown library error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

[[noreturn]] void throwJce(const std::string& what) {
    throw SshException(what + ": " + takeOpenSslError(), SshException::JCE_ERROR);
}

EvpPkeyPtr keyFromNumbers(const char* algorithm, int selection, NamedNumbers numbers, const std::string& what) {
    const std::string properties = JCEProvider::getFetchProperties(algorithm);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm, properties.empty() ? nullptr : properties.c_str()));
    if (!ctx) throwJce(std::string(algorithm) + " KeyFactory not available");
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) throwJce(what + " parameters");
    for (const auto& [name, value] : numbers)
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), name, value->get())) throwJce(what + " parameters");
    std::unique_ptr<OSSL_PARAM, ParamClearFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* key = nullptr;
    if (!params || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        throwJce(what + " refused");
    return EvpPkeyPtr(key);
}

BigInteger readBigNumber(const EVP_PKEY* key, const char* name, const char* algorithm) {
    if (!key)
        throw SshException(std::string("The ") + algorithm + " key is not loaded", SshException::BAD_API_USAGE);
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        throwJce(std::string(algorithm) + " key parameter " + name);
    return BigInteger::adopt(bn);
}

} // namespace openssl_support
} // namespace common::ssh::components::jce
