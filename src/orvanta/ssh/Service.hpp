#pragma once
// What a service run on a transport offers it: the user-authentication service
// first, then the connection service. Whoever installs a service starts it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::ssh {

class Service {
public:
    virtual ~Service() = default;

    // A short status for the keep-alive's debug line.
    virtual std::string getIdleLog() = 0;
    // The period of the idle tick; below 1 means no tick.
    virtual int32_t getIdleTimeoutSeconds() = 0;
    // The idle tick; its answer becomes the transport's idle answer.
    virtual bool idle() = 0;
    // One message, id first; false when it is not the service's.
    virtual bool processMessage(const std::vector<uint8_t>& message) = 0;
    // The same, with the message shared: a service that queues work on it keeps
    // the bytes without a copy.
    virtual bool processSharedMessage(const std::shared_ptr<const std::vector<uint8_t>>& message) {
        return processMessage(*message);
    }
    // The transport has closed.
    virtual void stop() = 0;
};

} // namespace orvanta::ssh
