/*
 * Keeps the count of bytes one side of a channel may still send, guarded by one mutex. A change
 * goes to the window first and then to an atomic snapshot, so log lines can read a recent value
 * without the mutex. The Locked operations count on a caller that already holds it, while adjust
 * takes it itself and then wakes the waiters.
 */
#include "orvanta/ssh/ChannelDataWindow.hpp"

namespace orvanta::ssh {

ChannelDataWindow::ChannelDataWindow(UnsignedInteger32 initialWindowSpace, UnsignedInteger32 maximumWindowSpace,
                                     UnsignedInteger32 minimumWindowSpace, int32_t maximumPacketSize)
    : maximumWindowSpace_(maximumWindowSpace.longValue()),
      minimumWindowSpace_(minimumWindowSpace),
      windowSpace_(initialWindowSpace),
      snapshot_(initialWindowSpace.longValue()),
      maximumPacketSize_(maximumPacketSize) {}

ChannelDataWindow::UnsignedInteger32 ChannelDataWindow::getWindowSpace() const {
    std::scoped_lock lock(mutex_);
    return windowSpace_;
}

void ChannelDataWindow::adjust(const UnsignedInteger32& count) {
    {
        std::scoped_lock lock(mutex_);
        adjustLocked(count);
    }
    // Sent once the mutex is free again, so a woken waiter does not block on it straight away.
    changed_.notify_all();
}

void ChannelDataWindow::adjustLocked(const UnsignedInteger32& count) {
    // If this throws, the store below is not reached, so window and snapshot still agree.
    windowSpace_ = UnsignedInteger32::add(windowSpace_, count);
    snapshot_.store(windowSpace_.longValue(), std::memory_order_relaxed);
}

void ChannelDataWindow::consumeLocked(int64_t count) {
    windowSpace_ = UnsignedInteger32::deduct(windowSpace_, count);
    snapshot_.store(windowSpace_.longValue(), std::memory_order_relaxed);
}

void ChannelDataWindow::raiseMaximumLocked(const UnsignedInteger32& maximum) {
    if (maximum.longValue() > maximumWindowSpace_.load(std::memory_order_relaxed))
        maximumWindowSpace_.store(maximum.longValue(), std::memory_order_relaxed);
}

ChannelDataWindow::UnsignedInteger32 ChannelDataWindow::getAdjustCountLocked() const {
    const UnsignedInteger32 maximum(maximumWindowSpace_.load(std::memory_order_relaxed));
    // A window the peer was given above its maximum needs nothing.
    if (windowSpace_ >= maximum) return UnsignedInteger32(0);
    // With a maximum of 1000 and a window of 300 the count is 700.
    return UnsignedInteger32::deduct(maximum, windowSpace_);
}

void ChannelDataWindow::close() { changed_.notify_all(); }

} // namespace orvanta::ssh
