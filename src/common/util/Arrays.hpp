#pragma once
// Byte-array helpers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace common::util {

class Arrays {
public:
    // Same length and bytes. Arrays of one length are compared in time that does not
    // depend on where they differ: it also checks MAC and AEAD tags.
    static bool areEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;
    static std::vector<uint8_t> cat(std::span<const uint8_t> a, std::span<const uint8_t> b);
    // length bytes from offset; std::out_of_range when that is not inside the array.
    static std::vector<uint8_t> copy(std::span<const uint8_t> bytes, std::size_t offset, std::size_t length);
};

} // namespace common::util
