#pragma once
// "ssh-ed448" public keys over OpenSSL's Ed448.
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/EdwardsCurveSupport.hpp"

#include <memory>

namespace common::ssh::components::jce {

class SshEd448PublicKeyJCE : public EdwardsPublicKeyJCE<SshEd448PublicKey, ED448> {
public:
    class SshEd448PublicKeyJCEFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override { return std::make_unique<SshEd448PublicKeyJCE>(); }
        std::vector<std::string> getKeys() const override { return {"ssh-ed448"}; }
    };

    SshEd448PublicKeyJCE() = default; // empty, for init
    // A public-only copy of a generated key or pair; SshException when it is not Ed448.
    explicit SshEd448PublicKeyJCE(const EVP_PKEY* key) : EdwardsPublicKeyJCE(key) {}

    int32_t getPriority() const override { return 9998; }
};

} // namespace common::ssh::components::jce
