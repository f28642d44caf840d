/*
 * Sets up RC4 through the ArcFour base class with a 16-byte key and 1536 discarded key-stream
 * bytes; the factory builds a new cipher per call.
 */
#include "common/ssh/components/jce/ArcFour128.hpp"

namespace common::ssh::components::jce {

namespace {

constexpr std::size_t DISCARDED_KEY_STREAM = 1536; // RFC 4345 section 4

} // namespace

ArcFour128::ArcFour128() : ArcFour(16, SSH_NAME, 0, DISCARDED_KEY_STREAM) {}

std::unique_ptr<common::ssh::components::SshCipher> ArcFour128::ArcFour128Factory::create() const {
    return std::make_unique<ArcFour128>();
}

} // namespace common::ssh::components::jce
