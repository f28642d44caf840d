/*
 * Configures the shared GCM base for a 16-byte key at priority 5000; the factory builds instances.
 */
#include "common/ssh/components/jce/AES128Gcm.hpp"

namespace common::ssh::components::jce {

AES128Gcm::AES128Gcm() : AbstractAesGcm(16, NAME, 5000) {}

std::unique_ptr<common::ssh::components::SshCipher> AES128Gcm::AES128GcmFactory::create() const {
    return std::make_unique<AES128Gcm>();
}

} // namespace common::ssh::components::jce
