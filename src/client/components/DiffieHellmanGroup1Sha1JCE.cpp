/*
 * Supplies the fixed parameters of one key exchange: SHA-1, the 1024-bit prime, the WEAK level and
 * priority 1000 go to the base constructor, whose message handling is used unchanged.
 */
#include "client/components/DiffieHellmanGroup1Sha1JCE.hpp"

#include "common/ssh/components/DiffieHellmanGroups.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroup1Sha1JCE>();
}

DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCE()
    : DiffieHellmanGroup(DIFFIE_HELLMAN_GROUP1_SHA1, "SHA-1", common::ssh::components::DiffieHellmanGroups::MODP_1024(),
                         common::ssh::SecurityLevel::WEAK, 1000) {}

} // namespace client::components
