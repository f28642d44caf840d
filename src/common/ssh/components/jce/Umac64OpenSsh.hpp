/*
 * Binds AbstractUmac to one algorithm name; the MAC work stays in the base class. The nested
 * factory lists that same name as its key.
 */
#pragma once
// "umac-64@openssh.com": UMAC with an 8-byte tag.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac64OpenSsh : public AbstractUmac {
public:
    Umac64OpenSsh() : AbstractUmac(8, 1005) {}
    std::string getAlgorithm() const override { return "umac-64@openssh.com"; }

    class Umac64OpenSshFactory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        // Must stay equal to getAlgorithm(), or lookup key and object would disagree.
        std::vector<std::string> getKeys() const override { return {"umac-64@openssh.com"}; }
    };
};

} // namespace common::ssh::components::jce
