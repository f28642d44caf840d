#pragma once
// The ssh.com HMAC-SHA-256: keyed with only the first 16 of the 32 derived bytes,
// as that implementation does, whatever the setting; the full 32-byte MAC is sent.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacSha256_at_ssh_dot_com : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-sha256@ssh.com";

    HmacSha256_at_ssh_dot_com();

    std::string getAlgorithm() const override { return NAME; }
    // The first 16 key bytes; the rest of the 32 derived are ignored.
    void init(std::span<const uint8_t> key) override;

    class HmacSha256_at_ssh_dot_comFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
