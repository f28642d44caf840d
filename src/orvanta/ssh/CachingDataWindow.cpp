#include "orvanta/ssh/CachingDataWindow.hpp"

#include "common/logger/Log.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SpinWait.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace orvanta::ssh {

using common::logger::Log;
using common::util::EOFException;
using common::util::IllegalStateException;

CachingDataWindow::CachingDataWindow(std::size_t capacity) : capacity_(capacity) {}

void CachingDataWindow::growCapacityLocked(std::size_t capacity) noexcept {
    if (capacity > capacity_.load(std::memory_order_relaxed)) capacity_.store(capacity, std::memory_order_relaxed);
}

void CachingDataWindow::attach(std::weak_ptr<ChannelNG> channel) {
    std::scoped_lock lock(mutex_);
    channel_ = std::move(channel);
}

std::unique_ptr<uint8_t[]> CachingDataWindow::allocateBlock(std::size_t size) {
    return std::make_unique_for_overwrite<uint8_t[]>(size);
}

void CachingDataWindow::traceLocked(const char* what, std::size_t n) const {
    if (!Log::isTraceEnabled()) return;
    const std::size_t cached = cached_.load(std::memory_order_relaxed);
    const std::size_t position = cached > 0 ? blocks_[first_].begin : 0;
    Log::trace("{} {} bytes from cached data window position={} remaining={} limit={}", what, n, position, cached,
               position + cached);
}

std::size_t CachingDataWindow::append(std::span<const uint8_t> data) {
    std::size_t cached = cached_.load(std::memory_order_relaxed);
    const std::size_t capacity = capacity_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(capacity - cached, data.size());
    std::size_t placed = 0;
    while (placed < n) {
        Block* tail = blocks_.size() > first_ ? &blocks_.back() : nullptr;
        if (!tail || tail->end == tail->size) {
            // Sized for what is still to come, so that a burst takes few blocks
            // and a small message a small one.
            const std::size_t size =
                std::min(std::clamp(n - placed, SMALLEST_BLOCK, LARGEST_BLOCK), capacity - cached);
            blocks_.push_back(Block{allocateBlock(size), size, 0, 0});
            stored_ += size;
            tail = &blocks_.back();
        }
        const std::size_t k = std::min(tail->size - tail->end, n - placed);
        std::memcpy(tail->bytes.get() + tail->end, data.data() + placed, k);
        tail->end += k;
        placed += k;
        cached += k;
        cached_.store(cached, std::memory_order_relaxed);
    }
    if (n > 0) traceLocked("Written", n);
    return n;
}

void CachingDataWindow::put(std::span<const uint8_t> data) {
    if (data.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + putTimeout_;
    std::unique_lock lock(mutex_);
    while (true) {
        if (!open_) throw EOFException("");
        const std::size_t before = cached_.load();
        std::size_t placed = 0;
        try {
            placed = append(data);
        } catch (const std::bad_alloc&) {
            // What was placed stays readable; the rest cannot be, and the
            // channel ends with it, not the process.
            changed_.notify_all();
            char text[128];
            std::snprintf(text, sizeof text, "Out of memory trying to put %zu bytes into cache with %zu remaining",
                          data.size() - (cached_.load() - before), cached_.load());
            throw IllegalStateException(text);
        }
        data = data.subspan(placed);
        changed_.notify_all();
        if (data.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            char text[128];
            std::snprintf(text, sizeof text, "Timeout trying to put %zu bytes into cache with %zu remaining",
                          data.size(), cached_.load());
            throw IllegalStateException(text);
        }
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(WAIT_STEP, deadline - now));
    }
}

void CachingDataWindow::verifyOpenLocked() {
    if (isOpenLocked()) return;
    releaseLocked();
    throw EOFException("");
}

std::size_t CachingDataWindow::get(std::span<uint8_t> target) {
    std::unique_lock lock(mutex_);
    return getLocked(lock, target);
}

std::size_t CachingDataWindow::getLocked(std::unique_lock<std::mutex>& lock, std::span<uint8_t> target) {
    verifyOpenLocked();
    if (cached_.load() == 0 && open_) {
        const auto dataOrEnd = [&] { return cached_.load() != 0 || !open_; };
        common::util::SpinWait::Scope wait;
        if (!wait.spin(lock, dataOrEnd))
            while (!dataOrEnd()) changed_.wait_for(lock, WAIT_STEP);
    }
    const std::size_t n = std::min(target.size(), cached_.load());
    if (n > 0) {
        // Counted before the bytes leave, so that a refused count takes nothing.
        if (const auto channel = channel_.lock()) channel->consumeWindowSpace(static_cast<int64_t>(n));
        takeLocked(target.first(n));
        traceLocked("Read", n);
    }
    changed_.notify_all();
    return n;
}

