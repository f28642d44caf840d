/*
 * Builds a new Umac32OpenSsh on each factory call, owned by the caller.
 */
#include "common/ssh/components/jce/Umac32OpenSsh.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac32OpenSsh::Umac32OpenSshFactory::create() const {
    return std::make_unique<Umac32OpenSsh>();
}

} // namespace common::ssh::components::jce
