#pragma once
// HMAC-SHA-256 (RFC 6668).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacSha256 : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-sha2-256";

    HmacSha256();

    std::string getAlgorithm() const override { return NAME; }
    // 32 key bytes, or 16 when miscomputes.ssh2.hmac.keys is "true".
    void init(std::span<const uint8_t> key) override;

    class HmacSha256Factory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };

protected:
    // The truncated form: the same key, fewer MAC bytes.
    explicit HmacSha256(int32_t macLength);
};

} // namespace common::ssh::components::jce
