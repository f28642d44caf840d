/*
 * Pairs a key exchange class with the factory that builds it; its protocol methods are inherited.
 */
#pragma once
// "diffie-hellman-group14-sha1": the 2048-bit group 14 of RFC 3526 with SHA-1.
#include "client/components/DiffieHellmanGroup.hpp"

namespace client::components {

class DiffieHellmanGroup14Sha1JCE : public DiffieHellmanGroup {
public:
    // Serves as both the factory's key and the name the constructor gives the base, so lookup and
    // getAlgorithm agree.
    static constexpr const char* DIFFIE_HELLMAN_GROUP14_SHA1 = "diffie-hellman-group14-sha1";

    class DiffieHellmanGroup14Sha1JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP14_SHA1}; }
    };

    DiffieHellmanGroup14Sha1JCE();
};

} // namespace client::components
