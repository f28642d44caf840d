#pragma once
// A server-side listening address of the engine context. Nothing in this
// system adds one; the type exists for the acceptor's signature.
#include "common/net/SocketAddress.hpp"

namespace orvanta::nio {

class ListeningInterface {
public:
    explicit ListeningInterface(common::net::SocketAddress address) : address_(address) {}
    const common::net::SocketAddress& getAddress() const noexcept { return address_; }

private:
    common::net::SocketAddress address_;
};

} // namespace orvanta::nio
