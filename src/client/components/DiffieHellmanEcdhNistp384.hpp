/*
 * Fixes the shared ECDH exchange to one curve and hash and supplies the factory for it. All the
 * work stays in DiffieHellmanEcdh, which gets name, curve, digest and priority 2384 from the
 * constructor; a public point here takes 1 + 2 * 48 = 97 bytes.
 */
#pragma once
// "ecdh-sha2-nistp384": ECDH on secp384r1 with SHA-384.
#include "client/components/DiffieHellmanEcdh.hpp"

namespace client::components {

class DiffieHellmanEcdhNistp384 : public DiffieHellmanEcdh {
public:
    static constexpr const char* ECDH_SHA2_NISTP384 = "ecdh-sha2-nistp384";

    class DiffieHellmanEcdhNistp384Factory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {ECDH_SHA2_NISTP384}; }
    };

    DiffieHellmanEcdhNistp384() : DiffieHellmanEcdh(ECDH_SHA2_NISTP384, "secp384r1", "SHA-384", 2384) {}
};

} // namespace client::components
