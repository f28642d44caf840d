#pragma once
// An object that delivers events to listeners of its own; a connection is one.
// The event service hands it every event whose "CONNECTION" attribute holds it.

namespace common::events {

class Event;

class EventTrigger {
public:
    virtual ~EventTrigger() = default;
    virtual void fireEvent(const Event& event) = 0;
};

} // namespace common::events
