/*
 * Declares the RIPEMD-160 MAC for encrypt-then-MAC packets, paired with a factory that registers
 * it under its own NAME.
 */
#pragma once
// HMAC-RIPEMD-160 over the packet as sent (encrypt-then-MAC).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacRipeMd160ETM : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-ripemd160-etm@openssh.com";

    HmacRipeMd160ETM();

    std::string getAlgorithm() const override { return NAME; }
    // Must stay true: apart from the name, this is how a caller tells the class from
    // HmacRipeMd160, which shares its hash.
    bool isETM() const override { return true; }

    class HmacRipeMd160ETMFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
