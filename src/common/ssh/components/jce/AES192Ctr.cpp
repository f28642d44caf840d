/*
 * Fixes AES in counter mode with a 24-byte key on the shared counter-mode base, and gives the
 * factory that builds it.
 */
#include "common/ssh/components/jce/AES192Ctr.hpp"

namespace common::ssh::components::jce {

AES192Ctr::AES192Ctr()
    : AbstractCTRCipher("AES/CTR/NoPadding", "AES", 24, SSH_NAME, common::ssh::SecurityLevel::STRONG, 2001) {}

std::unique_ptr<common::ssh::components::SshCipher> AES192Ctr::AES192CtrFactory::create() const {
    return std::make_unique<AES192Ctr>();
}

} // namespace common::ssh::components::jce
