#include "client/components/Rsa1024Sha1.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> Rsa1024Sha1::Rsa1024Sha1Factory::create() const {
    return std::make_unique<Rsa1024Sha1>();
}

// OAEP and MGF1 both over SHA-1, as RFC 4432 peers use them.
Rsa1024Sha1::Rsa1024Sha1()
    : RsaKeyExchange({RSA1024_SHA1, "SHA-1", 1, common::ssh::SecurityLevel::WEAK, 80, "SHA1", "SHA1"}) {}

} // namespace client::components
