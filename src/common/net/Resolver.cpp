/*
 * Turns a host text and port into socket addresses through getaddrinfo and sorts its failures into
 * two exception types. The port is checked and brackets are removed before the call; afterwards
 * the result list is owned at once and copied into SocketAddress values, so nothing returned
 * points into it.
 */
#include "common/net/Resolver.hpp"

#include "common/net/UnknownHostException.hpp"
#include "common/util/Errors.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace common::net {
namespace {

struct AddrInfoFree {
    void operator()(addrinfo* p) const noexcept { ::freeaddrinfo(p); }
};

std::string systemErrorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer); // the GNU form: returns the text
}

// The name is known not to exist, or to have no address: asking again will not help.
bool isUnknownHost(int rc) {
    switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return true;
    default:
        return false;
    }
}

std::string unbracketed(const std::string& host) {
    // "[::1]" becomes "::1"; the size test keeps a lone "[" from counting as both brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

std::vector<SocketAddress> resolve(const std::string& host, int32_t port, const ResolveOptions& options) {
    if (port < 0 || port > 65535)
        throw common::util::IllegalArgumentException("Port out of range: " + std::to_string(port));
    const auto text = [&](const std::string& reason) {
        return options.failureText ? options.failureText(reason) : host + ": " + reason;
    };
    addrinfo hints{};
    hints.ai_family = options.family;
    // Without a socket type the resolver would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name needs looking up.
    hints.ai_flags = AI_NUMERICSERV | (options.numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const std::string name = unbracketed(host);
    const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
    const int error = errno; // before anything else can change it
    // Owning the list from here frees it even when building the addresses throws.
    std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
    // For EAI_SYSTEM the reason is in errno, not in the return code.
    if (rc == EAI_SYSTEM) throw common::util::IOException(text(systemErrorText(error)));
    if (isUnknownHost(rc)) throw UnknownHostException(text(::gai_strerror(rc)));
    if (rc != 0) throw common::util::IOException(text(::gai_strerror(rc)));
    std::vector<SocketAddress> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        addresses.emplace_back(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen));
    if (addresses.empty()) throw UnknownHostException(text("no address"));
    return addresses;
}

} // namespace common::net
