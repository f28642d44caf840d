/*
 * Compares, joins and slices byte ranges without keeping state; joined and sliced results are new
 * vectors that do not refer to their inputs.
 */
#include "common/util/Arrays.hpp"

#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

namespace common::util {

bool Arrays::areEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    // Two empty ranges are equal without handing CRYPTO_memcmp pointers that may be null.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<uint8_t> Arrays::cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    std::vector<uint8_t> out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::vector<uint8_t> Arrays::copy(std::span<const uint8_t> bytes, std::size_t offset, std::size_t length) {
    // The second test relies on the first: size - offset cannot wrap once offset <= size. For 5
    // bytes, offset 3 allows a length up to 2.
    if (offset > bytes.size() || length > bytes.size() - offset)
        throw std::out_of_range("Range [" + std::to_string(offset) + ", " + std::to_string(offset) + " + " +
                                std::to_string(length) + ") out of bounds for length " + std::to_string(bytes.size()));
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return {first, first + static_cast<std::ptrdiff_t>(length)};
}

} // namespace common::util
