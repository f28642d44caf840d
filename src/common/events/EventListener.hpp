#pragma once
// Receives events, on the thread that fires them.

namespace common::events {

class Event;

class EventListener {
public:
    virtual ~EventListener() = default;
    virtual void processEvent(const Event& event) = 0;
};

} // namespace common::events
