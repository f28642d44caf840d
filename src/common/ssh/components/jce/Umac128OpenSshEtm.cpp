/*
 * Builds a new Umac128OpenSshEtm on each factory call and passes ownership to the caller.
 */
#include "common/ssh/components/jce/Umac128OpenSshEtm.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac128OpenSshEtm::Umac128OpenSshEtmFactory::create() const {
    return std::make_unique<Umac128OpenSshEtm>();
}

} // namespace common::ssh::components::jce
