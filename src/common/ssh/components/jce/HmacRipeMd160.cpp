/*
 * Configures HMAC-RIPEMD-160 to send its whole 20-byte digest, and gives the factory a way to make
 * it.
 */
#include "common/ssh/components/jce/HmacRipeMd160.hpp"

namespace common::ssh::components::jce {

HmacRipeMd160::HmacRipeMd160() : AbstractHmac("HmacRipeMd160", common::ssh::SecurityLevel::WEAK, 20, 20, 1) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacRipeMd160::HmacRipeMd160Factory::create() const {
    return std::make_unique<HmacRipeMd160>();
}

} // namespace common::ssh::components::jce
