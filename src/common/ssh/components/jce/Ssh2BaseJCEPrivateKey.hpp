#pragma once
// The base of the private keys that wrap an OpenSSL private key (RSA, DSA, ECDSA).
// OpenSSL wipes the private numbers when the key is freed.
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <openssl/types.h>

namespace common::ssh::components::jce {

using common::util::EvpMdPtr;

class Ssh2BaseJCEPrivateKey : public virtual SshPrivateKey {
public:
    const EVP_PKEY* getJCEPrivateKey() const noexcept { return key_.get(); }

    // The digest of a library signature algorithm ("SHA256WithRSA"), fetched through
    // the provider rule; SshException (JCE_ERROR) when the library lacks it.
    static EvpMdPtr getJCESignature(const std::string& algorithm);

protected:
    explicit Ssh2BaseJCEPrivateKey(EvpPkeyPtr key) : key_(std::move(key)) {}

    EvpPkeyPtr key_; // set by the subclass constructor, never changed
};

// Holds the RSA signing step: PKCS#1 v1.5 with the hash the SSH name selects.
class Ssh2BaseRsaPrivateKey : public Ssh2BaseJCEPrivateKey {
protected:
    using Ssh2BaseJCEPrivateKey::Ssh2BaseJCEPrivateKey;

    // IOException "Failed to sign data! ..." when the algorithm is missing, else
    // an IOException with the library's message and the error as cause.
    std::vector<uint8_t> doSign(std::span<const uint8_t> data, const std::string& signatureAlgorithm) const;
};

// The signing step of both RSA key classes over a library key: "Failed to sign
// data! ..." when the algorithm is missing, else the library's message with the
// error nested.
std::vector<uint8_t> rsaSign(EVP_PKEY* key, std::span<const uint8_t> data, const std::string& signatureName);

} // namespace common::ssh::components::jce
