#pragma once
// The listening side of one local forward: binds and registers its socket for
// a request and opens a channel of its type for each socket it accepts.
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace orvanta::ssh {

class ConnectionProtocol;

class ForwardingChannelFactory {
public:
    virtual ~ForwardingChannelFactory() = default;

    // The SSH channel type opened for each accepted socket.
    virtual std::string getChannelType() const = 0;
    // The event codes of the forward's start and stop.
    virtual uint32_t getStartedEventCode() const = 0;
    virtual uint32_t getStoppedEventCode() const = 0;

    // Binds and registers the listening socket for the request, whose
    // channels open on the connection protocol with the channel type; returns
    // the listener's handle. An I/O error closes the socket first.
    virtual std::shared_ptr<common::forwarding::ForwardingHandle> bindInterface(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
        const std::shared_ptr<ConnectionProtocol>& connectionProtocol, const std::string& channelType) = 0;
};

} // namespace orvanta::ssh