std::span<uint8_t> CachingDataWindow::spaceLocked(std::size_t most) {
    const std::size_t room = capacity_.load(std::memory_order_relaxed) - cached_.load(std::memory_order_relaxed);
    most = std::min(most, room);
    if (most == 0) return {};
    if (blocks_.size() > first_) {
        Block& tail = blocks_.back();
        const std::size_t free = tail.size - tail.end;
        // A little room is passed over, for reads of a useful size, only in
        // a block that it leaves three quarters used: else blocks that hold a
        // few bytes each (a small put's, or one made while the cache was
        // nearly full) would pile up storage far beyond what waits.
        if (free > 0 && (free >= std::min(SMALLEST_BLOCK, most) || 3 * free >= tail.end))
            return {tail.bytes.get() + tail.end, std::min(free, most)};
    }
    const std::size_t size = std::min({std::max(most, SMALLEST_BLOCK), LARGEST_BLOCK, room});
    blocks_.push_back(Block{allocateBlock(size), size, 0, 0});
    stored_ += size;
    return {blocks_.back().bytes.get(), std::min(size, most)};
}

void CachingDataWindow::filledLocked(std::size_t n) {
    if (n > 0) {
        blocks_.back().end += n;
        cached_.store(cached_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else if (cached_.load(std::memory_order_relaxed) == 0) {
        releaseLocked(); // a block taken for a read that brought nothing
    } else if (blocks_.size() > first_ && blocks_.back().begin == blocks_.back().end) {
        // The same behind cached bytes: left in the chain, an empty block
        // would hold storage for nothing and sit between them and the next read's.
        stored_ -= blocks_.back().size;
        blocks_.pop_back();
    }
    changed_.notify_all();
}

std::span<const uint8_t> CachingDataWindow::frontLocked() const noexcept {
    if (cached_.load(std::memory_order_relaxed) == 0) return {};
    // The head holds the oldest byte (drainedLocked keeps it so); an empty
    // block is passed over all the same, as the cached bytes must stay reachable.
    for (std::size_t i = first_; i < blocks_.size(); ++i) {
        const Block& block = blocks_[i];
        if (block.end > block.begin) return {block.bytes.get() + block.begin, block.end - block.begin};
    }
    return {};
}

std::size_t CachingDataWindow::piecesLocked(std::span<std::span<const uint8_t>> out) const noexcept {
    std::size_t count = 0;
    if (cached_.load(std::memory_order_relaxed) == 0) return 0;
    for (std::size_t i = first_; i < blocks_.size() && count < out.size(); ++i) {
        const Block& block = blocks_[i];
        if (block.end > block.begin) out[count++] = {block.bytes.get() + block.begin, block.end - block.begin};
    }
    return count;
}

void CachingDataWindow::drainedLocked(std::size_t n) {
    std::size_t cached = cached_.load(std::memory_order_relaxed);
    n = std::min(n, cached);
    while (n > 0) {
        Block& head = blocks_[first_];
        const std::size_t k = std::min(n, head.end - head.begin);
        head.begin += k;
        n -= k;
        cached -= k;
        if (cached == 0) break;
        // Every block with nothing left goes, so that the head holds the
        // oldest cached byte; bytes are cached, so a block after them does.
        while (blocks_[first_].begin == blocks_[first_].end) {
            stored_ -= blocks_[first_].size;
            blocks_[first_].bytes.reset();
            ++first_;
        }
    }
    cached_.store(cached, std::memory_order_relaxed);
    if (cached == 0) {
        releaseLocked(); // a drained cache holds nothing
    } else if (first_ >= 8 && 2 * first_ >= blocks_.size()) {
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(first_));
        first_ = 0;
    }
    changed_.notify_all();
}

std::size_t CachingDataWindow::takeLocked(std::span<uint8_t> target) {
    std::size_t taken = 0;
    while (taken < target.size()) {
        const auto front = frontLocked();
        if (front.empty()) break;
        const std::size_t k = std::min(front.size(), target.size() - taken);
        std::memcpy(target.data() + taken, front.data(), k);
        taken += k;
        drainedLocked(k);
    }
    return taken;
}

void CachingDataWindow::discardLocked() noexcept {
    cached_.store(0);
    releaseLocked();
    changed_.notify_all();
}

void CachingDataWindow::releaseLocked() noexcept {
    std::vector<Block>().swap(blocks_);
    first_ = 0;
    stored_ = 0;
}

bool CachingDataWindow::isOpen() const {
    std::scoped_lock lock(mutex_);
    return isOpenLocked();
}

bool CachingDataWindow::hasRemaining() const {
    std::scoped_lock lock(mutex_);
    return cached_.load() > 0;
}

std::size_t CachingDataWindow::remaining() const {
    std::scoped_lock lock(mutex_);
    return cached_.load();
}

std::size_t CachingDataWindow::storedBytes() const {
    std::scoped_lock lock(mutex_);
    return stored_;
}

void CachingDataWindow::close() {
    std::scoped_lock lock(mutex_);
    closeLocked();
}

void CachingDataWindow::closeLocked() noexcept {
    if (!open_) return;
    open_ = false;
    if (cached_.load() == 0) releaseLocked();
}

void CachingDataWindow::waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
    changed_.wait_for(lock, timeout);
}

} // namespace orvanta::ssh
