#pragma once
// "aes256-cbc": AES-256 in CBC mode. Off by default, so never negotiated; the OpenSSH
// key-file reader constructs it directly.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractCBCCipher.hpp"

namespace common::ssh::components::jce {

class AES256Cbc : public AbstractCBCCipher {
public:
    static constexpr const char* SSH_NAME = "aes256-cbc";

    AES256Cbc();

    class AES256CbcFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
        bool isEnabledByDefault() const override { return false; }
    };
};

} // namespace common::ssh::components::jce
