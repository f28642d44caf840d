/*
 * Truncates by passing 12 to the protected HmacSha256 constructor; keying is inherited unchanged
 * from that class.
 */
#include "common/ssh/components/jce/HmacSha256_96.hpp"

namespace common::ssh::components::jce {

HmacSha256_96::HmacSha256_96() : HmacSha256(12) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacSha256_96::HmacSha256_96Factory::create() const {
    return std::make_unique<HmacSha256_96>();
}

} // namespace common::ssh::components::jce
