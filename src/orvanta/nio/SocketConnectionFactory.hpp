#pragma once
// Makes the socket connection of a newly connected client socket.
#include "common/net/SocketAddress.hpp"

#include <memory>

namespace orvanta::nio {

class ProtocolContext;
class SocketConnection;

class SocketConnectionFactory {
public:
    virtual ~SocketConnectionFactory() = default;
    virtual std::shared_ptr<SocketConnection> createSocketConnection(ProtocolContext& context,
                                                                     const common::net::SocketAddress& localAddress,
                                                                     const common::net::SocketAddress& remoteAddress) = 0;
};

} // namespace orvanta::nio
