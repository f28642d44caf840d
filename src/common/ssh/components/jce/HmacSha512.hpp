/*
 * Declares the SHA-512 MAC and, through a protected constructor, the base for its truncated form;
 * the nested factory makes only the full-length one.
 */
#pragma once
// HMAC-SHA-512 (RFC 6668).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacSha512 : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-sha2-512";

    // Unlike HmacSha256, the class has no init override, so keying is left to AbstractHmac.
    HmacSha512();

    std::string getAlgorithm() const override { return NAME; }

    class HmacSha512Factory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };

protected:
    // The truncated form: the same key, fewer MAC bytes.
    explicit HmacSha512(int32_t macLength);
};

} // namespace common::ssh::components::jce
