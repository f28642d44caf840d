/*
 * Builds a new libssh-named exchange for each factory call, owned by the caller.
 */
#include "client/components/Curve25519SHA256LibSshClient.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange>
Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory::create() const {
    return std::make_unique<Curve25519SHA256LibSshClient>();
}

} // namespace client::components
