/*
 * Each factory call gives a fresh compression object, which needs init() before use.
 */
#include "common/zlib/OpenSSHZLibCompression.hpp"

namespace common::zlib {

std::unique_ptr<common::ssh::compression::SshCompression>
OpenSSHZLibCompression::OpenSSHZLibCompressionFactory::create() const {
    return std::make_unique<OpenSSHZLibCompression>();
}

} // namespace common::zlib
