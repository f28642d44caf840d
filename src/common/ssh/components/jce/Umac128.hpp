/*
 * Configures the shared UMAC base for a 128-bit tag and pairs it with a factory listed under the
 * same name.
 */
#pragma once
// "umac-128": UMAC with a 16-byte tag.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac128 : public AbstractUmac {
public:
    // The tag length is given in bytes: 16 times 8 makes the 128 in the name.
    Umac128() : AbstractUmac(16, 1003) {}
    std::string getAlgorithm() const override { return "umac-128"; }

    class Umac128Factory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {"umac-128"}; }
    };
};

} // namespace common::ssh::components::jce
