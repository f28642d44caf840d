#pragma once
// A byte output stream over an open file: each write goes to the file at its
// current position, which then moves past it. Owns the descriptor.
#include "common/util/UniqueFd.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace common::util {

// Not thread-safe: its owner serialises the calls.
class RandomAccessOutputStream {
public:
    explicit RandomAccessOutputStream(int fd) noexcept : fd_(fd) {}
    RandomAccessOutputStream(const RandomAccessOutputStream&) = delete;
    RandomAccessOutputStream& operator=(const RandomAccessOutputStream&) = delete;
    ~RandomAccessOutputStream() = default; // closes; errors ignored

    // The whole range or an IOException (the file may then hold a part of it).
    void write(std::span<const uint8_t> bytes);
    void write(std::string_view bytes);
    // Closes the file; IOException when the close reports an error. A closed
    // stream stays closed, and closing it again does nothing.
    void close();

    bool isOpen() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
};

} // namespace common::util
