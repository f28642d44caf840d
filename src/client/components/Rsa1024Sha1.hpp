#pragma once
// "rsa1024-sha1": RSA key exchange with SHA-1, a 80-byte secret.
#include "client/components/RsaKeyExchange.hpp"

namespace client::components {

class Rsa1024Sha1 : public RsaKeyExchange {
public:
    static constexpr const char* RSA1024_SHA1 = "rsa1024-sha1";

    class Rsa1024Sha1Factory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {RSA1024_SHA1}; }
    };

    Rsa1024Sha1();
};

} // namespace client::components
