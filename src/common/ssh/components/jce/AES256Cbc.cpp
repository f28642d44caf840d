/*
 * Fixes AES in CBC mode with a 32-byte key, rated WEAK at priority 3, on the shared base, with its
 * factory.
 */
#include "common/ssh/components/jce/AES256Cbc.hpp"

namespace common::ssh::components::jce {

AES256Cbc::AES256Cbc()
    : AbstractCBCCipher("AES/CBC/NoPadding", "AES", 32, SSH_NAME, common::ssh::SecurityLevel::WEAK, 3) {}

std::unique_ptr<common::ssh::components::SshCipher> AES256Cbc::AES256CbcFactory::create() const {
    return std::make_unique<AES256Cbc>();
}

} // namespace common::ssh::components::jce
