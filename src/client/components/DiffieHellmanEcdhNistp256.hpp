/*
 * Binds the shared ECDH exchange to one curve and hash and supplies the factory for it. The class
 * adds no steps of its own: its constructor hands name, curve, digest and priority 2256 to
 * DiffieHellmanEcdh, whose public points are then 65 bytes long.
 */
#pragma once
// "ecdh-sha2-nistp256": ECDH on secp256r1 with SHA-256.
#include "client/components/DiffieHellmanEcdh.hpp"

namespace client::components {

class DiffieHellmanEcdhNistp256 : public DiffieHellmanEcdh {
public:
    static constexpr const char* ECDH_SHA2_NISTP256 = "ecdh-sha2-nistp256";

    class DiffieHellmanEcdhNistp256Factory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {ECDH_SHA2_NISTP256}; }
    };

    DiffieHellmanEcdhNistp256() : DiffieHellmanEcdh(ECDH_SHA2_NISTP256, "secp256r1", "SHA-256", 2256) {}
};

} // namespace client::components
