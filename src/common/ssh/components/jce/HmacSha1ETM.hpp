/*
 * Declares the SHA-1 MAC for encrypt-then-MAC packets, with keying of its own and a nested factory
 * that answers to the same NAME.
 */
#pragma once
// HMAC-SHA-1 over the packet as sent (encrypt-then-MAC).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacSha1ETM : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-sha1-etm@openssh.com";

    HmacSha1ETM();

    std::string getAlgorithm() const override { return NAME; }
    // The class derives from AbstractHmac and not from HmacSha1, so both this answer and the init
    // override must be given here.
    bool isETM() const override { return true; }
    // 20 key bytes, or 16 when miscomputes.ssh2.hmac.keys is "true".
    void init(std::span<const uint8_t> key) override;

    class HmacSha1ETMFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
