/*
 * Configures the shared UMAC base for a 32-bit tag under the OpenSSH name, with a factory that
 * lists the same name.
 */
#pragma once
// "umac-32@openssh.com": UMAC with a 4-byte tag.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac32OpenSsh : public AbstractUmac {
public:
    // The tag length is in bytes, so 4 here is the 32 bits of the name.
    Umac32OpenSsh() : AbstractUmac(4, 1004) {}
    std::string getAlgorithm() const override { return "umac-32@openssh.com"; }

    class Umac32OpenSshFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {"umac-32@openssh.com"}; }
    };
};

} // namespace common::ssh::components::jce
