#pragma once
// "arcfour256" (RFC 4345): RC4 with a 256-bit key whose first 1536 key-stream
// bytes are discarded when it is keyed. Weak and off by default, so never
// registered or negotiated.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/ArcFour.hpp"

namespace common::ssh::components::jce {

class ArcFour256 : public ArcFour {
public:
    static constexpr const char* SSH_NAME = "arcfour256";

    ArcFour256();

    class ArcFour256Factory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
        bool isEnabledByDefault() const override { return false; }
    };
};

} // namespace common::ssh::components::jce
