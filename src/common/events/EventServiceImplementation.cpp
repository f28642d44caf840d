/*
 * Delivers an event first to the trigger in its connection attribute, then to the global
 * listeners, all on the calling thread. The listener list is not changed in place: adding and
 * removing build a new list under the mutex and swap it in, while firing walks the list it picked
 * up. Code names are cached under a lock of their own.
 */
#include "common/events/EventServiceImplementation.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/events/EventTrigger.hpp"
#include "common/logger/Log.hpp"

#include <algorithm>
#include <cstdio>

namespace common::events {

EventServiceImplementation& EventServiceImplementation::getInstance() {
    // Never destroyed: worker threads may still fire while statics go.
    static auto* instance = new EventServiceImplementation;
    return *instance;
}

void EventServiceImplementation::fireEvent(const Event& event) {
    using common::logger::Log;
    // Arguments are built before the call, so without this check every event would pay for its
    // name and attribute text even with debug off.
    if (Log::isDebugEnabled())
        Log::debug("Firing {} success={} {}", getEventName(event.getCode()), event.isSuccess(), event.logAttributes());
    if (auto connection = event.getEventTrigger(EventCodes::ATTRIBUTE_CONNECTION)) {
        try {
            connection->fireEvent(event);
        } catch (...) {
            // The connection handles its own listeners' failures; this one
            // must not stop the global delivery either.
        }
    }
    if (!hasListeners_.load(std::memory_order_acquire)) return;
    // The snapshot keeps the list and its listeners alive, so a listener removed during delivery
    // can still receive this event.
    const auto listeners = listenerSnapshot();
    if (!listeners) return;
    for (const auto& listener : *listeners) {
        try {
            listener->processEvent(event);
        } catch (...) {
            // One failing listener keeps no other from the event.
            common::logger::Log::warn("Caught exception from event listener", std::current_exception());
        }
    }
}

std::string EventServiceImplementation::getEventName(uint32_t code) {
    {
        std::shared_lock lock(namesMutex_);
        if (auto it = names_.find(code); it != names_.end()) return std::string(it->second);
    }
    // Two threads may both miss the cache and get here; emplace keeps the first entry, and both
    // hold the same name. Unknown codes are not cached and walk the table each time.
    for (const auto& entry : EventCodes::eventCodes()) {
        if (entry.code != code) continue;
        std::unique_lock lock(namesMutex_);
        names_.emplace(code, entry.name);
        return std::string(entry.name);
    }
    // Eight hex digits and the terminator fit easily; an unlisted code 255 would give "ff".
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(code));
    return digits;
}

void EventServiceImplementation::addListener(std::shared_ptr<EventListener> listener) {
    if (!listener) return;
    std::scoped_lock lock(listenersMutex_);
    auto next = listeners_ ? std::make_shared<Listeners>(*listeners_) : std::make_shared<Listeners>();
    next->push_back(std::move(listener));
    listeners_ = std::move(next);
    hasListeners_.store(true, std::memory_order_release);
}

bool EventServiceImplementation::removeListener(const std::shared_ptr<EventListener>& listener) {
    std::scoped_lock lock(listenersMutex_);
    if (!listeners_) return false;
    // Compares by pointer and finds the first match, so a listener added twice needs two removals.
    auto it = std::find(listeners_->begin(), listeners_->end(), listener);
    if (it == listeners_->end()) return false;
    auto next = std::make_shared<Listeners>(*listeners_);
    next->erase(next->begin() + (it - listeners_->begin()));
    hasListeners_.store(!next->empty(), std::memory_order_release);
    listeners_ = std::move(next);
    return true;
}

std::shared_ptr<const EventServiceImplementation::Listeners> EventServiceImplementation::listenerSnapshot() const {
    std::scoped_lock lock(listenersMutex_);
    return listeners_;
}

} // namespace common::events
