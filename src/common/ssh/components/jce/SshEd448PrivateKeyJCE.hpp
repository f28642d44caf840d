#pragma once
// "ssh-ed448" private keys over OpenSSL's Ed448.
#include "common/ssh/components/jce/EdwardsCurveSupport.hpp"

namespace common::ssh::components::jce {

class SshEd448PrivateKeyJCE : public EdwardsPrivateKeyJCE<ED448> {
public:
    // Takes a generated key; SshException when it is not an Ed448 private key.
    explicit SshEd448PrivateKeyJCE(EvpPkeyPtr key) : EdwardsPrivateKeyJCE(std::move(key)) {}
    // From an OpenSSH key file: the first 57 bytes are the seed; std::out_of_range
    // below that.
    explicit SshEd448PrivateKeyJCE(std::span<const uint8_t> privateBytes) : EdwardsPrivateKeyJCE(privateBytes) {}
};

} // namespace common::ssh::components::jce
