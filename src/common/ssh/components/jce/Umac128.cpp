/*
 * Builds a new Umac128 on each factory call, owned by the caller.
 */
#include "common/ssh/components/jce/Umac128.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac128::Umac128Factory::create() const {
    return std::make_unique<Umac128>();
}

} // namespace common::ssh::components::jce
