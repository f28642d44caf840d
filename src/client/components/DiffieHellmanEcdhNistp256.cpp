/*
 * Creates a fresh secp256r1 exchange on every factory call and gives the caller ownership.
 */
#include "client/components/DiffieHellmanEcdhNistp256.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory::create() const {
    return std::make_unique<DiffieHellmanEcdhNistp256>();
}

} // namespace client::components
