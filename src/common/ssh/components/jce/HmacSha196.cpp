/*
 * Computes a 20-byte HMAC-SHA-1 but sends only 12 bytes; the cut concerns the MAC alone, so init
 * still asks for 20 key bytes.
 */
#include "common/ssh/components/jce/HmacSha196.hpp"

namespace common::ssh::components::jce {

HmacSha196::HmacSha196() : AbstractHmac("HmacSha1", common::ssh::SecurityLevel::WEAK, 20, 12, 5) {}

void HmacSha196::init(std::span<const uint8_t> key) { initWithKeyBytes(key, keyBytesUnderSetting(20)); }

std::unique_ptr<common::ssh::components::SshHmac> HmacSha196::HmacSha196Factory::create() const {
    return std::make_unique<HmacSha196>();
}

} // namespace common::ssh::components::jce
