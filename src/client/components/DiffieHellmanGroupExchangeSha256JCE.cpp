/*
 * Hands the caller sole ownership of a new SHA-256 group exchange on each create call.
 */
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroupExchangeSha256JCE>();
}

} // namespace client::components
