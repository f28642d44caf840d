/*
 * Configures HMAC-MD5 cut short: of the 16 bytes the hash yields, only 12 (96 bits) are sent.
 */
#include "common/ssh/components/jce/HmacMD596.hpp"

namespace common::ssh::components::jce {

HmacMD596::HmacMD596() : AbstractHmac("HmacMD5", common::ssh::SecurityLevel::WEAK, 16, 12, 0) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacMD596::HmacMD596Factory::create() const {
    return std::make_unique<HmacMD596>();
}

} // namespace common::ssh::components::jce
