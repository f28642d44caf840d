/*
 * Sets up the shared counter-mode base for triple DES and builds instances for the factory.
 */
#include "common/ssh/components/jce/TripleDesCtr.hpp"

namespace common::ssh::components::jce {

// 24 bytes hold three 8-byte DES keys.
TripleDesCtr::TripleDesCtr()
    : AbstractCTRCipher("DESede/ECB/NoPadding", "DESede", 24, SSH_NAME, common::ssh::SecurityLevel::WEAK, 0) {}

std::unique_ptr<common::ssh::components::SshCipher> TripleDesCtr::TripleDesCtrFactory::create() const {
    return std::make_unique<TripleDesCtr>();
}

} // namespace common::ssh::components::jce
