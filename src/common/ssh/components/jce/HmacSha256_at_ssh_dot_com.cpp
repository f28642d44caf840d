/*
 * Passes a fixed 16 to initWithKeyBytes where HmacSha256 asks keyBytesUnderSetting, so the key
 * length does not depend on the setting; the MAC stays at 32 bytes.
 */
#include "common/ssh/components/jce/HmacSha256_at_ssh_dot_com.hpp"

namespace common::ssh::components::jce {

HmacSha256_at_ssh_dot_com::HmacSha256_at_ssh_dot_com()
    : AbstractHmac("HmacSha256", common::ssh::SecurityLevel::STRONG, 32, 32, 2000) {}

void HmacSha256_at_ssh_dot_com::init(std::span<const uint8_t> key) { initWithKeyBytes(key, 16); }

std::unique_ptr<common::ssh::components::SshHmac>
HmacSha256_at_ssh_dot_com::HmacSha256_at_ssh_dot_comFactory::create() const {
    return std::make_unique<HmacSha256_at_ssh_dot_com>();
}

} // namespace common::ssh::components::jce
