/*
 * Keeps a window [position_, limit_) over a vector that may be shorter than the nominal capacity.
 * A typical round fills with put(), calls flip() to turn what was filled into the window, drains
 * it, then calls compact() or clear() to fill again. The methods keep position_ <= limit_ <=
 * capacity_, which remaining() relies on for its subtraction.
 */
#include "common/util/ByteBuffer.hpp"

#include "common/util/Errors.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace common::util {

void ByteBuffer::store(std::size_t size) const {
    if (size <= bytes_.size()) return;
    // Doubling keeps appends cheap; the capacity caps it, so a full buffer
    // holds exactly its capacity and never more.
    if (size > bytes_.capacity()) bytes_.reserve(std::min(capacity_, std::max(size, 2 * bytes_.capacity())));
    bytes_.resize(size); // zero-filled
}

void ByteBuffer::position(std::size_t newPosition) {
    if (newPosition > limit_)
        throw IllegalArgumentException("Position " + std::to_string(newPosition) + " beyond limit " +
                                       std::to_string(limit_));
    position_ = newPosition;
}

void ByteBuffer::limit(std::size_t newLimit) {
    if (newLimit > capacity_)
        throw IllegalArgumentException("Limit " + std::to_string(newLimit) + " beyond capacity " +
                                       std::to_string(capacity_));
    limit_ = newLimit;
    // Keeps position_ <= limit_; raising the limit leaves the position alone.
    if (position_ > limit_) position_ = limit_;
}

void ByteBuffer::clear() noexcept {
    position_ = 0;
    limit_ = capacity_;
}

void ByteBuffer::flip() noexcept {
    // The limit must take the old position before that is zeroed. A second flip() without moving
    // the position leaves an empty window.
    limit_ = position_;
    position_ = 0;
}

void ByteBuffer::compact() noexcept {
    const std::size_t n = remaining();
    if (n > 0 && position_ > 0) {
        // Only stored bytes move; the rest of the n read as zero, and stay so.
        const std::size_t stored = std::min(limit_, bytes_.size());
        // With position 4, limit 10 and 8 bytes stored, n is 6 but only 4 bytes move; bytes 4 and
        // 5 are then zeroed, since they would otherwise show old contents.
        const std::size_t moved = stored > position_ ? stored - position_ : 0;
        if (moved > 0) std::memmove(bytes_.data(), bytes_.data() + position_, moved);
        const std::size_t zeroEnd = std::min(n, bytes_.size());
        if (zeroEnd > moved) std::memset(bytes_.data() + moved, 0, zeroEnd - moved);
    }
    position_ = n;
    limit_ = capacity_;
}

void ByteBuffer::put(std::span<const uint8_t> bytes) {
    if (bytes.size() > remaining())
        throw IllegalArgumentException("Cannot put " + std::to_string(bytes.size()) + " bytes, only " +
                                       std::to_string(remaining()) + " remain");
    if (bytes.empty()) return;
    const std::size_t end = position_ + bytes.size();
    if (end > bytes_.size() && position_ <= bytes_.size()) {
        // Appending past the stored end: the new bytes are stored as they
        // come, not zero-filled first and then overwritten.
        if (end > bytes_.capacity()) bytes_.reserve(std::min(capacity_, std::max(end, 2 * bytes_.capacity())));
        // With 6 bytes stored and position 4, putting 5 bytes overwrites 2 and appends 3.
        const std::size_t overlap = bytes_.size() - position_;
        if (overlap > 0) std::memcpy(bytes_.data() + position_, bytes.data(), overlap);
        bytes_.insert(bytes_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(overlap), bytes.end());
    } else {
        // Reached when the bytes fit inside the storage, where this does nothing, or when the
        // position lies past its end, where it zero-fills the gap.
        store(end);
        std::memcpy(bytes_.data() + position_, bytes.data(), bytes.size());
    }
    position_ = end;
}

// Swapping with an empty vector gives up the allocation; clear() on the vector would keep its
// capacity.
void ByteBuffer::releaseStorage() noexcept { std::vector<uint8_t>().swap(bytes_); }

std::span<uint8_t> ByteBuffer::remainingBytes() {
    // The storage must reach the limit before the span is cut, even if nothing was put yet.
    // Writing through the span does not move the position.
    store(limit_);
    return std::span(bytes_).subspan(position_, remaining());
}

std::span<uint8_t> ByteBuffer::array() {
    store(capacity_);
    return bytes_;
}

std::span<const uint8_t> ByteBuffer::array() const {
    store(capacity_);
    return bytes_;
}

} // namespace common::util
