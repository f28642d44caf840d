/*
 * Runs the system calls of a stream socket and turns their outcomes into counts or IOException.
 * Calls on an existing descriptor take a Use through usable() first, which keeps the number from
 * being reused meanwhile and throws once closing has begun. The ByteBuffer overloads go through
 * the span ones and then advance the position. A non-blocking connect takes two steps,
 * beginConnect() and later finishConnect(), while the timed connect() waits in place.
 */
#include "common/nio/SocketChannel.hpp"

#include "common/util/ByteBuffer.hpp"
#include "common/util/Deadline.hpp"
#include "common/util/Errors.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace common::nio {
namespace {

using common::util::IOException;

[[noreturn]] void fail(const std::string& what, int error) {
    throw IOException(what + ": " + std::strerror(error));
}

// The caller must keep the result in a local for as long as it uses the number; the hold ends with
// the object.
FileDescriptor::Use usable(const SelectableChannel& channel) {
    auto u = channel.use();
    if (!u) throw IOException("Socket is closed");
    return u;
}

void setOption(const SelectableChannel& channel, int level, int name, int value, const char* what) {
    auto u = usable(channel);
    if (setsockopt(u.fd(), level, name, &value, sizeof value) != 0) fail(what, errno);
}

} // namespace

std::shared_ptr<SocketChannel> SocketChannel::open(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket", errno);
    return std::make_shared<SocketChannel>(fd);
}

std::shared_ptr<SocketChannel> SocketChannel::adopt(int fd) {
    return std::make_shared<SocketChannel>(fd);
}

std::pair<std::shared_ptr<SocketChannel>, std::shared_ptr<SocketChannel>> SocketChannel::pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) fail("socketpair", errno);
    return {std::make_shared<SocketChannel>(fds[0]), std::make_shared<SocketChannel>(fds[1])};
}

