/*
 * Hands each caller a newly made Umac96OpenSshEtm, owned through the SshHmac base pointer.
 */
#include "common/ssh/components/jce/Umac96OpenSshEtm.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac96OpenSshEtm::Umac96OpenSshEtmFactory::create() const {
    return std::make_unique<Umac96OpenSshEtm>();
}

} // namespace common::ssh::components::jce
