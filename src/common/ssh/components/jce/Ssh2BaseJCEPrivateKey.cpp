/*
 * Signs data with RSA keys held by OpenSSL. An SSH signature name is first mapped to a library
 * signature name, then to a digest name, and getJCESignature fetches that digest under the
 * provider's properties. rsaSign joins these steps and does the signing, and doSign merely lends
 * it the key held by the base class. Errors start as SshException and leave rsaSign as
 * IOException.
 */
#include "common/ssh/components/jce/Ssh2BaseJCEPrivateKey.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace common::ssh::components::jce {

namespace {

using common::util::EvpMdCtxPtr;
using common::util::takeOpenSslError;

std::string libraryAlgorithm(const std::string& signatureName) {
    if (signatureName == "rsa-sha2-256") return "SHA256WithRSA";
    if (signatureName == "rsa-sha2-512") return "SHA512WithRSA";
    // Any other name ends here, so "ssh-rsa" and an unknown name alike sign with SHA-1.
    return "SHA1WithRSA";
}

const char* digestName(const std::string& libraryAlgorithm) {
    if (libraryAlgorithm == "SHA256WithRSA") return "SHA256";
    if (libraryAlgorithm == "SHA512WithRSA") return "SHA512";
    if (libraryAlgorithm == "SHA1WithRSA") return "SHA1";
    if (libraryAlgorithm == "SHA1WithDSA") return "SHA1";
    return nullptr;
}

} // namespace

EvpMdPtr Ssh2BaseJCEPrivateKey::getJCESignature(const std::string& algorithm) {
    const char* digest = digestName(algorithm);
    // A name outside the table fails here, before the library is asked for anything.
    if (!digest) throw SshException(algorithm + " Signature not available", SshException::JCE_ERROR);
    const std::string properties = JCEProvider::getFetchProperties(algorithm);
    EvpMdPtr md(EVP_MD_fetch(nullptr, digest, properties.empty() ? nullptr : properties.c_str()));
    if (!md) throw SshException(algorithm + " Signature not available: " + takeOpenSslError(), SshException::JCE_ERROR);
    return md;
}

// Shared by both RSA key classes; the base's key or the CRT key's own.
std::vector<uint8_t> rsaSign(EVP_PKEY* key, std::span<const uint8_t> data, const std::string& name) {
    // Declared outside the first try so that a missing algorithm and a failed signing keep their
    // different messages.
    EvpMdPtr md;
    try {
        md = Ssh2BaseJCEPrivateKey::getJCESignature(libraryAlgorithm(name));
    } catch (const std::exception& e) {
        throw common::util::IOException(std::string("Failed to sign data! ") + e.what());
    }
    try {
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        std::size_t length = 0;
        // The call with a null buffer only asks for the signature size; it does not finish the
        // context, so the second call can still sign.
        if (!ctx || !key ||
            EVP_DigestSignInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(md.get()), nullptr, nullptr, key, nullptr) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
            throw SshException("RSA signing refused: " + takeOpenSslError(), SshException::JCE_ERROR);
        std::vector<uint8_t> signature(length);
        if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
            throw SshException("RSA signing failed: " + takeOpenSslError(), SshException::JCE_ERROR);
        // The first size is an upper bound; length now holds the bytes really written.
        signature.resize(length);
        return signature;
    } catch (const SshException& e) {
        std::throw_with_nested(common::util::IOException(e.what()));
    }
}

std::vector<uint8_t> Ssh2BaseRsaPrivateKey::doSign(std::span<const uint8_t> data,
                                                   const std::string& signatureAlgorithm) const {
    return rsaSign(key_.get(), data, signatureAlgorithm);
}

} // namespace common::ssh::components::jce
