/*
 * Passes bytes through unchanged; a transform checks its range, then copies only when source and
 * destination differ.
 */
#include "common/ssh/components/NoneCipher.hpp"

#include <cstring>

namespace common::ssh::components {

NoneCipher::NoneCipher() : AbstractSshCipher("none", common::ssh::SecurityLevel::WEAK, 0) {}

void NoneCipher::transform(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                           std::size_t destinationOffset, int32_t length) {
    // Must come before the cast to size_t below, where a length of -1 would become a huge count.
    if (length < 1) return;
    checkTransformRange(source, sourceOffset, destination, destinationOffset, length);
    const uint8_t* from = source.data() + sourceOffset;
    uint8_t* to = destination.data() + destinationOffset;
    // memmove, since the ranges may overlap, as with offsets 0 and 4 and length 8.
    if (from != to) std::memmove(to, from, static_cast<std::size_t>(length));
}

std::unique_ptr<SshCipher> NoneCipher::NoneCipherFactory::create() const { return std::make_unique<NoneCipher>(); }

} // namespace common::ssh::components
