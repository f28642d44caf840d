/*
 * Moves big numbers into and out of OpenSSL keys. keyFromNumbers fetches the algorithm, collects
 * the named numbers in a parameter builder and imports them as a key; readBigNumber reads one
 * parameter back out. Failures of the library surface as SshException.
 */
#include "common/ssh/components/jce/OpenSslSupport.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"

#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace common::ssh::components::jce::openssl_support {

using common::util::BigInteger;
using common::util::throwOpenSslError;

EvpPkeyPtr keyFromNumbers(const char* algorithm, int selection, NamedNumbers numbers, const std::string& what) {
    // An empty property string is passed on as null, which means no property query.
    const std::string properties = JCEProvider::getFetchProperties(algorithm);
    const common::util::EvpPkeyCtxPtr ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm, properties.empty() ? nullptr : properties.c_str()));
    if (!ctx)
        throwOpenSslError<SshException>(std::string(algorithm) + " KeyFactory not available", SshException::JCE_ERROR);
    const common::util::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) throwOpenSslError<SshException>(what + " parameters", SshException::JCE_ERROR);
    // The builder keeps only a pointer to the number, so each one must live until
    // OSSL_PARAM_BLD_to_param has copied it.
    for (const auto& [name, value] : numbers)
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), name, value->get()))
            throwOpenSslError<SshException>(what + " parameters", SshException::JCE_ERROR);
    const common::util::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* key = nullptr;
    if (!params || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        throwOpenSslError<SshException>(what + " refused", SshException::JCE_ERROR);
    // Ownership of the new key passes to the caller.
    return EvpPkeyPtr(key);
}

BigInteger readBigNumber(const EVP_PKEY* key, const char* name, const char* algorithm) {
    if (!key)
        throw SshException(std::string("The ") + algorithm + " key is not loaded", SshException::BAD_API_USAGE);
    // Starting from null makes OpenSSL allocate the number, which adopt then takes over.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        throwOpenSslError<SshException>(std::string(algorithm) + " key parameter " + name, SshException::JCE_ERROR);
    return BigInteger::adopt(bn);
}

} // namespace common::ssh::components::jce::openssl_support
