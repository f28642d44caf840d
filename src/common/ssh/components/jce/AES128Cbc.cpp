/*
 * Supplies the AES-128 settings to the shared CBC base class, which does the cipher work.
 */
#include "common/ssh/components/jce/AES128Cbc.hpp"

namespace common::ssh::components::jce {

AES128Cbc::AES128Cbc()
    : AbstractCBCCipher("AES/CBC/NoPadding", "AES", 16, SSH_NAME, common::ssh::SecurityLevel::WEAK, 0) {}

// The new cipher has no key yet; init must precede transform.
std::unique_ptr<common::ssh::components::SshCipher> AES128Cbc::AES128CbcFactory::create() const {
    return std::make_unique<AES128Cbc>();
}

} // namespace common::ssh::components::jce
