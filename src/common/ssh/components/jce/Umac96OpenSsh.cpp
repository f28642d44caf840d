/*
 * Hands each caller a newly made Umac96OpenSsh, owned through the SshHmac base pointer.
 */
#include "common/ssh/components/jce/Umac96OpenSsh.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac96OpenSsh::Umac96OpenSshFactory::create() const {
    return std::make_unique<Umac96OpenSsh>();
}

} // namespace common::ssh::components::jce
