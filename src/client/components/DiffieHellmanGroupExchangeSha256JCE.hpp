/*
 * Fixes the constructor arguments of the shared group exchange for SHA-256, with security level
 * STRONG, and adds no behaviour of its own. The nested factory returns the same name constant from
 * getKeys that the constructor uses, so the two cannot drift apart.
 */
#pragma once
// "diffie-hellman-group-exchange-sha256": group exchange with SHA-256.
#include "client/components/DiffieHellmanGroupExchange.hpp"

namespace client::components {

class DiffieHellmanGroupExchangeSha256JCE : public DiffieHellmanGroupExchange {
public:
    static constexpr const char* DIFFIE_HELLMAN_GROUP_EXCHANGE_SHA256 = "diffie-hellman-group-exchange-sha256";

    class DiffieHellmanGroupExchangeSha256JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP_EXCHANGE_SHA256}; }
    };

    DiffieHellmanGroupExchangeSha256JCE() : DiffieHellmanGroupExchange(DIFFIE_HELLMAN_GROUP_EXCHANGE_SHA256, "SHA-256", common::ssh::SecurityLevel::STRONG, 2003) {}
};

} // namespace client::components
