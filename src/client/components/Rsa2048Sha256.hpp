#pragma once
// "rsa2048-sha256": RSA key exchange with SHA-256, a 185-byte secret.
#include "client/components/RsaKeyExchange.hpp"

namespace client::components {

class Rsa2048Sha256 : public RsaKeyExchange {
public:
    static constexpr const char* RSA2048_SHA256 = "rsa2048-sha256";

    class Rsa2048Sha256Factory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {RSA2048_SHA256}; }
    };

    Rsa2048Sha256();
};

} // namespace client::components
