#pragma once
// The socket-connection factory a protocol context uses when it names none:
// a plain SocketConnection. The addresses are offered but not needed.
#include "orvanta/nio/SocketConnectionFactory.hpp"

namespace orvanta::nio {

class DefaultSocketConnectionFactory final : public SocketConnectionFactory {
public:
    std::shared_ptr<SocketConnection> createSocketConnection(ProtocolContext& context,
                                                             const common::net::SocketAddress& localAddress,
                                                             const common::net::SocketAddress& remoteAddress) override;
};

} // namespace orvanta::nio
