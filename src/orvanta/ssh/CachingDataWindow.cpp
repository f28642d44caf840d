#include "orvanta/ssh/CachingDataWindow.hpp"

#include "common/logger/Log.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SpinWait.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace orvanta::ssh {

using common::logger::Log;
using common::util::EOFException;
using common::util::IllegalStateException;

CachingDataWindow::CachingDataWindow(std::size_t capacity) : capacity_(capacity), buffer_(capacity) {
    buffer_.limit(0);
}

void CachingDataWindow::attach(std::weak_ptr<ChannelNG> channel) {
    std::scoped_lock lock(mutex_);
    channel_ = std::move(channel);
}

std::size_t CachingDataWindow::append(std::span<const uint8_t> data) {
    const std::size_t cached = buffer_.remaining();
    const std::size_t n = std::min(capacity_ - cached, data.size());
    if (n == 0) return 0;
    const std::size_t start = buffer_.position();
    // A reader that never quite empties the cache would walk the bytes up to
    // the capacity and the storage with them: once the front already read is
    // as large as what waits, moving the waiting bytes down costs no more than
    // growing would.
    const bool grows = buffer_.limit() + n > buffer_.storedBytes();
    if (capacity_ - buffer_.limit() >= n && !(grows && start >= cached)) {
        // Room after the cached bytes: append without moving them.
        const std::size_t end = buffer_.limit();
        buffer_.limit(capacity_);
        buffer_.position(end);
        buffer_.put(data.first(n));
        buffer_.flip();
        buffer_.position(start);
    } else {
        buffer_.compact();
        buffer_.put(data.first(n));
        buffer_.flip();
    }
    cached_.store(buffer_.remaining(), std::memory_order_relaxed);
    if (Log::isTraceEnabled())
        Log::trace("Written {} bytes from cached data window position={} remaining={} limit={}", n,
                   buffer_.position(), buffer_.remaining(), buffer_.limit());
    return n;
}

void CachingDataWindow::put(std::span<const uint8_t> data) {
    if (data.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + putTimeout_;
    std::unique_lock lock(mutex_);
    while (true) {
        if (!open_) throw EOFException("");
        data = data.subspan(append(data));
        changed_.notify_all();
        if (data.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            char text[128];
            std::snprintf(text, sizeof text, "Timeout trying to put %zu bytes into cache with %zu remaining",
                          data.size(), buffer_.remaining());
            throw IllegalStateException(text);
        }
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(WAIT_STEP, deadline - now));
    }
}

void CachingDataWindow::verifyOpenLocked() {
    if (isOpenLocked()) return;
    buffer_.releaseStorage();
    throw EOFException("");
}

std::size_t CachingDataWindow::get(std::span<uint8_t> target) {
    std::unique_lock lock(mutex_);
    return getLocked(lock, target);
}

std::size_t CachingDataWindow::getLocked(std::unique_lock<std::mutex>& lock, std::span<uint8_t> target) {
    verifyOpenLocked();
    if (buffer_.remaining() == 0 && open_) {
        const auto dataOrEnd = [&] { return buffer_.remaining() != 0 || !open_; };
        common::util::SpinWait::Scope wait;
        if (!wait.spin(lock, dataOrEnd))
            while (!dataOrEnd()) changed_.wait_for(lock, WAIT_STEP);
    }
    const std::size_t n = std::min(target.size(), buffer_.remaining());
    if (n > 0) {
        // Counted before the bytes leave, so that a refused count takes nothing.
        if (const auto channel = channel_.lock()) channel->consumeWindowSpace(static_cast<int64_t>(n));
        const auto bytes = buffer_.remainingBytes();
        std::memcpy(target.data(), bytes.data(), n);
        buffer_.position(buffer_.position() + n);
        if (buffer_.remaining() == 0) {
            // Drained: start over at the front and hold no memory while idle.
            buffer_.position(0);
            buffer_.limit(0);
            buffer_.releaseStorage();
        }
        cached_.store(buffer_.remaining(), std::memory_order_relaxed);
        if (Log::isTraceEnabled())
            Log::trace("Read {} bytes from cached data window position={} remaining={} limit={}", n,
                       buffer_.position(), buffer_.remaining(), buffer_.limit());
    }
    changed_.notify_all();
    return n;
}

void CachingDataWindow::bufferChangedLocked(bool keepStorage) {
    if (buffer_.remaining() == 0) {
        buffer_.position(0);
        buffer_.limit(0);
        if (!keepStorage) buffer_.releaseStorage();
    }
    cached_.store(buffer_.remaining(), std::memory_order_relaxed);
    changed_.notify_all();
}

bool CachingDataWindow::isOpen() const {
    std::scoped_lock lock(mutex_);
    return isOpenLocked();
}

bool CachingDataWindow::hasRemaining() const {
    std::scoped_lock lock(mutex_);
    return buffer_.remaining() > 0;
}

std::size_t CachingDataWindow::remaining() const {
    std::scoped_lock lock(mutex_);
    return buffer_.remaining();
}

std::size_t CachingDataWindow::storedBytes() const {
    std::scoped_lock lock(mutex_);
    return buffer_.storedBytes();
}

void CachingDataWindow::close() {
    std::scoped_lock lock(mutex_);
    closeLocked();
}

void CachingDataWindow::closeLocked() noexcept {
    if (!open_) return;
    open_ = false;
    if (buffer_.remaining() == 0) buffer_.releaseStorage();
}

void CachingDataWindow::waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
    changed_.wait_for(lock, timeout);
}

} // namespace orvanta::ssh
