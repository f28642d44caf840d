#pragma once
// "ssh-ed25519" private keys over OpenSSL's Ed25519.
#include "common/ssh/components/jce/EdwardsCurveSupport.hpp"

namespace common::ssh::components::jce {

class SshEd25519PrivateKeyJCE : public EdwardsPrivateKeyJCE<ED25519> {
public:
    // Takes a generated key; SshException when it is not an Ed25519 private key.
    explicit SshEd25519PrivateKeyJCE(EvpPkeyPtr key) : EdwardsPrivateKeyJCE(std::move(key)) {}
    // From an OpenSSH key file: the private string is the 32-byte seed, or the seed
    // followed by the public key; only the seed is read and publicBytes is not
    // used. std::out_of_range below 32 bytes.
    SshEd25519PrivateKeyJCE(std::span<const uint8_t> privateBytes, std::span<const uint8_t> /*publicBytes*/)
        : EdwardsPrivateKeyJCE(privateBytes) {}
};

} // namespace common::ssh::components::jce