void SocketChannel::connect(const common::net::SocketAddress& address, int64_t timeoutMs) {
    auto u = usable(*this);
    const int flags = fcntl(u.fd(), F_GETFL);
    // Non-blocking for the time of the connect, so that ::connect returns at once and the wait can
    // be bounded.
    if (flags < 0 || fcntl(u.fd(), F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl", errno);
    const int started = ::connect(u.fd(), address.get(), address.length()) == 0 ? 0 : errno;
    const int error =
        common::util::awaitConnect(u.fd(), started, common::util::Deadline::after(timeoutMs)).value_or(ETIMEDOUT);
    // Restored before the checks below, so a failed connect leaves the blocking mode as it was
    // too.
    fcntl(u.fd(), F_SETFL, flags);
    // The kernel's own ETIMEDOUT and an expired limit end in the same message.
    if (error == ETIMEDOUT) throw IOException("Connect timed out: " + address.toString());
    if (error != 0) fail("Connect to " + address.toString() + " failed", error);
}

void SocketChannel::connect(const std::string& host, int32_t port, int64_t timeoutMs) {
    std::exception_ptr last;
    for (const auto& address : common::net::SocketAddress::resolve(host, port)) {
        try {
            // Each address gets the whole timeout: three addresses at 5000 ms may take 15 seconds.
            connect(address, timeoutMs);
            return;
        } catch (const IOException&) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);
}

bool SocketChannel::beginConnect(const common::net::SocketAddress& address) {
    auto u = usable(*this);
    if (::connect(u.fd(), address.get(), address.length()) == 0) return true;
    // An interrupted connect carries on in the kernel, so it counts as in progress.
    if (errno == EINPROGRESS || errno == EINTR) return false;
    fail("Connect to " + address.toString() + " failed", errno);
}

bool SocketChannel::finishConnect() {
    auto u = usable(*this);
    int error = 0;
    socklen_t len = sizeof error;
    // Reading SO_ERROR also clears it, so a failure is reported once. It is 0 while the connect is
    // still running as well, hence the need to wait for connect readiness first.
    if (getsockopt(u.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) fail("Connect failed", error);
    return true;
}

int64_t SocketChannel::read(common::util::ByteBuffer& buffer) {
    if (!buffer.hasRemaining()) return 0;
    const int64_t n = read(buffer.remainingBytes());
    // Only a positive count moves the position; -1 cast to size_t would become a huge offset.
    if (n > 0) buffer.position(buffer.position() + static_cast<std::size_t>(n));
    return n;
}

int64_t SocketChannel::read(std::span<uint8_t> bytes) {
    // recv with no room would return 0, which below means end of stream.
    if (bytes.empty()) return 0;
    auto u = usable(*this);
    for (;;) {
        const ssize_t n = ::recv(u.fd(), bytes.data(), bytes.size(), 0);
        if (n > 0) return n;
        // The peer has finished sending; -1 keeps this apart from 0, nothing to read now.
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        fail("Read failed", errno);
    }
}

int64_t SocketChannel::write(common::util::ByteBuffer& buffer) {
    if (!buffer.hasRemaining()) return 0;
    const int64_t n = write(std::span<const uint8_t>(buffer.remainingBytes()));
    // The span write returns no negative count, so it can be added directly. If 60 of 100 bytes go
    // out from position 0, the position becomes 60 and the next call sends the rest.
    buffer.position(buffer.position() + static_cast<std::size_t>(n));
    return n;
}

int64_t SocketChannel::write(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    auto u = usable(*this);
    for (;;) {
        // With MSG_NOSIGNAL a vanished peer shows up as EPIPE and is thrown below.
        const ssize_t n = ::send(u.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        fail("Write failed", errno);
    }
}

int64_t SocketChannel::write(std::span<const std::span<const uint8_t>> pieces) {
    std::array<iovec, 64> vectors;
    std::size_t count = 0;
    for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        // Pieces beyond the 64th non-empty one are left out of this call; the caller sees that
        // from the count and must send them again.
        if (count == vectors.size()) break;
        vectors[count++] = {const_cast<uint8_t*>(piece.data()), piece.size()}; // sendmsg only reads them
    }
    if (count == 0) return 0;
    // A single piece needs no gathering, so the plain write does it.
    if (count == 1) return write(std::span<const uint8_t>(static_cast<const uint8_t*>(vectors[0].iov_base),
                                                          vectors[0].iov_len));
    auto u = usable(*this);
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(u.fd(), &message, MSG_NOSIGNAL);
        // The count may end inside a piece: for pieces of 10 and 20 bytes, 15 means the first went
        // out whole and 5 bytes of the second.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        fail("Write failed", errno);
    }
}

void SocketChannel::writeFully(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const int64_t n = write(bytes);
        // A non-blocking socket with a full send buffer gets here. The poll waits up to a second
        // for room and its result is not needed, since the next write finds out. That write takes
        // a new Use, so closing the channel ends the loop with an exception.
        if (n == 0) {
            auto u = usable(*this);
            pollfd p{u.fd(), POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void SocketChannel::shutdownOutput() {
    auto u = usable(*this);
    // Only the sending side ends: the peer reads end of stream, while this side can still read and
    // the descriptor stays open.
    if (::shutdown(u.fd(), SHUT_WR) != 0) fail("shutdown", errno);
}

void SocketChannel::setTcpNoDelay(bool on) {
    setOption(*this, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY");
}

void SocketChannel::requestQuickAck() noexcept {
    // usable() throws on a closed channel, and an exception leaving a noexcept method would end
    // the process.
    try {
        auto u = usable(*this);
        const int on = 1;
        ::setsockopt(u.fd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    } catch (...) {
    }
}

void SocketChannel::setKeepAlive(bool on) {
    setOption(*this, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SO_KEEPALIVE");
}

void SocketChannel::setSendBufferSize(int32_t bytes) {
    setOption(*this, SOL_SOCKET, SO_SNDBUF, bytes, "SO_SNDBUF");
}

void SocketChannel::setReceiveBufferSize(int32_t bytes) {
    setOption(*this, SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF");
}

common::net::SocketAddress SocketChannel::getLocalAddress() const {
    auto u = usable(*this);
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (getsockname(u.fd(), reinterpret_cast<sockaddr*>(&s), &len) != 0) fail("getsockname", errno);
    return {reinterpret_cast<sockaddr*>(&s), len};
}

common::net::SocketAddress SocketChannel::getRemoteAddress() const {
    auto u = usable(*this);
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    // Fails on a socket that is not connected, which the caller gets as IOException.
    if (getpeername(u.fd(), reinterpret_cast<sockaddr*>(&s), &len) != 0) fail("getpeername", errno);
    return {reinterpret_cast<sockaddr*>(&s), len};
}

} // namespace common::nio
