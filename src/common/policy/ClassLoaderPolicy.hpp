#pragma once
// Where implementations are looked up by name. Every implementation of this program
// is linked in, so the one source is the program itself and the policy holds nothing;
// it exists so that contexts can be asked for it like every policy.
#include "common/policy/Policy.hpp"

namespace common::policy {

class ClassLoaderPolicy : public Policy {
public:
    ClassLoaderPolicy() = default;
};

} // namespace common::policy
