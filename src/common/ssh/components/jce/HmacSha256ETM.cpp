/*
 * Configures the encrypt-then-MAC form of HMAC-SHA-256, uncut at 32 bytes and keyed by the same
 * setting-dependent rule as HmacSha256.
 */
#include "common/ssh/components/jce/HmacSha256ETM.hpp"

namespace common::ssh::components::jce {

HmacSha256ETM::HmacSha256ETM() : AbstractHmac("HmacSha256", common::ssh::SecurityLevel::STRONG, 32, 32, 2001) {}

void HmacSha256ETM::init(std::span<const uint8_t> key) { initWithKeyBytes(key, keyBytesUnderSetting(32)); }

std::unique_ptr<common::ssh::components::SshHmac> HmacSha256ETM::HmacSha256ETMFactory::create() const {
    return std::make_unique<HmacSha256ETM>();
}

} // namespace common::ssh::components::jce
