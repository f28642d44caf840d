/*
 * Builds the table of key-exchange providers that a client context draws its methods from. Each
 * entry is a small factory nested in the class of the exchange it makes, so this list ties the
 * algorithm classes to the rest of the client. The entries cover Curve25519, the NIST-curve ECDH
 * forms, fixed-group and group-exchange Diffie-Hellman, and the RSA forms. An algorithm class that
 * has no entry here is not offered through this list, however complete its own code is.
 */
#include "client/SshKeyExchangeClientFactory.hpp"

#include "client/components/Curve25519SHA256Client.hpp"
#include "client/components/Curve25519SHA256LibSshClient.hpp"
#include "client/components/DiffieHellmanEcdhNistp256.hpp"
#include "client/components/DiffieHellmanEcdhNistp384.hpp"
#include "client/components/DiffieHellmanEcdhNistp521.hpp"
#include "client/components/DiffieHellmanGroup14Sha1JCE.hpp"
#include "client/components/DiffieHellmanGroup14Sha256JCE.hpp"
#include "client/components/DiffieHellmanGroup15Sha512JCE.hpp"
#include "client/components/DiffieHellmanGroup16Sha512JCE.hpp"
#include "client/components/DiffieHellmanGroup17Sha512JCE.hpp"
#include "client/components/DiffieHellmanGroup18Sha512JCE.hpp"
#include "client/components/DiffieHellmanGroup1Sha1JCE.hpp"
#include "client/components/DiffieHellmanGroupExchangeSha1JCE.hpp"
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.hpp"
#include "client/components/Rsa1024Sha1.hpp"
#include "client/components/Rsa2048Sha256.hpp"

namespace client {

// Makes new factory objects on each call, so callers share no list and may keep or drop entries
// freely. The shared pointers convert to pointers to the const base, which leaves callers the
// provider interface alone.
std::vector<std::shared_ptr<const SshKeyExchangeClientFactory>> SshKeyExchangeClientFactory::providers() {
    using namespace client::components;
    // A new method needs its include above and one entry here. The order is part of the result,
    // since the vector keeps it as written.
    return {std::make_shared<Curve25519SHA256Client::Curve25519SHA256ClientFactory>(),
            std::make_shared<Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory>(),
            std::make_shared<DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory>(),
            std::make_shared<DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory>(),
            std::make_shared<DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory>(),
            std::make_shared<DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCEFactory>(),
            std::make_shared<DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory>(),
            std::make_shared<DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCEFactory>(),
            std::make_shared<DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCEFactory>(),
            std::make_shared<DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCEFactory>(),
            std::make_shared<DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCEFactory>(),
            std::make_shared<DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCEFactory>(),
            std::make_shared<DiffieHellmanGroupExchangeSha1JCE::DiffieHellmanGroupExchangeSha1JCEFactory>(),
            std::make_shared<DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory>(),
            std::make_shared<Rsa1024Sha1::Rsa1024Sha1Factory>(),
            std::make_shared<Rsa2048Sha256::Rsa2048Sha256Factory>()};
}

} // namespace client
