/*
 * Hands each caller a newly made Umac96, owned through the SshHmac base pointer.
 */
#include "common/ssh/components/jce/Umac96.hpp"

namespace common::ssh::components::jce {

std::unique_ptr<common::ssh::components::SshHmac> Umac96::Umac96Factory::create() const {
    return std::make_unique<Umac96>();
}

} // namespace common::ssh::components::jce
