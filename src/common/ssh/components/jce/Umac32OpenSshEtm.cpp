/*
 * Builds a new Umac32OpenSshEtm on each factory call and passes ownership to the caller.
 */
#include "common/ssh/components/jce/Umac32OpenSshEtm.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac32OpenSshEtm::Umac32OpenSshEtmFactory::create() const {
    return std::make_unique<Umac32OpenSshEtm>();
}

} // namespace common::ssh::components::jce
