#pragma once
// DSA private keys: SHA-1 signatures in SSH's fixed-width r || s form.
#include "common/ssh/components/jce/Ssh2BaseJCEPrivateKey.hpp"
#include "common/ssh/components/jce/Ssh2DsaPublicKey.hpp"
#include "common/util/BigInteger.hpp"

namespace common::ssh::components::jce {

// Holds the signing step and the equality of DSA private keys.
class Ssh2BaseDsaPrivateKey : public Ssh2BaseJCEPrivateKey {
public:
    // The raw signature, 2w bytes with w = bits(q) / 8; the name is not consulted.
    // IOException "Failed to sign data! ..." on any failure.
    std::vector<uint8_t> sign(std::span<const uint8_t> data, const std::string& signatureAlgorithm) const override;
    // Itself, or exactly an Ssh2DsaPrivateKey with an equal library key.
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;

    // The matching public key; its q gives the signature width.
    virtual const Ssh2DsaPublicKey& getPublicKey() const = 0;

protected:
    using Ssh2BaseJCEPrivateKey::Ssh2BaseJCEPrivateKey;
};

class Ssh2DsaPrivateKey : public Ssh2BaseDsaPrivateKey, public SshDsaPrivateKey {
public:
    // Any failure is SshException (INTERNAL_ERROR) with the failure's message and
    // the failure as cause.
    Ssh2DsaPrivateKey(const common::util::BigInteger& p, const common::util::BigInteger& q,
                      const common::util::BigInteger& g, const common::util::BigInteger& x,
                      const common::util::BigInteger& y);

    const Ssh2DsaPublicKey& getPublicKey() const override { return *publicKey_; }

private:
    Ssh2DsaPrivateKey(std::pair<EvpPkeyPtr, std::unique_ptr<Ssh2DsaPublicKey>> parts);

    std::unique_ptr<Ssh2DsaPublicKey> publicKey_;
};

} // namespace common::ssh::components::jce
