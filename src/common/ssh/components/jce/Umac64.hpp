/*
 * Configures the shared UMAC base for a 64-bit tag and pairs it with a factory listed under the
 * same name.
 */
#pragma once
// "umac-64": UMAC with an 8-byte tag.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac64 : public AbstractUmac {
public:
    // The tag length is given in bytes: 8 times 8 makes the 64 in the name.
    Umac64() : AbstractUmac(8, 1001) {}
    std::string getAlgorithm() const override { return "umac-64"; }

    class Umac64Factory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {"umac-64"}; }
    };
};

} // namespace common::ssh::components::jce
