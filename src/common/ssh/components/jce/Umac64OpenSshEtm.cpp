/*
 * Hands each caller a newly made Umac64OpenSshEtm, owned through the SshHmac base pointer.
 */
#include "common/ssh/components/jce/Umac64OpenSshEtm.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac64OpenSshEtm::Umac64OpenSshEtmFactory::create() const {
    return std::make_unique<Umac64OpenSshEtm>();
}

} // namespace common::ssh::components::jce
