#pragma once
// A channel's receive cache: what the peer sent, kept until the application
// reads it; only a read counts the bytes against the channel's local window.
//
// A monitor. Its capacity is the channel's maximum window, yet it holds
// memory only for the bytes waiting in it: the storage grows as bytes arrive
// and is handed back whenever the cache drains. Lock order: the cache before
// its channel's local window (a read consumes window space under it).
#include "common/util/ByteBuffer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace orvanta::ssh {

class ChannelNG;

class CachingDataWindow {
public:
    static constexpr std::chrono::milliseconds PUT_TIMEOUT{30000};
    static constexpr std::chrono::milliseconds WAIT_STEP{1000};

    // Open and empty; its channel is bound once the channel is shared (attach).
    explicit CachingDataWindow(std::size_t capacity);
    CachingDataWindow(const CachingDataWindow&) = delete;
    CachingDataWindow& operator=(const CachingDataWindow&) = delete;
    virtual ~CachingDataWindow() = default;

    // The channel whose local window a read consumes.
    void attach(std::weak_ptr<ChannelNG> channel);

    std::mutex& monitor() noexcept { return mutex_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Appends the bytes in order, waiting for room in steps of at most
    // 1000 ms. EOFException when closed; IllegalStateException "Timeout trying
    // to put %d bytes into cache with %d remaining" once the whole put has
    // waited PUT_TIMEOUT, its remaining bytes not placed.
    void put(std::span<const uint8_t> data);
    // Up to target.size() cached bytes, waiting while the cache is empty and
    // open. EOFException once closed and drained. The window is consumed
    // before a byte leaves: a failed consume takes nothing.
    std::size_t get(std::span<uint8_t> target);
    // The same with the monitor held by the caller's lock.
    std::size_t getLocked(std::unique_lock<std::mutex>& lock, std::span<uint8_t> target);

    // Open, or bytes still cached.
    bool isOpen() const;
    bool isOpenLocked() const noexcept { return open_ || cached_.load() > 0; }
    bool hasRemaining() const;
    std::size_t remaining() const;
    // A momentary count read without the monitor, for window decisions made
    // under the local window's monitor.
    std::size_t cachedSnapshot() const noexcept { return cached_.load(std::memory_order_relaxed); }
    // Bytes of storage held now (memory accounting).
    std::size_t storedBytes() const;

    // Not open any more; cached bytes stay readable. Wakes nobody.
    void close();
    void closeLocked() noexcept;
    // Waits on the monitor for at most the time; the lock must hold it.
    void waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
    void notifyOne() { changed_.notify_one(); }
    void notifyAll() { changed_.notify_all(); }

    // Tests shorten the put time-out.
    void setPutTimeout(std::chrono::milliseconds timeout) noexcept { putTimeout_ = timeout; }

protected:
    // For a cache that moves bytes straight between its buffer and a socket;
    // each needs the monitor held. The buffer is in read mode.
    common::util::ByteBuffer& bufferLocked() noexcept { return buffer_; }
    // After the buffer changed: the count follows it, a drained buffer starts
    // over at the front (giving its storage back unless kept), and waiters are woken.
    void bufferChangedLocked(bool keepStorage);
    std::shared_ptr<ChannelNG> channelLocked() const { return channel_.lock(); }

private:
    std::size_t append(std::span<const uint8_t> data); // under mutex_: what fits
    void verifyOpenLocked();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Read mode: the cached bytes lie from position to limit.
    common::util::ByteBuffer buffer_;
    std::atomic<std::size_t> cached_{0};
    bool open_ = true;
    std::weak_ptr<ChannelNG> channel_;
    std::chrono::milliseconds putTimeout_{PUT_TIMEOUT};
};

} // namespace orvanta::ssh
