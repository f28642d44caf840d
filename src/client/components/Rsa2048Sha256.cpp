#include "client/components/Rsa2048Sha256.hpp"

namespace client::components {

std::unique_ptr<orvanta::ssh::SshKeyExchange> Rsa2048Sha256::Rsa2048Sha256Factory::create() const {
    return std::make_unique<Rsa2048Sha256>();
}

// OAEP and MGF1 both over SHA-256: RFC 4432 peers decrypt with MGF1 over the
// method's hash, so MGF1-SHA-1 here would leave them unable to read K.
Rsa2048Sha256::Rsa2048Sha256()
    : RsaKeyExchange({RSA2048_SHA256, "SHA-256", 2000, common::ssh::SecurityLevel::STRONG, 185, "SHA256", "SHA256"}) {}

} // namespace client::components
