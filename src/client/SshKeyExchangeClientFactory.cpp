#include "client/SshKeyExchangeClientFactory.hpp"

#include "client/components/Curve25519SHA256Client.hpp"
#include "client/components/Curve25519SHA256LibSshClient.hpp"

namespace client {

std::vector<std::shared_ptr<const SshKeyExchangeClientFactory>> SshKeyExchangeClientFactory::providers() {
    using namespace client::components;
    return {std::make_shared<Curve25519SHA256Client::Curve25519SHA256ClientFactory>(),
            std::make_shared<Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory>()};
}

} // namespace client
