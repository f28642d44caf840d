/*
 * Pairs a key exchange class with the factory that builds it; the key exchange steps are inherited
 * from the base.
 */
#pragma once
// "diffie-hellman-group1-sha1": the 1024-bit group of RFC 2409 section 6.2 with SHA-1.
#include "client/components/DiffieHellmanGroup.hpp"

namespace client::components {

class DiffieHellmanGroup1Sha1JCE : public DiffieHellmanGroup {
public:
    // Names the algorithm for the factory and for getAlgorithm alike, so a lookup returns an
    // object reporting the same name.
    static constexpr const char* DIFFIE_HELLMAN_GROUP1_SHA1 = "diffie-hellman-group1-sha1";

    class DiffieHellmanGroup1Sha1JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP1_SHA1}; }
    };

    DiffieHellmanGroup1Sha1JCE();
};

} // namespace client::components
