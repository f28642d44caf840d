/*
 * Truncates by passing 12 to the protected HmacSha512 constructor; the hash and security level
 * stay the same.
 */
#include "common/ssh/components/jce/HmacSha512_96.hpp"

namespace common::ssh::components::jce {

HmacSha512_96::HmacSha512_96() : HmacSha512(12) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacSha512_96::HmacSha512_96Factory::create() const {
    return std::make_unique<HmacSha512_96>();
}

} // namespace common::ssh::components::jce
