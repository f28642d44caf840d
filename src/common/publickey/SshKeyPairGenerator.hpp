#pragma once
// New key pairs by exact, case-sensitive algorithm name: "ed25519"/"ssh-ed25519",
// "ed448"/"ssh-ed448", "ecdsa" (bits pick the curve: 256, 384, 521) and
// "ssh-rsa"/"rsa"/"RSA" (bits are the modulus length).
#include "common/ssh/components/SshKeyPair.hpp"

#include <cstdint>
#include <string>

namespace common::publickey {

class SshKeyPairGenerator {
public:
    // SshException: "Unsupported size <bits>" (reason 4) for ecdsa, "<name> is not
    // supported" (reason 7) for any other name, or the generator's own failure.
    static common::ssh::components::SshKeyPair generateKeyPair(const std::string& algorithm, int32_t bits);

    SshKeyPairGenerator() = delete;
};

} // namespace common::publickey
