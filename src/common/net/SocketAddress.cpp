/*
 * Holds a socket address as raw sockaddr bytes plus a length and converts it to and from text.
 * Host names and numeric addresses go through lookup to the shared resolver, while fromPath builds
 * a Unix-domain address itself. The accessors choose the sockaddr layout by family(), which is
 * AF_UNSPEC when the length is 0, so an empty address gives an empty string and port 0.
 */
#include "common/net/SocketAddress.hpp"

#include "common/net/Resolver.hpp"
#include "common/util/Errors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace common::net {
namespace {

std::vector<SocketAddress> lookup(const std::string& host, int32_t port, bool numericOnly) {
    // Checked before the resolver does so, because that one would raise IllegalArgumentException
    // where callers here expect an IOException.
    if (port < 0 || port > 65535) throw common::util::IOException("Port out of range: " + std::to_string(port));
    // The text ignores the resolver's reason. It captures host by reference, which holds because
    // it is used only during the call below.
    ResolveOptions options{.numericOnly = numericOnly,
                           .failureText = [&](const std::string&) { return "Unknown host: " + host; }};
    return common::net::resolve(host, port, options);
}

} // namespace

SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
    if (address == nullptr || length == 0) return;
    // Keeps the copy within storage_ when the caller states a larger length.
    if (length > sizeof storage_) length = sizeof storage_;
    std::memcpy(&storage_, address, length);
    length_ = length;
}

SocketAddress SocketAddress::numeric(const std::string& host, int32_t port) {
    // There is a first element, since the resolver throws rather than return an empty list.
    return lookup(host, port, true).front();
}

std::vector<SocketAddress> SocketAddress::resolve(const std::string& host, int32_t port) {
    return lookup(host, port, false);
}

SocketAddress SocketAddress::fromPath(const std::string& path) {
    sockaddr_un un{};
    if (path.empty()) throw common::util::IOException("Unix-domain socket path is empty");
    // The path needs one byte more for its NUL: with the 108-byte sun_path of Linux, 107 bytes
    // still fit.
    if (path.size() >= sizeof un.sun_path)
        throw common::util::IOException("Unix-domain socket path is too long (" + std::to_string(path.size()) +
                                        " bytes, at most " + std::to_string(sizeof un.sun_path - 1) + "): " + path);
    if (path.find('\0') != std::string::npos)
        throw common::util::IOException("Unix-domain socket path holds a NUL byte");
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    // The length covers the family, the path and its NUL, not the whole struct. On Linux "/tmp/a"
    // gives 2 + 6 + 1 = 9.
    return {reinterpret_cast<const sockaddr*>(&un),
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
}

std::string SocketAddress::getHostString() const {
    char text[INET6_ADDRSTRLEN] = {};
    switch (family()) {
    case AF_INET:
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
        return text;
    case AF_INET6:
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
        return text;
    case AF_UNIX: {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&storage_);
        // An address may end right after the family, which leaves 0 path bytes, or lack a NUL, so
        // the stored length bounds the search.
        const std::size_t max = length_ > offsetof(sockaddr_un, sun_path) ? length_ - offsetof(sockaddr_un, sun_path) : 0;
        return std::string(un->sun_path, strnlen(un->sun_path, max));
    }
    default:
        return "";
    }
}

int32_t SocketAddress::getPort() const noexcept {
    switch (family()) {
    case AF_INET:
        // The port is stored in network byte order.
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    case AF_INET6:
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    default:
        return 0;
    }
}

std::string SocketAddress::toString() const {
    switch (family()) {
    case AF_INET:
        return getHostString() + ":" + std::to_string(getPort());
    case AF_INET6:
        // The brackets keep the port apart from the colons of the address: "[::1]:80".
        return std::string("[").append(getHostString()).append("]:").append(std::to_string(getPort()));
    default:
        return getHostString();
    }
}

} // namespace common::net
