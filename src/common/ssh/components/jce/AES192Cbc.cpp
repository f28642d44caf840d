/*
 * Fixes AES in CBC mode with a 24-byte key, rated WEAK at priority 1, on the shared base, with its
 * factory.
 */
#include "common/ssh/components/jce/AES192Cbc.hpp"

namespace common::ssh::components::jce {

AES192Cbc::AES192Cbc()
    : AbstractCBCCipher("AES/CBC/NoPadding", "AES", 24, SSH_NAME, common::ssh::SecurityLevel::WEAK, 1) {}

std::unique_ptr<common::ssh::components::SshCipher> AES192Cbc::AES192CbcFactory::create() const {
    return std::make_unique<AES192Cbc>();
}

} // namespace common::ssh::components::jce
