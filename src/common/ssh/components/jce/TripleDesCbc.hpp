#pragma once
// "3des-cbc": three-key triple DES (DES-EDE3) in CBC mode; the lowest priority of all
// ciphers. Off by default, so never negotiated; the key-file readers construct it
// directly ("DES-EDE3-CBC" PEM files, OpenSSH keys).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractCBCCipher.hpp"

namespace common::ssh::components::jce {

class TripleDesCbc : public AbstractCBCCipher {
public:
    static constexpr const char* SSH_NAME = "3des-cbc";

    TripleDesCbc();

    class TripleDesCbcFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
        bool isEnabledByDefault() const override { return false; }
    };
};

} // namespace common::ssh::components::jce
