/*
 * Holds the settings shared by two SHA-512 MACs: the public constructor delegates with 64 MAC
 * bytes, HmacSha512_96 with 12.
 */
#include "common/ssh/components/jce/HmacSha512.hpp"

namespace common::ssh::components::jce {

HmacSha512::HmacSha512() : HmacSha512(64) {}

HmacSha512::HmacSha512(int32_t macLength)
    : AbstractHmac("HmacSha512", common::ssh::SecurityLevel::PARANOID, 64, macLength, 3000) {}

std::unique_ptr<common::ssh::components::SshHmac> HmacSha512::HmacSha512Factory::create() const {
    return std::make_unique<HmacSha512>();
}

} // namespace common::ssh::components::jce
