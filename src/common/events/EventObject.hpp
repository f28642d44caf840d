#pragma once
// The general event: who fired it.
#include <string>

namespace common::events {

class EventObject {
public:
    // The source is kept for identity only, never dereferenced, so an event
    // may outlive the object that fired it.
    explicit EventObject(const void* source) noexcept : source_(source) {}
    virtual ~EventObject() = default;
    EventObject(const EventObject&) = default;
    EventObject& operator=(const EventObject&) = default;

    const void* getSource() const noexcept { return source_; }

    // The qualified type name, then "[source=", the source's address and "]".
    virtual std::string toString() const;

private:
    const void* source_;
};

} // namespace common::events
