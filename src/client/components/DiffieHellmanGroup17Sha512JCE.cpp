/*
 * Supplies the fixed parameters of one key exchange: SHA-512, the 6144-bit prime, the PARANOID
 * level and priority 3017 go to the base constructor, and create hands the caller sole ownership
 * of the object.
 */
#include "client/components/DiffieHellmanGroup17Sha512JCE.hpp"

#include "common/ssh/components/DiffieHellmanGroups.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroup17Sha512JCE>();
}

DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCE()
    : DiffieHellmanGroup(DIFFIE_HELLMAN_GROUP17_SHA512, "SHA-512", common::ssh::components::DiffieHellmanGroups::MODP_6144(),
                         common::ssh::SecurityLevel::PARANOID, 3017) {}

} // namespace client::components
