/*
 * Holds the settings shared by two SHA-256 MACs: the public constructor delegates with 32 MAC
 * bytes, HmacSha256_96 with 12, and both are keyed by this init.
 */
#include "common/ssh/components/jce/HmacSha256.hpp"

namespace common::ssh::components::jce {

HmacSha256::HmacSha256() : HmacSha256(32) {}

HmacSha256::HmacSha256(int32_t macLength)
    : AbstractHmac("HmacSha256", common::ssh::SecurityLevel::STRONG, 32, macLength, 2000) {}

void HmacSha256::init(std::span<const uint8_t> key) { initWithKeyBytes(key, keyBytesUnderSetting(32)); }

std::unique_ptr<common::ssh::components::SshHmac> HmacSha256::HmacSha256Factory::create() const {
    return std::make_unique<HmacSha256>();
}

} // namespace common::ssh::components::jce
