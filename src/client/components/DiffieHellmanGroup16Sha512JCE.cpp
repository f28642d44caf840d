/*
 * Supplies the fixed parameters of one key exchange: SHA-512, the 4096-bit prime, the PARANOID
 * level and priority 3016, passed to the base constructor, which differs from group 15 in name,
 * prime and priority.
 */
#include "client/components/DiffieHellmanGroup16Sha512JCE.hpp"

#include "common/ssh/components/DiffieHellmanGroups.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroup16Sha512JCE>();
}

DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCE()
    : DiffieHellmanGroup(DIFFIE_HELLMAN_GROUP16_SHA512, "SHA-512", common::ssh::components::DiffieHellmanGroups::MODP_4096(),
                         common::ssh::SecurityLevel::PARANOID, 3016) {}

} // namespace client::components
