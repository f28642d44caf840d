/*
 * Signs with an ECDSA private key held by OpenSSL and rewrites the DER result as the two integers
 * that SSH expects. The constructor accepts a key only if its curve matches the given name and it
 * has a scalar, then stores the names of that curve. A later sign looks the digest up again from
 * the stored curve name. Equality and hash both rest on the public half of the key, so they agree
 * with each other.
 */
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPrivateKey.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/ECUtils.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SimpleASNReader.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <functional>
#include <typeinfo>

namespace common::ssh::components::jce {

namespace {

using common::util::EvpMdCtxPtr;
using common::util::takeOpenSslError;

// r and s out of DER SEQUENCE { INTEGER r, INTEGER s }, as mpint r, mpint s: a DER
// INTEGER already holds the shortest two's-complement form.
std::vector<uint8_t> sshSignature(std::span<const uint8_t> der) {
    try {
        common::util::SimpleASNReader reader(der);
        // Steps over the SEQUENCE tag and length, then over each INTEGER tag; getData takes the
        // length and contents that follow. The tags are not compared, as the input is the DER that
        // OpenSSL has just written.
        reader.getByte();
        reader.getLength();
        reader.getByte();
        const auto r = reader.getData();
        reader.getByte();
        const auto s = reader.getData();
        common::util::ByteArrayWriter writer;
        writer.writeBinaryString(r);
        writer.writeBinaryString(s);
        return writer.toByteArray();
    } catch (const common::util::IOException& e) {
        throw common::util::IOException(std::string("DER decode failed: ") + e.what());
    }
}

bool hasPrivateScalar(const EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1;
    const common::util::BignumPtr scalar(d); // only its presence counts
    // A key without a scalar makes the lookup fail and can leave an error queued; a later
    // takeOpenSslError must not report it as its own.
    ERR_clear_error();
    return has;
}

} // namespace

Ssh2EcdsaSha2NistPrivateKey::Ssh2EcdsaSha2NistPrivateKey(EvpPkeyPtr key, const std::string& curveName)
    : Ssh2BaseJCEPrivateKey(std::move(key)) {
    const EcdsaCurveNames names = ecdsaCurveNames(curveName);
    // Compares the library's name, not the caller's, so "nistp256" and "prime256v1" both pass for
    // a key on secp256r1. It reads key_ because the parameter has already been moved into the
    // base.
    if (ECUtils::curveNameOf(key_.get()) != names.curveName || !hasPrivateScalar(key_.get()))
        throw common::util::IOException("Unsupported curve name " + curveName + " for the key given");
    sshName_ = names.sshName;
    signAlgorithm_ = names.signAlgorithm;
    curveName_ = names.curveName;
}

std::vector<uint8_t> Ssh2EcdsaSha2NistPrivateKey::sign(std::span<const uint8_t> data,
                                                       const std::string& /*signatureAlgorithm*/) const {
    try {
        const EcdsaCurveNames names = ecdsaCurveNames(curveName_);
        const std::string properties = JCEProvider::getFetchProperties(signAlgorithm_);
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        std::size_t length = 0;
        if (!ctx ||
            EVP_DigestSignInit_ex(ctx.get(), nullptr, names.digest.c_str(), nullptr,
                                  properties.empty() ? nullptr : properties.c_str(), key_.get(), nullptr) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
            throw SshException(signAlgorithm_ + " refused: " + takeOpenSslError(), SshException::JCE_ERROR);
        // The call with a null buffer gave only an upper bound: for P-256, 2 + 2 * (2 + 33) = 72
        // bytes. If neither r nor s needs a leading 00, the signature has at most 70, so the
        // vector is cut to the length that the second call reports.
        std::vector<uint8_t> der(length);
        if (EVP_DigestSign(ctx.get(), der.data(), &length, data.data(), data.size()) != 1)
            throw SshException(signAlgorithm_ + " failed: " + takeOpenSslError(), SshException::JCE_ERROR);
        der.resize(length);
        return sshSignature(der);
    } catch (const std::exception& e) {
        // An SshException thrown above stays nested inside the IOException that callers catch.
        std::throw_with_nested(common::util::IOException("Error in " + sshName_ + " sign: " + e.what()));
    }
}

bool Ssh2EcdsaSha2NistPrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) return true;
    // The exact type check comes first, so the reference cast below cannot throw.
    if (typeid(other) != typeid(Ssh2EcdsaSha2NistPrivateKey)) return false;
    const auto& ecdsa = dynamic_cast<const Ssh2EcdsaSha2NistPrivateKey&>(other);
    if (!key_ || !ecdsa.key_) return false;
    return EVP_PKEY_eq(key_.get(), ecdsa.key_.get()) == 1;
}

// Over the public point, which the scalar determines: the hash reveals nothing.
std::size_t Ssh2EcdsaSha2NistPrivateKey::hashCode() const {
    try {
        const auto octets = ECUtils::publicOctets(key_.get());
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()));
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace common::ssh::components::jce
