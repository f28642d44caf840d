/*
 * Offers the inherited Curve25519 exchange under a second algorithm name. Only the name differs:
 * one constant is both the factory's key and the name given to the base constructor, so
 * getAlgorithm matches getKeys.
 */
#pragma once
// The same exchange under its libssh name.
#include "client/components/Curve25519SHA256Client.hpp"

namespace client::components {

class Curve25519SHA256LibSshClient final : public Curve25519SHA256Client {
public:
    static constexpr const char* CURVE25519_SHA2_AT_LIBSSH_ORG = "curve25519-sha256@libssh.org";

    class Curve25519SHA256LibSshClientFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {CURVE25519_SHA2_AT_LIBSSH_ORG}; }
    };

    Curve25519SHA256LibSshClient() : Curve25519SHA256Client(CURVE25519_SHA2_AT_LIBSSH_ORG) {}
};

} // namespace client::components
