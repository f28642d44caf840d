#pragma once
// "aes192-cbc": AES-192 in CBC mode. Off by default, so never negotiated; the OpenSSH
// key-file reader constructs it directly.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractCBCCipher.hpp"

namespace common::ssh::components::jce {

class AES192Cbc : public AbstractCBCCipher {
public:
    static constexpr const char* SSH_NAME = "aes192-cbc";

    AES192Cbc();

    class AES192CbcFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
        bool isEnabledByDefault() const override { return false; }
    };
};

} // namespace common::ssh::components::jce
