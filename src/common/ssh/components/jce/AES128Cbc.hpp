#pragma once
// "aes128-cbc": AES-128 in CBC mode. Off by default, so never negotiated; the key-file
// readers construct it directly ("AES-128-CBC" PEM files, OpenSSH keys).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractCBCCipher.hpp"

namespace common::ssh::components::jce {

class AES128Cbc : public AbstractCBCCipher {
public:
    static constexpr const char* SSH_NAME = "aes128-cbc";

    AES128Cbc();

    class AES128CbcFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
        bool isEnabledByDefault() const override { return false; }
    };
};

} // namespace common::ssh::components::jce
