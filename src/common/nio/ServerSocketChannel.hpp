#pragma once
// A listening TCP socket.
#include "common/net/SocketAddress.hpp"
#include "common/nio/SelectableChannel.hpp"
#include "common/util/Errors.hpp"

#include <memory>
#include <string>

namespace common::nio {

class SocketChannel;

// A listening socket that the system would not make (socket, bind or listen
// refused); error() is the errno, so callers can say why in their own words.
class BindException : public common::util::IOException {
public:
    BindException(const std::string& message, int error) : IOException(message), error_(error) {}
    int error() const noexcept { return error_; }

private:
    int error_;
};

class ServerSocketChannel : public SelectableChannel {
public:
    // Bound and listening, with address reuse, blocking until configured
    // otherwise. BindException when the system refuses it.
    static std::shared_ptr<ServerSocketChannel> open(const common::net::SocketAddress& address, int backlog = 64);

    explicit ServerSocketChannel(int fd) : SelectableChannel(fd) {}

    // A connected socket (blocking), or null when none is pending on a
    // non-blocking listener. IOException on other failures.
    std::shared_ptr<SocketChannel> accept();
    common::net::SocketAddress getLocalAddress() const;
};

} // namespace common::nio
