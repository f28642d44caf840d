/*
 * Supplies what packet ciphers share: storage of their fixed properties, the buffer range check
 * made ahead of a transform, and default packet length operations that refuse. The defaults match
 * the base's ENCRYPTED_WITH_PACKET framing, so a cipher that handles the length separately has to
 * override both of them.
 */
#include "common/ssh/components/AbstractSshCipher.hpp"

#include <utility>

#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

namespace common::ssh::components {

namespace {

// Compared by subtraction after the offset check, so no sum can wrap.
bool tooSmall(std::size_t size, std::size_t offset, int32_t length) {
    // With size 16, offset 12 and length 8, only 4 bytes follow the offset, so the result is true.
    // The length must not be negative, since the cast would turn it into a huge value.
    return offset > size || size - offset < static_cast<std::size_t>(length);
}

[[noreturn]] void lengthNotSeparate(const std::string& algorithm) {
    throw common::ssh::SshException(algorithm + " does not encrypt the packet length separately",
                                    common::ssh::SshException::INTERNAL_ERROR);
}

std::string tooSmallMessage(const char* which, std::size_t size, int32_t length) {
    return std::string(which) + " buffer of " + std::to_string(size) +
           " bytes is too small for requested transform length " + std::to_string(length);
}

} // namespace

AbstractSshCipher::AbstractSshCipher(std::string algorithm, common::ssh::SecurityLevel securityLevel,
                                     int32_t priority)
    : algorithm_(std::move(algorithm)), securityLevel_(securityLevel), priority_(priority) {}

void AbstractSshCipher::checkTransformRange(std::span<const uint8_t> source, std::size_t sourceOffset,
                                            std::span<const uint8_t> destination,
                                            std::size_t destinationOffset, int32_t length) {
    // Zero and negative lengths pass without a check, which also keeps negative values away from
    // the cast in tooSmall.
    if (length < 1) return;
    // The input is checked first, so when both buffers are short the error names the input.
    if (tooSmall(source.size(), sourceOffset, length))
        throw common::util::IllegalStateException(tooSmallMessage("Input", source.size(), length));
    if (tooSmall(destination.size(), destinationOffset, length))
        throw common::util::IllegalStateException(tooSmallMessage("Output", destination.size(), length));
}

int32_t AbstractSshCipher::readPacketLength(std::span<const uint8_t>, const common::util::UnsignedInteger64&) {
    lengthNotSeparate(algorithm_);
}

std::array<uint8_t, 4> AbstractSshCipher::writePacketLength(int32_t, const common::util::UnsignedInteger64&) {
    lengthNotSeparate(algorithm_);
}

} // namespace common::ssh::components
