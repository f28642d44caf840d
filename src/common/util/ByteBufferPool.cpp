/*
 * Lends out buffers of one capacity and takes them back, with the mutex guarding the free list and
 * the creation count. A reused buffer keeps its storage and old bytes, so a borrower must fill it
 * and flip() before reading.
 */
#include "common/util/ByteBufferPool.hpp"

namespace common::util {

std::unique_ptr<ByteBuffer> ByteBufferPool::get() {
    {
        std::scoped_lock lock(mutex_);
        if (!free_.empty()) {
            auto buffer = std::move(free_.back());
            free_.pop_back();
            buffer->clear();
            return buffer;
        }
        ++created_;
    }
    return std::make_unique<ByteBuffer>(capacity_); // allocated outside the lock
}

void ByteBufferPool::add(std::unique_ptr<ByteBuffer> buffer) {
    if (!buffer || buffer->capacity() != capacity_) return;
    buffer->clear();
    std::scoped_lock lock(mutex_);
    free_.push_back(std::move(buffer));
}

std::size_t ByteBufferPool::getFreeBuffers() const {
    std::scoped_lock lock(mutex_);
    return free_.size();
}

int32_t ByteBufferPool::getCreatedBuffers() const {
    std::scoped_lock lock(mutex_);
    return created_;
}

uint64_t ByteBufferPool::getAllocatedBytes() const {
    std::scoped_lock lock(mutex_);
    // Counts nominal capacity, not storage in use: 3 buffers of 1024 give 3072 however little they
    // hold.
    return static_cast<uint64_t>(created_) * capacity_;
}

} // namespace common::util
