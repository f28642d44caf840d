#pragma once
// ECDSA private keys on P-256, P-384 and P-521. OpenSSL holds (and on free
// clears) the scalar.
#include "common/ssh/components/jce/Ssh2BaseJCEPrivateKey.hpp"

#include <string>

namespace common::ssh::components::jce {

class Ssh2EcdsaSha2NistPrivateKey : public Ssh2BaseJCEPrivateKey {
public:
    // Takes the key (with its scalar) and the names of the curve that curveName
    // selects, as the public key does. IOException "Unsupported curve name <name>"
    // for another name, or when the key is no EC private key on that curve.
    Ssh2EcdsaSha2NistPrivateKey(EvpPkeyPtr key, const std::string& curveName);

    // mpint r, mpint s; the name is not consulted. IOException "Error in <name>
    // sign: ..." on failure.
    std::vector<uint8_t> sign(std::span<const uint8_t> data, const std::string& signatureAlgorithm) const override;
    const std::string& getAlgorithm() const noexcept { return sshName_; }

    // Exactly this class and the same library key.
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;

private:
    std::string sshName_;
    std::string signAlgorithm_; // "SHA256WithECDSA" ...
    std::string curveName_;
};

} // namespace common::ssh::components::jce
