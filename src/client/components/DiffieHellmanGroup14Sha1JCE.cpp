/*
 * Supplies the fixed parameters of one key exchange: name, SHA-1, 2048-bit prime, WEAK level and
 * priority 1001 go to the base constructor, whose init and processMessage are used unchanged.
 */
#include "client/components/DiffieHellmanGroup14Sha1JCE.hpp"

#include "common/ssh/components/DiffieHellmanGroups.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroup14Sha1JCE>();
}

DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCE()
    : DiffieHellmanGroup(DIFFIE_HELLMAN_GROUP14_SHA1, "SHA-1", common::ssh::components::DiffieHellmanGroups::MODP_2048(),
                         common::ssh::SecurityLevel::WEAK, 1001) {}

} // namespace client::components
