/*
 * Configures the encrypt-then-MAC form of HMAC-RIPEMD-160; hash, 20-byte digest and uncut MAC
 * length match those of HmacRipeMd160.
 */
#include "common/ssh/components/jce/HmacRipeMd160ETM.hpp"

namespace common::ssh::components::jce {

HmacRipeMd160ETM::HmacRipeMd160ETM() : AbstractHmac("HmacRipeMd160", common::ssh::SecurityLevel::WEAK, 20, 20, 2) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacRipeMd160ETM::HmacRipeMd160ETMFactory::create() const {
    return std::make_unique<HmacRipeMd160ETM>();
}

} // namespace common::ssh::components::jce
