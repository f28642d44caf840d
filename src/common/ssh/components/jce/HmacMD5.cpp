/*
 * Configures HMAC-MD5 to send its whole 16-byte digest, with a factory that makes new instances.
 */
#include "common/ssh/components/jce/HmacMD5.hpp"

namespace common::ssh::components::jce {

HmacMD5::HmacMD5() : AbstractHmac("HmacMD5", common::ssh::SecurityLevel::WEAK, 16, 16, 0) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacMD5::HmacMD5Factory::create() const {
    return std::make_unique<HmacMD5>();
}

} // namespace common::ssh::components::jce
