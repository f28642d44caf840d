#include "orvanta/nio/DefaultSocketConnectionFactory.hpp"

#include "orvanta/nio/SocketConnection.hpp"

#include "common/util/ByteBuffer.hpp" // the connection's buffers, destroyed inline

namespace orvanta::nio {

std::shared_ptr<SocketConnection> DefaultSocketConnectionFactory::createSocketConnection(
    ProtocolContext&, const common::net::SocketAddress&, const common::net::SocketAddress&) {
    return std::make_shared<SocketConnection>();
}

} // namespace orvanta::nio
