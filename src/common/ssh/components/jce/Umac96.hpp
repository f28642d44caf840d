/*
 * Binds AbstractUmac to one algorithm name; the MAC work stays in the base class. The nested
 * factory lists that same name as its key.
 */
#pragma once
// "umac-96": UMAC with a 12-byte tag.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AbstractUmac.hpp"

namespace common::ssh::components::jce {

class Umac96 : public AbstractUmac {
public:
    Umac96() : AbstractUmac(12, 1002) {}
    std::string getAlgorithm() const override { return "umac-96"; }

    class Umac96Factory : public common::ssh::components::SshHmacFactory {
    public:
        std::unique_ptr<common::ssh::components::SshHmac> create() const override;
        // Must stay equal to getAlgorithm(), or key and object would disagree.
        std::vector<std::string> getKeys() const override { return {"umac-96"}; }
    };
};

} // namespace common::ssh::components::jce
