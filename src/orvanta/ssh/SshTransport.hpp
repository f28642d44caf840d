#pragma once
// The transport of one connection as the connection registry, the services
// and the channels see it: what the connection asks of it, and posting.
// TransportProtocol implements it.
#include "orvanta/ssh/ConnectionTransport.hpp"

#include <memory>

namespace common::sshd {
class SshMessage;
}

namespace orvanta::ssh {

// Every operation may be called from any thread.
class SshTransport : public ConnectionTransport {
public:
    // Queues a message in the general form; sending counts as activity.
    virtual void postMessage(std::shared_ptr<common::sshd::SshMessage> message) = 0;
    // With keyExchange true the message goes on the key-exchange queue once the
    // first key exchange has completed; before that on the general one.
    virtual void postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange) = 0;

    // Whether the calling thread is the selector thread of the connection's
    // socket, which must never block; false without a socket.
    virtual bool isSelectorThread() const { return false; }
};

} // namespace orvanta::ssh
