/*
 * Supplies the fixed parameters of one key exchange: SHA-512, the 8192-bit prime, the PARANOID
 * level and priority 3018 go to the base constructor, with the key pair left for later.
 */
#include "client/components/DiffieHellmanGroup18Sha512JCE.hpp"

#include "common/ssh/components/DiffieHellmanGroups.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroup18Sha512JCE>();
}

DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCE()
    : DiffieHellmanGroup(DIFFIE_HELLMAN_GROUP18_SHA512, "SHA-512", common::ssh::components::DiffieHellmanGroups::MODP_8192(),
                         common::ssh::SecurityLevel::PARANOID, 3018) {}

} // namespace client::components
