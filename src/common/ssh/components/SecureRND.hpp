#pragma once
// A handle on the process-wide secure random source; every handle draws from
// the one generator.
#include <cstdint>
#include <span>

#include "common/ssh/components/jce/JCEProvider.hpp"

namespace common::ssh::components {

// Takes no lock: the generator is safe for concurrent draws.
class SecureRND {
public:
    // generator lives for the process (JCEProvider::getSecureRandom).
    explicit SecureRND(const jce::JCEProvider::SecureRandom& generator) noexcept : generator_(&generator) {}

    // The next uniformly distributed signed 32-bit value.
    int32_t nextInt() const;
    // Fills the whole span. SshException (JCE_ERROR) when the generator fails.
    void nextBytes(std::span<uint8_t> bytes) const;

    // The generator drawn from, the same for every handle.
    const jce::JCEProvider::SecureRandom& generator() const noexcept { return *generator_; }

private:
    const jce::JCEProvider::SecureRandom* generator_; // not owned
};

} // namespace common::ssh::components
