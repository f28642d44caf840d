#pragma once
// "blowfish-cbc": Blowfish in CBC mode with a 128-bit key, from OpenSSL's legacy provider.
// Off by default, so never negotiated.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractCBCCipher.hpp"

namespace common::ssh::components::jce {

class BlowfishCbc : public AbstractCBCCipher {
public:
    static constexpr const char* SSH_NAME = "blowfish-cbc";

    BlowfishCbc();

    class BlowfishCbcFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
        bool isEnabledByDefault() const override { return false; }
    };
};

} // namespace common::ssh::components::jce
