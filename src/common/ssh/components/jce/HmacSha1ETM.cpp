/*
 * Configures the encrypt-then-MAC form of HMAC-SHA-1, uncut at 20 bytes and keyed by the same
 * setting-dependent rule as HmacSha1.
 */
#include "common/ssh/components/jce/HmacSha1ETM.hpp"

namespace common::ssh::components::jce {

HmacSha1ETM::HmacSha1ETM() : AbstractHmac("HmacSha1", common::ssh::SecurityLevel::WEAK, 20, 20, 6) {}

void HmacSha1ETM::init(std::span<const uint8_t> key) { initWithKeyBytes(key, keyBytesUnderSetting(20)); }

std::unique_ptr<common::ssh::components::SshHmac> HmacSha1ETM::HmacSha1ETMFactory::create() const {
    return std::make_unique<HmacSha1ETM>();
}

} // namespace common::ssh::components::jce
