#pragma once
// What signs data into an SSH signature blob.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::components {

class SshPublicKey;

class SignatureGenerator {
public:
    virtual ~SignatureGenerator() = default;
    // string(signatureAlgorithm), string(raw signature); IOException when signing fails.
    virtual std::vector<uint8_t> sign(const SshPublicKey* key, const std::string& signatureAlgorithm,
                                      std::span<const uint8_t> data) const = 0;
};

} // namespace common::ssh::components
