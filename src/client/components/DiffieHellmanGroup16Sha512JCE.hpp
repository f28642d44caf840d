/*
 * Pairs a key exchange class with the factory that builds it; message handling comes from the
 * base.
 */
#pragma once
// "diffie-hellman-group16-sha512": the 4096-bit group 16 of RFC 3526 with SHA-512.
#include "client/components/DiffieHellmanGroup.hpp"

namespace client::components {

class DiffieHellmanGroup16Sha512JCE : public DiffieHellmanGroup {
public:
    // The factory's key and the algorithm name come from this one constant, so an edit here
    // reaches both sides.
    static constexpr const char* DIFFIE_HELLMAN_GROUP16_SHA512 = "diffie-hellman-group16-sha512";

    class DiffieHellmanGroup16Sha512JCEFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {DIFFIE_HELLMAN_GROUP16_SHA512}; }
    };

    DiffieHellmanGroup16Sha512JCE();
};

} // namespace client::components
