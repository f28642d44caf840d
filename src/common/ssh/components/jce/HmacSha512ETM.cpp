/*
 * Configures the encrypt-then-MAC form of HMAC-SHA-512, with the same uncut 64-byte MAC and
 * security level as HmacSha512.
 */
#include "common/ssh/components/jce/HmacSha512ETM.hpp"

namespace common::ssh::components::jce {

HmacSha512ETM::HmacSha512ETM() : AbstractHmac("HmacSha512", common::ssh::SecurityLevel::PARANOID, 64, 64, 3001) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacSha512ETM::HmacSha512ETMFactory::create() const {
    return std::make_unique<HmacSha512ETM>();
}

} // namespace common::ssh::components::jce
