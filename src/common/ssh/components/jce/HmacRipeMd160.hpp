/*
 * Declares the full-length RIPEMD-160 MAC, whose nested factory answers to the same NAME that the
 * MAC itself reports.
 */
#pragma once
// HMAC-RIPEMD-160 (RFC 2286).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacRipeMd160 : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-ripemd160";

    HmacRipeMd160();

    std::string getAlgorithm() const override { return NAME; }

    class HmacRipeMd160Factory : public common::ssh::components::SshHmacFactory {
    public:
        // The caller owns the new MAC and must key it through init, since the constructor takes no
        // key.
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
