#pragma once
// A channel's receive cache: what the peer sent, kept until the application
// reads it; only a read counts the bytes against the channel's local window.
//
// A monitor. Its capacity is the channel's maximum window (it grows with a
// window that grows, never shrinks), yet it holds memory only for the bytes
// waiting in it: the storage is a run of blocks of at most 64 KiB, taken as
// bytes arrive and given back as they leave, so a drained cache holds none.
// "Full" is the count of cached bytes against the capacity, whatever storage
// they take. Lock order: the cache before its channel's local window (a read
// consumes window space under it).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvanta::ssh {

class ChannelNG;

class CachingDataWindow {
public:
    static constexpr std::chrono::milliseconds PUT_TIMEOUT{30000};
    static constexpr std::chrono::milliseconds WAIT_STEP{1000};
    // Blocks are taken at these sizes (never more than the room left).
    static constexpr std::size_t SMALLEST_BLOCK = 16 * 1024;
    static constexpr std::size_t LARGEST_BLOCK = 64 * 1024;

    // Open and empty; its channel is bound once the channel is shared (attach).
    explicit CachingDataWindow(std::size_t capacity);
    CachingDataWindow(const CachingDataWindow&) = delete;
    CachingDataWindow& operator=(const CachingDataWindow&) = delete;
    virtual ~CachingDataWindow() = default;

    // The channel whose local window a read consumes.
    void attach(std::weak_ptr<ChannelNG> channel);

    std::mutex& monitor() noexcept { return mutex_; }
    std::size_t capacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }
    // The capacity raised to `capacity` (never lowered), before the channel's
    // window grows to match; storage still follows only what waits.
    void growCapacityLocked(std::size_t capacity) noexcept;

    // Appends the bytes in order, waiting for room in steps of at most
    // 1000 ms. EOFException when closed; IllegalStateException "Timeout trying
    // to put %d bytes into cache with %d remaining" once the whole put has
    // waited PUT_TIMEOUT, its remaining bytes not placed; IllegalStateException
    // too when no storage could be had for them, so that the channel closes.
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
    // Bytes of storage held now, used or not.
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
    // For a cache that moves bytes straight between its storage and a socket;
    // each needs the monitor held.
    //
    // Room after the cached bytes, in one piece of at most `most` bytes (and
    // never beyond the capacity): a new block when the last one has little
    // left. std::bad_alloc when none can be had.
    std::span<uint8_t> spaceLocked(std::size_t most);
    // n bytes were written into that room: they are cached now; with none, a
    // block taken for them goes back. Wakes waiters.
    void filledLocked(std::size_t n);
    // The oldest cached bytes, in one piece; empty only when nothing is cached.
    std::span<const uint8_t> frontLocked() const noexcept;
    // The oldest cached bytes in up to out.size() pieces, in order: the number of pieces.
    std::size_t piecesLocked(std::span<std::span<const uint8_t>> out) const noexcept;
    // The oldest n cached bytes have left: their storage goes back. Wakes waiters.
    void drainedLocked(std::size_t n);
    // Copies out up to target.size() cached bytes, oldest first, and drops them.
    std::size_t takeLocked(std::span<uint8_t> target);
    // Drops every cached byte and the storage, for bytes that nobody can take any more.
    void discardLocked() noexcept;
    std::shared_ptr<ChannelNG> channelLocked() const { return channel_.lock(); }

    // Storage for one block; tests make it fail.
    virtual std::unique_ptr<uint8_t[]> allocateBlock(std::size_t size);

private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t size = 0;
        std::size_t begin = 0; // the first cached byte
        std::size_t end = 0;   // past the last cached byte
    };

    std::size_t append(std::span<const uint8_t> data); // under mutex_: what fits
    void releaseLocked() noexcept;
    void verifyOpenLocked();
    void traceLocked(const char* what, std::size_t n) const;

    std::atomic<std::size_t> capacity_; // written under mutex_, read anywhere
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // The cached bytes, oldest first, lie in blocks_[first_ ...]; the blocks
    // before first_ have gone and wait to be erased in one go.
    std::vector<Block> blocks_;
    std::size_t first_ = 0;
    std::size_t stored_ = 0; // the sizes of the live blocks
    std::atomic<std::size_t> cached_{0};
    bool open_ = true;
    std::weak_ptr<ChannelNG> channel_;
    std::chrono::milliseconds putTimeout_{PUT_TIMEOUT};
};

} // namespace orvanta::ssh
