// Outgoing connections: the blocking connect on the caller's thread, the proxy
// handshake, and the registration of the connected socket.
#include "orvanta/nio/SshEngine.hpp"

#include "common/logger/Log.hpp"
#include "common/net/Resolver.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/util/Deadline.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/DefaultSocketConnectionFactory.hpp"
#include "orvanta/nio/ProtocolContext.hpp"
#include "orvanta/nio/ProtocolEngine.hpp"
#include "orvanta/nio/ProxyHandshake.hpp"
#include "orvanta/nio/SocketConnection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace orvanta::nio {

namespace {

using common::logger::Log;
using common::net::SocketAddress;
using common::nio::SocketChannel;
using common::util::IOException;

// The brackets keep a literal's own colons apart from the port's: "::1" with port 22 gives
// "[::1]:22", while "example.org" gives "example.org:22".
std::string hostAndPort(const std::string& host, int32_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Every address of the host, in the resolver's order.
std::vector<SocketAddress> resolve(const std::string& host, int32_t port) {
    common::net::ResolveOptions options;
    // The lambda holds host and port by reference. That is sound because options lives only for
    // this call.
    options.failureText = [&](const std::string& reason) {
        return "Cannot resolve " + hostAndPort(host, port) + ": " + reason;
    };
    return common::net::resolve(host, port, options);
}

// A connect that cannot outlast the time-out (0: no limit); the socket keeps
// its blocking mode. 0, or the errno of the failure (ETIMEDOUT when our own
// limit ran out).
int connectWithin(int fd, const SocketAddress& address, int64_t timeoutMs) {
    // The original flags are kept so that they can be put back exactly. O_NONBLOCK is needed
    // because a blocking connect would wait for the kernel's limit, not ours.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    // A non-blocking connect normally reports EINPROGRESS here. The code is passed on to
    // awaitConnect rather than treated as a failure.
    const int started = ::connect(fd, address.get(), address.length()) == 0 ? 0 : errno;
    int error = common::util::awaitConnect(fd, started, common::util::Deadline::after(timeoutMs)).value_or(ETIMEDOUT);
    // The flags are restored after a failed connect too. An error in restoring them is reported
    // only if the connect succeeded, so it never hides the connect's own error.
    if (::fcntl(fd, F_SETFL, flags) < 0 && error == 0) error = errno;
    return error;
}

// The kernel's own bound on each blocking read and write of the handshake.
void setIoTimeouts(int fd, int64_t timeoutMs) {
    // Splits the milliseconds: 1500 becomes 1 s and 500000 µs. A value of 0 gives a zero timeval,
    // which means no limit for these two options.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        throw IOException(std::string("setsockopt: ") + std::strerror(errno));
}

// Reads back in milliseconds what setIoTimeouts stored: 1 s and 500000 µs give 1500. The result is
// 0 both when no limit is set and when the query fails.
int64_t receiveTimeout(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Turns an empty use into an IOException, so callers can take fd() without a check of their own.
common::nio::FileDescriptor::Use usable(const SocketChannel& socket) {
    auto use = socket.use();
    if (!use) throw IOException("Socket is closed");
    return use;
}

} // namespace

// Runs on the caller's thread through resolving, connecting and any proxy handshake. The future is
// returned as soon as the socket is registered; nothing here waits for the protocol to start.
std::shared_ptr<ConnectRequestFuture> SshEngine::connect(const std::string& host, int32_t port,
                                                         std::shared_ptr<ProtocolContext> context, int64_t timeoutMs) {
    if (!context) throw common::util::IllegalArgumentException("connect needs a protocol context");
    if (port < 0 || port > 65535) throw IOException("Invalid port " + std::to_string(port) + " for " + host);
    const bool direct = context->getProxyType() == ProxyType::NONE;
    // With a proxy, only the proxy's name is resolved and connected to here. The target host goes
    // unresolved to the handshake, and the error text then reads "proxy host:port".
    const std::string connectHost = direct ? host : context->getProxyHost();
    const int32_t connectPort = direct ? port : context->getProxyPort();
    const std::string what = (direct ? "" : "proxy ") + hostAndPort(connectHost, connectPort);
    // A negative time-out is treated like 0, which is no limit.
    if (timeoutMs < 0) timeoutMs = 0;

    std::shared_ptr<SocketChannel> socket;
    std::string lastFailure;
    // The first address that connects wins. Each attempt gets the full time-out afresh, so three
    // silent addresses at 5000 ms can take about 15 s. lastFailure is overwritten on each round,
    // so the final exception carries the reason of the last address tried.
    for (const auto& address : resolve(connectHost, connectPort)) {
        auto candidate = SocketChannel::open(address.family());
        int error;
        try {
            auto use = usable(*candidate);
            const int on = 1;
            // Failing to set TCP_NODELAY counts as a failure of this address: the connect is
            // skipped and the loop moves on to the next one.
            error = ::setsockopt(use.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : errno;
            if (error == 0) error = connectWithin(use.fd(), address, timeoutMs);
        } catch (...) { // the call was cancelled: no half-made socket stays open
            candidate->close();
            throw;
        }
        if (error == 0) {
            socket = std::move(candidate);
            break;
        }
        candidate->close();
        lastFailure = std::strerror(error);
        if (error == ETIMEDOUT && timeoutMs > 0) lastFailure += " after " + std::to_string(timeoutMs) + " ms";
        // The address is added only when it differs from the name asked for, since the final
        // message already contains that name.
        if (address.getHostString() != connectHost) lastFailure += " (" + address.toString() + ")";
        if (Log::isDebugEnabled()) Log::debug("Connect to {} failed: {}", address.toString(), lastFailure);
    }
    if (!socket) throw IOException("Failed to connect to " + what + ": " + lastFailure);

    // From here on the socket is open and owned by this call, so a failure in the handshake, the
    // engine's creation or the registration closes it before the exception goes on.
    try {
        if (!direct) {
            const int fd = usable(*socket).fd();
            // The limits bound each read and write of the handshake, and processOpenSocket reads
            // the receive limit back from the socket. They are cleared afterwards so that they do
            // not stay on the connection.
            setIoTimeouts(fd, timeoutMs);
            processOpenSocket(socket, *context, host, port);
            setIoTimeouts(fd, 0);
        }
        // The handshake relies on blocking reads, so the switch to non-blocking comes after it and
        // before the socket reaches a selector thread.
        socket->configureBlocking(false);
        auto future = std::make_shared<ConnectRequestFuture>(host, port);
        registerClientConnection(context, socket, future);
        return future;
    } catch (...) {
        socket->close();
        throw;
    }
}

// Builds the protocol engine first, then the connection, and registers last. It does not close the
// socket on failure; connect does that for its own calls.
std::shared_ptr<ProtocolEngine> SshEngine::registerClientConnection(std::shared_ptr<ProtocolContext> context,
                                                                    std::shared_ptr<common::nio::SocketChannel> socket,
                                                                    std::shared_ptr<ConnectRequestFuture> future) {
    auto engine = context->createEngine(std::move(future));
    if (!engine) throw common::util::IllegalStateException("The protocol context made no protocol engine");
    auto factory = context->getSocketConnectionFactory();
    if (!factory) factory = std::make_shared<DefaultSocketConnectionFactory>();
    auto connection = factory->createSocketConnection(*context, socket->getLocalAddress(), socket->getRemoteAddress());
    // The connection must be initialized before registerHandler, because a transfer thread may
    // dispatch events to it as soon as it is registered. shared_from_this requires this engine to
    // be owned by a shared_ptr.
    connection->initialize(engine, shared_from_this(), socket);
    registerHandler(connection, socket);
    return engine;
}

std::shared_ptr<common::nio::SocketChannel> SshEngine::processOpenSocket(std::shared_ptr<common::nio::SocketChannel> socket,
                                                                         ProtocolContext& context, const std::string& host,
                                                                         int32_t port) {
    const ProxyType type = context.getProxyType();
    if (type == ProxyType::NONE) return socket;
    const ProxySettings proxy{context.getProxyHost(), context.getProxyPort(), context.getProxyUsername(),
                              context.getProxyPassword()};
    // Stays in scope until the handshake has finished, as the handshake works on its raw
    // descriptor.
    auto use = usable(*socket);
    // connect has put the connect time-out on the socket as its read limit.
    ProxyHandshake handshake(use.fd(), proxy, receiveTimeout(use.fd()));
    // host and port name the final target; the proxy's own address and credentials are in the
    // proxy settings. NONE has already returned above and is listed only to complete the switch.
    switch (type) {
    case ProxyType::SOCKS4: handshake.sendSOCKS4ProxyRequest(host, port); break;
    case ProxyType::SOCKS5: handshake.sendSOCKS5ProxyRequest(host, port); break;
    case ProxyType::HTTP: handshake.sendHTTPProxyRequest(host, port); break;
    case ProxyType::NONE: break;
    }
    return socket;
}

} // namespace orvanta::nio
