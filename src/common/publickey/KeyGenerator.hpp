#pragma once
// A generator of key pairs for one algorithm, the extension point behind
// SshKeyPairGenerator for names it does not build in.
#include "common/ssh/components/SshKeyPair.hpp"

#include <cstdint>

namespace common::publickey {

class KeyGenerator {
public:
    virtual ~KeyGenerator() = default;
    // SshException on failure.
    virtual common::ssh::components::SshKeyPair generateKeyPair(int32_t bits) = 0;
};

} // namespace common::publickey
