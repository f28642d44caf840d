/*
 * Fixes AES in counter mode with a 16-byte key on the shared counter-mode base, and gives the
 * factory that builds it.
 */
#include "common/ssh/components/jce/AES128Ctr.hpp"

namespace common::ssh::components::jce {

AES128Ctr::AES128Ctr()
    : AbstractCTRCipher("AES/CTR/NoPadding", "AES", 16, SSH_NAME, common::ssh::SecurityLevel::STRONG, 2000) {}

std::unique_ptr<common::ssh::components::SshCipher> AES128Ctr::AES128CtrFactory::create() const {
    return std::make_unique<AES128Ctr>();
}

} // namespace common::ssh::components::jce
