/*
 * Both draws forward to the one shared generator, which must outlive the handle.
 */
#include "common/ssh/components/SecureRND.hpp"

namespace common::ssh::components {

int32_t SecureRND::nextInt() const { return generator_->nextInt(); }

void SecureRND::nextBytes(std::span<uint8_t> bytes) const { generator_->nextBytes(bytes); }

} // namespace common::ssh::components
