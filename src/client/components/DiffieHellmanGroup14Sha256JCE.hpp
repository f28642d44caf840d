/*
 * Pairs a key exchange class with the factory that builds it; the prime and hash are chosen in the
 * constructor.
 */
#pragma once
// "diffie-hellman-group14-sha256": the 2048-bit group 14 of RFC 3526 with SHA-256.
#include "client/components/DiffieHellmanGroup.hpp"

namespace client::components {

class DiffieHellmanGroup14Sha256JCE : public DiffieHellmanGroup {
public:
    // One constant feeds getKeys and the base's name_, so changing it renames both together.
    static constexpr const char* DIFFIE_HELLMAN_GROUP14_SHA256 = "diffie-hellman-group14-sha256";

    class DiffieHellmanGroup14Sha256JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP14_SHA256}; }
    };

    DiffieHellmanGroup14Sha256JCE();
};

} // namespace client::components
