/*
 * Supplies the fixed parameters of one key exchange: the same 2048-bit prime as the group14 SHA-1
 * class, but with SHA-256, the STRONG level and priority 2001, handed to the base constructor.
 */
#include "client/components/DiffieHellmanGroup14Sha256JCE.hpp"

#include "common/ssh/components/DiffieHellmanGroups.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroup14Sha256JCE>();
}

DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCE()
    : DiffieHellmanGroup(DIFFIE_HELLMAN_GROUP14_SHA256, "SHA-256", common::ssh::components::DiffieHellmanGroups::MODP_2048(),
                         common::ssh::SecurityLevel::STRONG, 2001) {}

} // namespace client::components
