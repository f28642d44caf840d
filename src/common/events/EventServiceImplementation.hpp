#pragma once
// The process-wide event service: hands each event to its connection and to
// the global listeners, on the firing thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace common::events {

class Event;
class EventListener;

// Thread-safe; events are fired on many threads at once. No lock is held while
// a listener runs, so a listener may fire events itself.
class EventServiceImplementation {
public:
    // The one service of the process; made on first use, never destroyed.
    static EventServiceImplementation& getInstance();

    EventServiceImplementation() = default; // tests make their own
    EventServiceImplementation(const EventServiceImplementation&) = delete;
    EventServiceImplementation& operator=(const EventServiceImplementation&) = delete;

    // To the connection in the "CONNECTION" attribute, then to each global
    // listener in the order added. A listener that throws stops no other.
    void fireEvent(const Event& event);

    // The EventCodes constant's name, or the code in lower-case hex digits
    // without prefix when no constant has that value.
    std::string getEventName(uint32_t code);

    void addListener(std::shared_ptr<EventListener> listener);
    // False when the listener was not registered.
    bool removeListener(const std::shared_ptr<EventListener>& listener);

private:
    using Listeners = std::vector<std::shared_ptr<EventListener>>;

    std::shared_ptr<const Listeners> listenerSnapshot() const;

    // Copy on write: firing takes a snapshot and calls it unlocked. The flag
    // spares every firing the lock while there are no global listeners.
    mutable std::mutex listenersMutex_;
    std::shared_ptr<const Listeners> listeners_;
    std::atomic<bool> hasListeners_{false};

    std::shared_mutex namesMutex_;
    std::unordered_map<uint32_t, std::string_view> names_; // only grows
};

} // namespace common::events
