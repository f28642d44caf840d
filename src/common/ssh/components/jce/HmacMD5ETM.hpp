/*
 * Declares the MD5 MAC for encrypt-then-MAC packets, paired with a factory that registers it under
 * its own NAME.
 */
#pragma once
// HMAC-MD5 over the packet as sent (encrypt-then-MAC).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacMD5ETM : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-md5-etm@openssh.com";

    HmacMD5ETM();

    std::string getAlgorithm() const override { return NAME; }
    // This answer and the name set the class apart from HmacMD5, whose hash and MAC length are the
    // same.
    bool isETM() const override { return true; }

    class HmacMD5ETMFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
