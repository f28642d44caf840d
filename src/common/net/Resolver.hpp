#pragma once
// The one way from a host text and a port to socket addresses.
#include "common/net/SocketAddress.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace common::net {

struct ResolveOptions {
    // AF_INET or AF_INET6 to take that family only.
    int family = AF_UNSPEC;
    // Only numeric addresses: a name is refused without asking a name server.
    bool numericOnly = false;
    // The whole error text, made from the resolver's own reason; when empty
    // the text is "<host>: <reason>".
    std::function<std::string(const std::string& reason)> failureText;
};

// Every TCP address of host, in the resolver's order; brackets around an IPv6
// literal ("[::1]") are taken off. UnknownHostException when the name does not
// exist or has no address (of the family asked for), IOException when the
// resolver could not answer; the reason is gai_strerror's, or strerror's for a
// system error. IllegalArgumentException for a port outside 0..65535.
std::vector<SocketAddress> resolve(const std::string& host, int32_t port, const ResolveOptions& options = {});

} // namespace common::net
