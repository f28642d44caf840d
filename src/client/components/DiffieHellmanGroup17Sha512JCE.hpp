/*
 * Pairs a key exchange class with the factory that builds it; create is const, so building an
 * exchange leaves the factory unchanged.
 */
#pragma once
// "diffie-hellman-group17-sha512": the 6144-bit group 17 of RFC 3526 with SHA-512.
#include "client/components/DiffieHellmanGroup.hpp"

namespace client::components {

class DiffieHellmanGroup17Sha512JCE : public DiffieHellmanGroup {
public:
    // Shared by getKeys and the constructor, which keeps the registered key and getAlgorithm
    // equal.
    static constexpr const char* DIFFIE_HELLMAN_GROUP17_SHA512 = "diffie-hellman-group17-sha512";

    class DiffieHellmanGroup17Sha512JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP17_SHA512}; }
    };

    DiffieHellmanGroup17Sha512JCE();
};

} // namespace client::components
