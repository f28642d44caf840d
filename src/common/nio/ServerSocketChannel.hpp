#pragma once
// A listening TCP socket.
#include "common/net/SocketAddress.hpp"
#include "common/nio/SelectableChannel.hpp"

#include <memory>

namespace common::nio {

class SocketChannel;

class ServerSocketChannel : public SelectableChannel {
public:
    // Bound and listening, with address reuse, blocking until configured otherwise.
    static std::shared_ptr<ServerSocketChannel> open(const common::net::SocketAddress& address, int backlog = 64);

    explicit ServerSocketChannel(int fd) : SelectableChannel(fd) {}

    // A connected socket (blocking), or null when none is pending on a
    // non-blocking listener. IOException on other failures.
    std::shared_ptr<SocketChannel> accept();
    common::net::SocketAddress getLocalAddress() const;
};

} // namespace common::nio
