/*
 * Sets up Blowfish in CBC mode without padding, so data must come in whole 8-byte blocks; the
 * factory builds a new cipher per call.
 */
#include "common/ssh/components/jce/BlowfishCbc.hpp"

namespace common::ssh::components::jce {

BlowfishCbc::BlowfishCbc()
    : AbstractCBCCipher("Blowfish/CBC/NoPadding", "Blowfish", 16, SSH_NAME, common::ssh::SecurityLevel::WEAK, 0) {}

std::unique_ptr<common::ssh::components::SshCipher> BlowfishCbc::BlowfishCbcFactory::create() const {
    return std::make_unique<BlowfishCbc>();
}

} // namespace common::ssh::components::jce
