#pragma once
// The "ssh-dss" public key: DSA with SHA-1 (RFC 4253). The arithmetic is OpenSSL's;
// this class carries the blob and turns SSH's fixed-width r || s into DER. The
// registry keeps the name out of every negotiation list.
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/BigInteger.hpp"

#include <memory>

namespace common::ssh::components::jce {

class Ssh2DsaPublicKey : public SshDsaPublicKey {
public:
    class Ssh2DsaPublicKeyFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override { return std::make_unique<Ssh2DsaPublicKey>(); }
        std::vector<std::string> getKeys() const override { return {"ssh-dss"}; }
    };

    Ssh2DsaPublicKey() = default; // empty, for init
    // SshException (JCE_ERROR) when the library refuses the values.
    Ssh2DsaPublicKey(const common::util::BigInteger& p, const common::util::BigInteger& q,
                     const common::util::BigInteger& g, const common::util::BigInteger& y);

    std::string getAlgorithm() const override { return "ssh-dss"; }
    int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    std::string getSigningAlgorithm() const override { return "ssh-dss"; }

    common::util::BigInteger getP() const;
    common::util::BigInteger getQ() const;
    common::util::BigInteger getG() const;
    common::util::BigInteger getY() const;
    std::vector<uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    void init(std::span<const uint8_t> blob, std::size_t offset, std::size_t length) override;
    std::string test() override;
    // An array of 40, 56 or 64 bytes is the raw r || s; anything else must be a
    // blob named "ssh-dss".
    bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const override;

    // Exactly an Ssh2DsaPublicKey with the same fingerprint.
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

private:
    EvpPkeyPtr key_;
};

} // namespace common::ssh::components::jce
