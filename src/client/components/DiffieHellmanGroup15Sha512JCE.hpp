/*
 * Pairs a key exchange class with the factory that builds it; the class adds no state to its base.
 */
#pragma once
// "diffie-hellman-group15-sha512": the 3072-bit group 15 of RFC 3526 with SHA-512.
#include "client/components/DiffieHellmanGroup.hpp"

namespace client::components {

class DiffieHellmanGroup15Sha512JCE : public DiffieHellmanGroup {
public:
    // Read by getKeys and by the constructor, so the key that finds the factory equals what
    // getAlgorithm returns.
    static constexpr const char* DIFFIE_HELLMAN_GROUP15_SHA512 = "diffie-hellman-group15-sha512";

    class DiffieHellmanGroup15Sha512JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP15_SHA512}; }
    };

    DiffieHellmanGroup15Sha512JCE();
};

} // namespace client::components
