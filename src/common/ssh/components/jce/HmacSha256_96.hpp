/*
 * Declares the 96-bit form as a subclass of HmacSha256, so it inherits hash, security level and
 * keying.
 */
#pragma once
// HMAC-SHA-256 cut to its first 12 bytes.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacSha256_96 : public HmacSha256 {
public:
    static constexpr const char* NAME = "hmac-sha2-256-96";

    HmacSha256_96();

    // Needed because the base class would otherwise report hmac-sha2-256, a MAC of a different
    // length.
    std::string getAlgorithm() const override { return NAME; }

    class HmacSha256_96Factory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
