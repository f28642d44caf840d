/*
 * Configures the shared UMAC base for a 32-bit tag, marks it as encrypt-then-MAC and offers it
 * through a factory under the same name.
 */
#pragma once
// "umac-32-etm@openssh.com": UMAC with a 4-byte tag, encrypt-then-MAC: it covers the packet as sent.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac32OpenSshEtm : public AbstractUmac {
public:
    Umac32OpenSshEtm() : AbstractUmac(4, 1008) {}
    std::string getAlgorithm() const override { return "umac-32-etm@openssh.com"; }
    // Apart from its name and the constructor's second number, this override is what sets the
    // class apart from Umac32OpenSsh.
    bool isETM() const override { return true; }

    class Umac32OpenSshEtmFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {"umac-32-etm@openssh.com"}; }
    };
};

} // namespace common::ssh::components::jce
