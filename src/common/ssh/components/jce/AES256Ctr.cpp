/*
 * Fixes AES in counter mode with a 32-byte key on the shared counter-mode base, and gives the
 * factory that builds it.
 */
#include "common/ssh/components/jce/AES256Ctr.hpp"

namespace common::ssh::components::jce {

AES256Ctr::AES256Ctr()
    : AbstractCTRCipher("AES/CTR/NoPadding", "AES", 32, SSH_NAME, common::ssh::SecurityLevel::STRONG, 2002) {}

std::unique_ptr<common::ssh::components::SshCipher> AES256Ctr::AES256CtrFactory::create() const {
    return std::make_unique<AES256Ctr>();
}

} // namespace common::ssh::components::jce
