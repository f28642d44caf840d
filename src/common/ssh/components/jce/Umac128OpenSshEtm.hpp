/*
 * Configures the shared UMAC base for a 128-bit tag, marks it as encrypt-then-MAC and offers it
 * through a factory under the same name.
 */
#pragma once
// "umac-128-etm@openssh.com": UMAC with a 16-byte tag, encrypt-then-MAC: it covers the packet as sent.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac128OpenSshEtm : public AbstractUmac {
public:
    Umac128OpenSshEtm() : AbstractUmac(16, 1011) {}
    std::string getAlgorithm() const override { return "umac-128-etm@openssh.com"; }
    // Apart from its name and the constructor's second number, this override is what sets the
    // class apart from Umac128OpenSsh.
    bool isETM() const override { return true; }

    class Umac128OpenSshEtmFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {"umac-128-etm@openssh.com"}; }
    };
};

} // namespace common::ssh::components::jce
