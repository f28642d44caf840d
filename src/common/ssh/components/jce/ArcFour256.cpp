/*
 * Sets up RC4 through the ArcFour base class with a 32-byte key and 1536 discarded key-stream
 * bytes; the factory builds a new cipher per call.
 */
#include "common/ssh/components/jce/ArcFour256.hpp"

namespace common::ssh::components::jce {

namespace {

constexpr std::size_t DISCARDED_KEY_STREAM = 1536; // RFC 4345 section 4

} // namespace

ArcFour256::ArcFour256() : ArcFour(32, SSH_NAME, 1, DISCARDED_KEY_STREAM) {}

std::unique_ptr<common::ssh::components::SshCipher> ArcFour256::ArcFour256Factory::create() const {
    return std::make_unique<ArcFour256>();
}

} // namespace common::ssh::components::jce
