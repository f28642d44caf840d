/*
 * Pairs a key exchange class with the factory that builds it; a new object per create keeps key
 * pairs of separate exchanges apart.
 */
#pragma once
// "diffie-hellman-group18-sha512": the 8192-bit group 18 of RFC 3526 with SHA-512.
#include "client/components/DiffieHellmanGroup.hpp"

namespace client::components {

class DiffieHellmanGroup18Sha512JCE : public DiffieHellmanGroup {
public:
    // Both getKeys and the base's name_ take their text from here, so they cannot differ.
    static constexpr const char* DIFFIE_HELLMAN_GROUP18_SHA512 = "diffie-hellman-group18-sha512";

    class DiffieHellmanGroup18Sha512JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP18_SHA512}; }
    };

    DiffieHellmanGroup18Sha512JCE();
};

} // namespace client::components
