#pragma once
// The wall clock and the sleeps of the enrolment code, behind one seam so that
// token lifetimes and poll loops can be tested without waiting.
#include <chrono>
#include <cstdint>
#include <memory>

namespace torvane::lib {

// Shared by every thread of the store and the service: implementations keep
// their own state safe for concurrent use.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since 1970-01-01T00:00:00Z.
    virtual int64_t currentTimeMillis() const = 0;
    // May end early with common::util::CancelledException when this thread's
    // call is cancelled (the system clock's does, within 50 ms).
    virtual void sleep(std::chrono::milliseconds duration) const = 0;

    // Whole seconds since the epoch.
    int64_t currentTimeSeconds() const { return currentTimeMillis() / 1000; }

    // The system clock and a real sleep.
    static std::shared_ptr<const Clock> system();
};

} // namespace torvane::lib
