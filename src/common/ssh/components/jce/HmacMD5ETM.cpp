/*
 * Configures the encrypt-then-MAC form of HMAC-MD5 with the same 16-byte digest and MAC length as
 * HmacMD5.
 */
#include "common/ssh/components/jce/HmacMD5ETM.hpp"

namespace common::ssh::components::jce {

HmacMD5ETM::HmacMD5ETM() : AbstractHmac("HmacMD5", common::ssh::SecurityLevel::WEAK, 16, 16, 1) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacMD5ETM::HmacMD5ETMFactory::create() const {
    return std::make_unique<HmacMD5ETM>();
}

} // namespace common::ssh::components::jce
