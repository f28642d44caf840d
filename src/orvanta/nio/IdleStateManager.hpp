#pragma once
// Remembers when each listener last showed activity and, when its selector
// thread services it, tells every listener that has been quiet long enough.
#include "orvanta/nio/MonotonicClock.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace orvanta::nio {

class IdleStateListener;

// Thread-safe. Listeners are held weakly: one that is gone is forgotten. The
// manager's lock is not held while a listener's idle runs, so idle may call
// registerListener, reset and remove (the last is ignored during a pass), and
// other threads are never held up by a listener.
class IdleStateManager {
public:
    // Threshold: idlePeriod x idleEvents whole seconds without activity.
    IdleStateManager(int32_t idlePeriod, int32_t idleEvents, ClockFunction clock = monotonicMillis);

    // Records the listener with the current time, replacing an earlier entry.
    void registerListener(const std::shared_ptr<IdleStateListener>& listener);
    // Sets a registered listener's time to now; nothing for an unknown one.
    void reset(const IdleStateListener* listener);
    // Forgets the listener, except during a service pass.
    void remove(const IdleStateListener* listener);
    // Whole seconds since the last pass at least the idle period; true before the first.
    bool isReady() const;
    // One pass on the selector thread. A listener's error leaves the method
    // after the pass has been marked finished; the rest wait for the next.
    void service();

    bool isRegistered(const IdleStateListener* listener) const;
    std::size_t size() const;

private:
    struct Entry {
        std::weak_ptr<IdleStateListener> listener;
        int64_t lastActivity;
    };

    const int32_t idlePeriod_;
    const int32_t idleEvents_;
    const ClockFunction clock_;
    mutable std::mutex mutex_;
    std::map<const IdleStateListener*, Entry> lastActivity_;
    bool serviced_ = false;    // a pass has run
    int64_t lastService_ = 0;
    bool servicing_ = false;
};

} // namespace orvanta::nio
