/*
 * Adds a name, a key size and a factory to the shared GCM base, which does the packet work. The
 * factory offers the cipher under NAME, the same constant the constructor hands to the base as its
 * algorithm.
 */
#pragma once
// "aes256-gcm@openssh.com": AES-256 in Galois/Counter Mode as an SSH packet cipher.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractAesGcm.hpp"

namespace common::ssh::components::jce {

class AES256Gcm : public AbstractAesGcm {
public:
    static constexpr const char* NAME = "aes256-gcm@openssh.com";

    AES256Gcm();

    class AES256GcmFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

} // namespace common::ssh::components::jce
