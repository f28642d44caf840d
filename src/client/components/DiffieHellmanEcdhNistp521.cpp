/*
 * Creates a fresh secp521r1 exchange on every factory call and gives the caller ownership.
 */
#include "client/components/DiffieHellmanEcdhNistp521.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory::create() const {
    return std::make_unique<DiffieHellmanEcdhNistp521>();
}

} // namespace client::components
