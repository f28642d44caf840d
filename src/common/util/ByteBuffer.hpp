#pragma once
// A fixed-capacity byte buffer with a position and a limit, the unit the socket
// engine reads into and writes from. Not thread-safe: one owner at a time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace common::util {

class ByteBuffer {
public:
    explicit ByteBuffer(std::size_t capacity) : bytes_(capacity), limit_(capacity) {}

    std::size_t capacity() const noexcept { return bytes_.size(); }
    std::size_t position() const noexcept { return position_; }
    std::size_t limit() const noexcept { return limit_; }
    std::size_t remaining() const noexcept { return limit_ - position_; }
    bool hasRemaining() const noexcept { return position_ < limit_; }

    // IllegalArgumentException beyond the limit (a position) or the capacity (a limit);
    // a limit below the position moves the position back to it.
    void position(std::size_t newPosition);
    void limit(std::size_t newLimit);

    // Position 0, limit at capacity; the bytes stay as they are.
    void clear() noexcept;
    // Ready to drain what was filled: limit at the position, position 0.
    void flip() noexcept;
    // The bytes between position and limit moved to the start, ready to append to.
    void compact() noexcept;

    // The bytes between position and limit.
    std::span<uint8_t> remainingBytes() noexcept { return std::span(bytes_).subspan(position_, remaining()); }
    std::span<uint8_t> array() noexcept { return bytes_; }
    std::span<const uint8_t> array() const noexcept { return bytes_; }

private:
    std::vector<uint8_t> bytes_; // zero-filled when made
    std::size_t position_ = 0;
    std::size_t limit_;
};

} // namespace common::util
