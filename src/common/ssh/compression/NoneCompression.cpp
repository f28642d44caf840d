/*
 * Copies the requested range for both directions through one checked helper, so compress and
 * uncompress accept and refuse the same ranges.
 */
#include "common/ssh/compression/NoneCompression.hpp"

#include "common/util/Errors.hpp"

namespace common::ssh::compression {

namespace {

std::vector<uint8_t> copyRange(std::span<const uint8_t> data, std::size_t offset, std::size_t length) {
    // Testing offset first keeps the subtraction from wrapping; offset + length could overflow.
    // With 5 bytes, offset 5 and length 0 pass and give an empty vector.
    if (offset > data.size() || length > data.size() - offset)
        throw common::util::IllegalArgumentException("Compression input range outside the array");
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return {first, first + static_cast<std::ptrdiff_t>(length)};
}

} // namespace

std::vector<uint8_t> NoneCompression::compress(std::span<const uint8_t> data, std::size_t offset, std::size_t length) {
    return copyRange(data, offset, length);
}

std::vector<uint8_t> NoneCompression::uncompress(std::span<const uint8_t> data, std::size_t offset,
                                                 std::size_t length) {
    return copyRange(data, offset, length);
}

std::unique_ptr<SshCompression> NoneCompression::NoneCompressionFactory::create() const {
    return std::make_unique<NoneCompression>();
}

} // namespace common::ssh::compression
