/*
 * Declares the full-length SHA-1 MAC, which replaces the base class's keying with its own and is
 * made by a nested factory under the same NAME.
 */
#pragma once
// HMAC-SHA-1 (RFC 4253).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacSha1 : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-sha1";

    HmacSha1();

    std::string getAlgorithm() const override { return NAME; }
    // 20 key bytes, or 16 when miscomputes.ssh2.hmac.keys is "true".
    void init(std::span<const uint8_t> key) override;

    class HmacSha1Factory : public common::ssh::components::SshHmacFactory {
    public:
        // Returns an unkeyed MAC owned by the caller; init has to follow before it is used.
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
