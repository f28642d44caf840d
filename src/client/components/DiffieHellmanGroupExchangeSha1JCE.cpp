/*
 * Hands the caller sole ownership of a new SHA-1 group exchange on each create call.
 */
#include "client/components/DiffieHellmanGroupExchangeSha1JCE.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> DiffieHellmanGroupExchangeSha1JCE::DiffieHellmanGroupExchangeSha1JCEFactory::create() const {
    return std::make_unique<DiffieHellmanGroupExchangeSha1JCE>();
}

} // namespace client::components
