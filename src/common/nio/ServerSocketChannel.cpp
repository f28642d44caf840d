/*
 * Makes a listening socket and hands out its connections as SocketChannels. Refusals while opening
 * become BindException with the errno, later failures plain IOException.
 */
#include "common/nio/ServerSocketChannel.hpp"

#include "common/nio/SocketChannel.hpp"
#include "common/util/Errors.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::nio {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw common::util::IOException(what + ": " + std::strerror(error));
}

[[noreturn]] void refuse(const std::string& what, int error) {
    throw BindException(what + ": " + std::strerror(error), error);
}

} // namespace

std::shared_ptr<ServerSocketChannel> ServerSocketChannel::open(const common::net::SocketAddress& address, int backlog) {
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) refuse("socket", errno);
    // The channel owns the descriptor from here on, so each throw below closes it.
    auto channel = std::make_shared<ServerSocketChannel>(fd);
    const int one = 1;
    // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address.family() == AF_INET6) {
        const int zero = 0; // "::" takes IPv4 clients too, whatever the system's default
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, address.get(), address.length()) != 0) refuse("Bind to " + address.toString() + " failed", errno);
    if (::listen(fd, backlog) != 0) {
        // Saved first because unlink may overwrite errno.
        const int error = errno;
        // The bind made the socket file; a listener that never listened must not leave it.
        if (address.family() == AF_UNIX) ::unlink(address.getHostString().c_str());
        refuse("listen", error);
    }
    return channel;
}

std::shared_ptr<SocketChannel> ServerSocketChannel::accept() {
    // Held across the blocking accept: a close() from another thread then shuts the listener down,
    // which wakes this call, and the number is freed only after it returns.
    auto u = use();
    if (!u) throw common::util::IOException("Socket is closed");
    for (;;) {
        const int fd = ::accept4(u.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::make_shared<SocketChannel>(fd);
        // ECONNABORTED concerns one client that left before it was accepted, not the listener, so
        // the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
        fail("Accept failed", errno);
    }
}

common::net::SocketAddress ServerSocketChannel::getLocalAddress() const {
    auto u = use();
    if (!u) throw common::util::IOException("Socket is closed");
    // Large enough for an address of any family; len comes back as the size really used.
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (getsockname(u.fd(), reinterpret_cast<sockaddr*>(&s), &len) != 0) fail("getsockname", errno);
    return {reinterpret_cast<sockaddr*>(&s), len};
}

} // namespace common::nio
