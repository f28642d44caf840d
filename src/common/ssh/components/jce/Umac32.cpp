/*
 * Builds a new Umac32 on each factory call, owned by the caller.
 */
#include "common/ssh/components/jce/Umac32.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac32::Umac32Factory::create() const {
    return std::make_unique<Umac32>();
}

} // namespace common::ssh::components::jce
