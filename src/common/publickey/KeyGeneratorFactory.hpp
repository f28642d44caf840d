#pragma once
// Factories of further key generators, found by algorithm name like the
// factories of the algorithm registry. The system registers none.
#include "common/publickey/KeyGenerator.hpp"
#include "common/ssh/components/ComponentInstanceFactory.hpp"

#include <memory>
#include <vector>

namespace common::publickey {

class KeyGeneratorFactory : public common::ssh::components::ComponentInstanceFactory<KeyGenerator> {
public:
    // The embedded provider list: empty.
    static std::vector<std::shared_ptr<const KeyGeneratorFactory>> providers() { return {}; }
};

} // namespace common::publickey
