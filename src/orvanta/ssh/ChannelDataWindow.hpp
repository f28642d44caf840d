#pragma once
// One direction's flow-control window of a channel: what the peer may still
// send us (the local window) or what we may still send it (the remote one).
//
// A monitor. The operations named ...Locked expect the caller to hold
// monitor(): the channel keeps it across a count, its decision and the
// adjustment it posts. Lock order: a receive cache before its local window; a
// channel before its remote window; a window before the transport's queue.
#include "common/util/UnsignedInteger32.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvanta::ssh {

class ChannelDataWindow {
public:
    using UnsignedInteger32 = common::util::UnsignedInteger32;

    ChannelDataWindow(UnsignedInteger32 initialWindowSpace, UnsignedInteger32 maximumWindowSpace,
                      UnsignedInteger32 minimumWindowSpace, int32_t maximumPacketSize);
    ChannelDataWindow(const ChannelDataWindow&) = delete;
    ChannelDataWindow& operator=(const ChannelDataWindow&) = delete;

    std::mutex& monitor() noexcept { return mutex_; }

    UnsignedInteger32 getWindowSpace() const;
    UnsignedInteger32 getWindowSpaceLocked() const noexcept { return windowSpace_; }
    // A momentary value read without the monitor, for log lines written under it.
    int64_t getWindowSpaceSnapshot() const noexcept { return snapshot_.load(std::memory_order_relaxed); }
    UnsignedInteger32 getMaximumWindowSpace() const {
        return UnsignedInteger32(maximumWindowSpace_.load(std::memory_order_relaxed));
    }
    const UnsignedInteger32& getMinimumWindowSpace() const noexcept { return minimumWindowSpace_; }
    int32_t getMaximumPacketSize() const noexcept { return maximumPacketSize_; }

    // windowSpace += count; NumberFormatException past 4294967295, the window
    // unchanged. Wakes every waiter.
    void adjust(const UnsignedInteger32& count);
    void adjustLocked(const UnsignedInteger32& count);
    // windowSpace -= count; NumberFormatException below 0, the window unchanged.
    void consumeLocked(int64_t count);
    // The maximum raised to `maximum` (never lowered): the next adjustment tops
    // the window up to it. The receive cache must hold as much first.
    void raiseMaximumLocked(const UnsignedInteger32& maximum);
    // Strictly below the minimum.
    bool isAdjustRequiredLocked() const noexcept { return windowSpace_ < minimumWindowSpace_; }
    // What brings the window back to its maximum.
    UnsignedInteger32 getAdjustCountLocked() const;
    // Wakes every waiter; nothing else changes.
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int64_t> maximumWindowSpace_; // written under mutex_, read anywhere
    const UnsignedInteger32 minimumWindowSpace_;
    UnsignedInteger32 windowSpace_; // under mutex_
    std::atomic<int64_t> snapshot_;  // follows windowSpace_
    const int32_t maximumPacketSize_;
};

} // namespace orvanta::ssh
