#pragma once
// What idle time reaches: the transports of a selector thread's connections.
namespace orvanta::nio {

class IdleStateListener {
public:
    virtual ~IdleStateListener() = default;
    // Quiet for at least the manager's threshold; true when done with idle
    // tracking, and the manager then forgets the listener.
    virtual bool idle() = 0;
};

} // namespace orvanta::nio
