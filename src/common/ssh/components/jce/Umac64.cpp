/*
 * Builds a new Umac64 on each factory call, owned by the caller.
 */
#include "common/ssh/components/jce/Umac64.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac64::Umac64Factory::create() const {
    return std::make_unique<Umac64>();
}

} // namespace common::ssh::components::jce
