/*
 * Creates a fresh secp384r1 exchange on every factory call and gives the caller ownership.
 */
#include "client/components/DiffieHellmanEcdhNistp384.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory::create() const {
    return std::make_unique<DiffieHellmanEcdhNistp384>();
}

} // namespace client::components
