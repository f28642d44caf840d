#pragma once
// An IPv4, IPv6 or Unix-domain socket address, as the platform's sockaddr.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace common::net {

class SocketAddress {
public:
    SocketAddress() = default;
    SocketAddress(const sockaddr* address, socklen_t length);

    // A numeric address ("127.0.0.1", "::1") and a port; IOException otherwise.
    static SocketAddress numeric(const std::string& host, int32_t port);
    // Every address the platform resolves the host to, in its order.
    // IOException "Unknown host: " + host when there is none (an
    // UnknownHostException when the name does not exist).
    static std::vector<SocketAddress> resolve(const std::string& host, int32_t port);
    static SocketAddress loopback(int32_t port) { return numeric("127.0.0.1", port); }
    // A Unix-domain address of the path. IOException when the path is empty or
    // does not fit sun_path with its terminating NUL.
    static SocketAddress fromPath(const std::string& path);

    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t length() const noexcept { return length_; }
    int family() const noexcept { return length_ == 0 ? AF_UNSPEC : storage_.ss_family; }
    bool isEmpty() const noexcept { return length_ == 0; }

    // The numeric host, or the path of a Unix-domain address.
    std::string getHostString() const;
    int32_t getPort() const noexcept;
    // "host:port", "[v6]:port", or the path.
    std::string toString() const;

private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

} // namespace common::net
