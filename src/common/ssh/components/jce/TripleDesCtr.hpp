#pragma once
// "3des-ctr": three-key triple DES in counter mode (RFC 4344), with its 64-bit counter.
// OpenSSL 3 has no triple-DES counter mode, so the library cipher is DES-EDE3
// in ECB and the counter mode is the base's own.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractCTRCipher.hpp"

namespace common::ssh::components::jce {

class TripleDesCtr : public AbstractCTRCipher {
public:
    static constexpr const char* SSH_NAME = "3des-ctr";

    TripleDesCtr();

    class TripleDesCtrFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
    };
};

} // namespace common::ssh::components::jce
