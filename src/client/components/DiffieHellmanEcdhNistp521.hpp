/*
 * Fixes the shared ECDH exchange to one curve and hash and supplies the factory for it. The
 * protocol steps are inherited, and the constructor passes in priority 2521. A coordinate of 521
 * bits fills 66 bytes, so a public point takes 1 + 2 * 66 = 133.
 */
#pragma once
// "ecdh-sha2-nistp521": ECDH on secp521r1 with SHA-512.
#include "client/components/DiffieHellmanEcdh.hpp"

namespace client::components {

class DiffieHellmanEcdhNistp521 : public DiffieHellmanEcdh {
public:
    static constexpr const char* ECDH_SHA2_NISTP521 = "ecdh-sha2-nistp521";

    class DiffieHellmanEcdhNistp521Factory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {ECDH_SHA2_NISTP521}; }
    };

    DiffieHellmanEcdhNistp521() : DiffieHellmanEcdh(ECDH_SHA2_NISTP521, "secp521r1", "SHA-512", 2521) {}
};

} // namespace client::components
