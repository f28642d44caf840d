#pragma once
// One channel of a connection as listeners and tools see it: its type, its
// two numbers and its close. ChannelNG implements it.
#include <cstdint>
#include <string>

namespace common::ssh {

class Channel {
public:
    virtual ~Channel() = default;

    virtual const std::string& getChannelType() const noexcept = 0;
    // Our number; -1 until one has been allocated.
    virtual int32_t getLocalId() const = 0;
    // The peer's number; -1 until the open has completed.
    virtual int32_t getRemoteId() const = 0;
    // Closes in the protocol's order: CLOSE once, freed when the peer's arrives.
    virtual void close() = 0;
};

} // namespace common::ssh
