/*
 * Sends the whole 20-byte HMAC-SHA-1, while init lets keyBytesUnderSetting decide how many of the
 * given key bytes are used.
 */
#include "common/ssh/components/jce/HmacSha1.hpp"

namespace common::ssh::components::jce {

HmacSha1::HmacSha1() : AbstractHmac("HmacSha1", common::ssh::SecurityLevel::WEAK, 20, 20, 5) {}

void HmacSha1::init(std::span<const uint8_t> key) { initWithKeyBytes(key, keyBytesUnderSetting(20)); }

std::unique_ptr<common::ssh::components::SshHmac> HmacSha1::HmacSha1Factory::create() const {
    return std::make_unique<HmacSha1>();
}

} // namespace common::ssh::components::jce
