/*
 * Configures the shared GCM base for a 32-byte key at priority 6000; the factory builds instances.
 */
#include "common/ssh/components/jce/AES256Gcm.hpp"

namespace common::ssh::components::jce {

AES256Gcm::AES256Gcm() : AbstractAesGcm(32, NAME, 6000) {}

std::unique_ptr<common::ssh::components::SshCipher> AES256Gcm::AES256GcmFactory::create() const {
    return std::make_unique<AES256Gcm>();
}

} // namespace common::ssh::components::jce
