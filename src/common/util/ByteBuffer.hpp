#pragma once
// A fixed-capacity byte buffer with a position and a limit, the unit the socket
// engine reads into and writes from. Not thread-safe: one owner at a time.
//
// The storage grows with use, up to the capacity: a buffer made with a large
// capacity (a channel's receive cache, say) costs only what has been put into it
// or handed out as a span. Bytes never written read as zero.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace common::util {

class ByteBuffer {
public:
    explicit ByteBuffer(std::size_t capacity) : capacity_(capacity), limit_(capacity) {}

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t position() const noexcept { return position_; }
    std::size_t limit() const noexcept { return limit_; }
    std::size_t remaining() const noexcept { return limit_ - position_; }
    bool hasRemaining() const noexcept { return position_ < limit_; }
    // The bytes that storage holds so far: what was put or spanned, at most the capacity.
    std::size_t storedBytes() const noexcept { return bytes_.size(); }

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

    // Copies bytes in at the position and moves it past them; storage grows by
    // what they need. IllegalArgumentException when they are more than remaining().
    void put(std::span<const uint8_t> bytes);
    // Hands the storage back; position and limit stay, and every byte reads
    // as zero again. For an owner that has drained the buffer.
    void releaseStorage() noexcept;

    // The bytes between position and limit. A span stays valid until storage
    // grows again (put, or a span reaching further than any before).
    std::span<uint8_t> remainingBytes();
    // Every byte up to the capacity.
    std::span<uint8_t> array();
    std::span<const uint8_t> array() const;

private:
    void store(std::size_t size) const; // storage for [0, size); never shrinks

    // Grown on demand, also from const views; the owner is the only user.
    mutable std::vector<uint8_t> bytes_;
    std::size_t capacity_;
    std::size_t position_ = 0;
    std::size_t limit_;
};

} // namespace common::util
