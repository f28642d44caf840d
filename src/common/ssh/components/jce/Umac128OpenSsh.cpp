/*
 * Builds a new Umac128OpenSsh on each factory call and passes ownership to the caller.
 */
#include "common/ssh/components/jce/Umac128OpenSsh.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac128OpenSsh::Umac128OpenSshFactory::create() const {
    return std::make_unique<Umac128OpenSsh>();
}

} // namespace common::ssh::components::jce
