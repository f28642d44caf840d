#include "common/util/ByteBuffer.hpp"

#include "common/util/Errors.hpp"

#include <cstring>
#include <string>

namespace common::util {

void ByteBuffer::position(std::size_t newPosition) {
    if (newPosition > limit_)
        throw IllegalArgumentException("Position " + std::to_string(newPosition) + " beyond limit " +
                                       std::to_string(limit_));
    position_ = newPosition;
}

void ByteBuffer::limit(std::size_t newLimit) {
    if (newLimit > bytes_.size())
        throw IllegalArgumentException("Limit " + std::to_string(newLimit) + " beyond capacity " +
                                       std::to_string(bytes_.size()));
    limit_ = newLimit;
    if (position_ > limit_) position_ = limit_;
}

void ByteBuffer::clear() noexcept {
    position_ = 0;
    limit_ = bytes_.size();
}

void ByteBuffer::flip() noexcept {
    limit_ = position_;
    position_ = 0;
}

void ByteBuffer::compact() noexcept {
    const std::size_t n = remaining();
    if (n > 0 && position_ > 0) std::memmove(bytes_.data(), bytes_.data() + position_, n);
    position_ = n;
    limit_ = bytes_.size();
}

} // namespace common::util
