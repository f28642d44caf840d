/*
 * Hands each caller a newly made Umac64OpenSsh, owned through the SshHmac base pointer.
 */
#include "common/ssh/components/jce/Umac64OpenSsh.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac64OpenSsh::Umac64OpenSshFactory::create() const {
    return std::make_unique<Umac64OpenSsh>();
}

} // namespace common::ssh::components::jce
