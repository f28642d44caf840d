/*
 * Adds a name, a key size and a factory to the shared counter-mode base, which does the ciphering.
 * The factory's key and the algorithm name given to the base are the same constant, SSH_NAME.
 */
#pragma once
// "aes192-ctr": AES-192 in counter mode (RFC 4344).
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractCTRCipher.hpp"

namespace common::ssh::components::jce {

class AES192Ctr : public AbstractCTRCipher {
public:
    static constexpr const char* SSH_NAME = "aes192-ctr";

    AES192Ctr();

    class AES192CtrFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
    };
};

} // namespace common::ssh::components::jce
