#pragma once
// What the channel send tests write, and how they read a failed send.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace send_test {

// Bytes that differ from one offset to the next, with no short period.
inline std::vector<uint8_t> pattern(std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// What the work failed with, or empty.
template <class F>
std::string failureOf(F&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace send_test
