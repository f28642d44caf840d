#pragma once
// The socket engine's pool of equal-sized buffers, so that reads and writes reuse
// buffers instead of making one each. Shared by selector and worker threads.
#include "common/util/ByteBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace common::util {

class ByteBufferPool {
public:
    explicit ByteBufferPool(std::size_t capacity) : capacity_(capacity) {}

    // The buffer returned most recently, cleared (not zeroed); a new zero-filled one
    // when none is free.
    std::unique_ptr<ByteBuffer> get();
    // Keeps a buffer of the pool's capacity, cleared; drops a null one or one of
    // another capacity. The free list has no bound.
    void add(std::unique_ptr<ByteBuffer> buffer);

    std::size_t getCapacity() const noexcept { return capacity_; }
    std::size_t getFreeBuffers() const;
    // For the engine's statistics: buffers made by the pool and their bytes.
    int32_t getCreatedBuffers() const;
    uint64_t getAllocatedBytes() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<ByteBuffer>> free_; // last in, first out
    const std::size_t capacity_;
    int32_t created_ = 0;
};

} // namespace common::util
