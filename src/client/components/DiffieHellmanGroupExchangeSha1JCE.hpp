/*
 * Fixes the constructor arguments of the shared group exchange for SHA-1, with security level
 * WEAK, and adds no behaviour of its own. The nested factory returns the same name constant from
 * getKeys that the constructor uses, so the two cannot drift apart.
 */
#pragma once
// "diffie-hellman-group-exchange-sha1": group exchange with SHA-1.
#include "client/components/DiffieHellmanGroupExchange.hpp"

namespace client::components {

class DiffieHellmanGroupExchangeSha1JCE : public DiffieHellmanGroupExchange {
public:
    static constexpr const char* DIFFIE_HELLMAN_GROUP_EXCHANGE_SHA1 = "diffie-hellman-group-exchange-sha1";

    class DiffieHellmanGroupExchangeSha1JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP_EXCHANGE_SHA1}; }
    };

    DiffieHellmanGroupExchangeSha1JCE() : DiffieHellmanGroupExchange(DIFFIE_HELLMAN_GROUP_EXCHANGE_SHA1, "SHA-1", common::ssh::SecurityLevel::WEAK, 1002) {}
};

} // namespace client::components
