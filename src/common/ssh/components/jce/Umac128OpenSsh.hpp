/*
 * Configures the shared UMAC base for a 128-bit tag under the OpenSSH name, with a factory that
 * lists the same name.
 */
#pragma once
// "umac-128@openssh.com": UMAC with a 16-byte tag.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac128OpenSsh : public AbstractUmac {
public:
    // The tag length is in bytes, so 16 here is the 128 bits of the name.
    Umac128OpenSsh() : AbstractUmac(16, 1007) {}
    std::string getAlgorithm() const override { return "umac-128@openssh.com"; }

    class Umac128OpenSshFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {"umac-128@openssh.com"}; }
    };
};

} // namespace common::ssh::components::jce
