/*
 * Configures the shared UMAC base for a 32-bit tag and pairs it with a factory listed under the
 * same name.
 */
#pragma once
// "umac-32": UMAC with a 4-byte tag.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac32 : public AbstractUmac {
public:
    // The tag length is given in bytes: 4 times 8 makes the 32 in the name.
    Umac32() : AbstractUmac(4, 1000) {}
    std::string getAlgorithm() const override { return "umac-32"; }

    class Umac32Factory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {"umac-32"}; }
    };
};

} // namespace common::ssh::components::jce
