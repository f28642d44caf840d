/*
 * Declares the full-length MD5 MAC, whose nested factory answers to the same NAME that the MAC
 * itself reports.
 */
#pragma once
// HMAC-MD5 (RFC 4253).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components::jce {

class HmacMD5 : public AbstractHmac {
public:
    static constexpr const char* NAME = "hmac-md5";

    HmacMD5();

    std::string getAlgorithm() const override { return NAME; }

    class HmacMD5Factory : public common::ssh::components::SshHmacFactory {
    public:
        // Each call makes a separate MAC; its constructor takes no key, so init must run before
        // use.
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
