/*
 * Supplies the fixed parameters of one key exchange: SHA-512, the 3072-bit prime, the PARANOID
 * level and priority 3015 go to the base constructor, and the factory returns a fresh object per
 * call.
 */
#include "client/components/DiffieHellmanGroup15Sha512JCE.hpp"

#include "common/ssh/components/DiffieHellmanGroups.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroup15Sha512JCE>();
}

DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCE()
    : DiffieHellmanGroup(DIFFIE_HELLMAN_GROUP15_SHA512, "SHA-512", common::ssh::components::DiffieHellmanGroups::MODP_3072(),
                         common::ssh::SecurityLevel::PARANOID, 3015) {}

} // namespace client::components
