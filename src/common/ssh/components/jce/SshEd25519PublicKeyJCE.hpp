#pragma once
// "ssh-ed25519" public keys (RFC 8709) over OpenSSL's Ed25519.
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/EdwardsCurveSupport.hpp"

#include <memory>
#include <optional>

namespace common::ssh::components::jce {

class SshEd25519PublicKeyJCE : public EdwardsPublicKeyJCE<SshEd25519PublicKey, ED25519> {
public:
    class SshEd25519PublicKeyJCEFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override { return std::make_unique<SshEd25519PublicKeyJCE>(); }
        std::vector<std::string> getKeys() const override { return {"ssh-ed25519"}; }
    };

    SshEd25519PublicKeyJCE() = default; // empty, for init
    // A public-only copy of a generated key or pair; SshException when it is not Ed25519.
    explicit SshEd25519PublicKeyJCE(const EVP_PKEY* key) : EdwardsPublicKeyJCE(key) {}
    // The raw 32-byte key (kept as given); OpenSSL refuses any other length.
    explicit SshEd25519PublicKeyJCE(std::span<const uint8_t> raw) : raw_(std::vector<uint8_t>(raw.begin(), raw.end())) {
        loadPublicKey(raw);
    }

    int32_t getPriority() const override { return 9999; }
    // The raw key the raw-key constructor was given; none otherwise.
    const std::optional<std::vector<uint8_t>>& getRawKey() const noexcept { return raw_; }

private:
    std::optional<std::vector<uint8_t>> raw_;
};

} // namespace common::ssh::components::jce
