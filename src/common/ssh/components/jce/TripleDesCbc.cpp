/*
 * Sets up the shared CBC cipher base for triple DES and builds instances for the factory.
 */
#include "common/ssh/components/jce/TripleDesCbc.hpp"

namespace common::ssh::components::jce {

// 24 bytes hold three 8-byte DES keys.
TripleDesCbc::TripleDesCbc()
    : AbstractCBCCipher("DESede/CBC/NoPadding", "DESede", 24, SSH_NAME, common::ssh::SecurityLevel::WEAK, -1) {}

std::unique_ptr<common::ssh::components::SshCipher> TripleDesCbc::TripleDesCbcFactory::create() const {
    return std::make_unique<TripleDesCbc>();
}

} // namespace common::ssh::components::jce
