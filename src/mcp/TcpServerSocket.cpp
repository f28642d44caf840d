/*
 * Binds, accepts on and closes a listening TCP socket that several threads may share. bind claims
 * the binding_ flag, then tries the resolved addresses through bindTo, which publishes the
 * descriptor in atomics so that accept can read it without the mutex. accept alternates a poll
 * with a non-blocking accept4 until it has a connection, the deadline passes or an error ends it.
 * close sets closed_ and shuts the listener down but keeps the descriptor, so a thread still using
 * its number cannot hit a reused one.
 */
#include "mcp/TcpServerSocket.hpp"

#include "common/net/Resolver.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/util/Deadline.hpp"
#include "common/util/Errors.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace mcp {

using common::util::Deadline;
using common::util::IllegalArgumentException;
using common::util::UniqueFd;
using common::util::IOException;

namespace {

constexpr const char* CLOSED = "Socket is closed";

// Failures that concern only the connection being accepted, not the listener.
bool acceptCanRetry(int error) {
    // EAGAIN is the ordinary case of another thread taking the connection between poll and
    // accept4. Errors not listed, such as running out of descriptors, end the accept call.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

} // namespace

// The claim is made under the mutex, but the name lookup runs without it, so close and the option
// calls need not wait for it.
void TcpServerSocket::bind(const std::string& address, int port, int backlog) {
    tcp::checkPort(port);
    const int queue = backlog < 1 ? DEFAULT_BACKLOG : backlog;
    {
        std::scoped_lock lock(stateMutex_);
        if (isClosed()) throw IOException(CLOSED);
        if (isBound() || binding_.load()) throw IOException("Socket is already bound");
        binding_.store(true);
    }
    // Clears the claim on return and on a throw, so a failed bind can be tried again. After a
    // success bound_ is already set by then, which leaves no gap for a second bind.
    struct Done {
        std::atomic<bool>& binding;
        ~Done() { binding.store(false); }
    } done{binding_};

    // Holds the reason of the last address tried; earlier ones are overwritten.
    std::string failure;
    for (const auto& candidate : common::net::resolve(address, port)) {
        if (bindTo(candidate, queue, failure)) return;
    }
    throw IOException(failure);
}

// Returns false only when bind or listen fails, which moves on to the next address; other failures
// throw and end the search. Until the move into fd_, leaving closes the new socket.
bool TcpServerSocket::bindTo(const common::net::SocketAddress& address, int backlog, std::string& failure) {
    const tcp::Endpoint target = tcp::endpointOf(address.get());
    const std::string where = target.address + " port " + std::to_string(target.port);
    // Non-blocking: accept waits with poll, and a connection that another
    // accept took meanwhile must not leave this one blocked past its deadline.
    UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) tcp::throwIo("Cannot create socket", errno);
    std::scoped_lock lock(stateMutex_);
    // close may have run during the lookup. With the mutex held to the end, it either shows here
    // or comes later and finds fd_ to shut down.
    if (isClosed()) throw IOException(CLOSED);
    // Options a refused value or the platform rejects fail the call at once.
    tcp::setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", reuseAddress_ ? 1 : 0);
    if (receiveBufferSize_) tcp::setIntOption(fd.get(), SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF", *receiveBufferSize_);
    if (::bind(fd.get(), address.get(), address.length()) != 0) {
        failure = "Bind to " + where + " failed: " + tcp::errorText(errno);
        return false;
    }
    if (::listen(fd.get(), backlog) != 0) {
        failure = "Listen on " + where + " failed: " + tcp::errorText(errno);
        return false;
    }
    // local_ and fdValue_ must be written before bound_: a thread that sees bound_ set reads both
    // without the mutex.
    local_ = tcp::localEndpointOf(fd.get());
    fdValue_.store(fd.get(), std::memory_order_release);
    fd_ = std::move(fd);
    bound_.store(true, std::memory_order_release);
    return true;
}

int TcpServerSocket::boundFd() const {
    if (isClosed()) throw IOException(CLOSED);
    if (!isBound()) throw IOException("Socket is not bound yet");
    return fdValue_.load(std::memory_order_acquire);
}

std::shared_ptr<TcpSocket> TcpServerSocket::accept(int timeoutMs) {
    const int fd = boundFd();
    // Set once, so retries share the one time limit.
    const Deadline deadline = Deadline::after(timeoutMs);
    for (;;) {
        if (!common::util::pollUntil(fd, POLLIN, deadline)) return nullptr;
        if (isClosed()) throw IOException(CLOSED);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Blocking, as every connected socket of the tools is (O_NONBLOCK is not inherited).
        UniqueFd connection(::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (connection.get() >= 0) {
            tcp::Endpoint local = tcp::localEndpointOf(connection.get());
            const tcp::Endpoint remote = tcp::endpointOf(reinterpret_cast<const sockaddr*>(&peer));
            return std::shared_ptr<TcpSocket>(new TcpSocket(std::move(connection), std::move(local), remote));
        }
        // Saved before another call can change errno. closed_ is tested first because a shut down
        // listener makes accept4 fail, and that should read as closed.
        const int error = errno;
        if (isClosed()) throw IOException(CLOSED);
        if (!acceptCanRetry(error)) tcp::throwIo("Accept failed", error);
    }
}

void TcpServerSocket::close() {
    std::scoped_lock lock(stateMutex_);
    // Before a bind there is nothing to shut down; the flag alone makes a later bind fail.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // On Linux this wakes a poll or accept on the listener and frees the port.
    if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

tcp::Endpoint TcpServerSocket::localEndpoint() const {
    if (!isBound()) return {"0.0.0.0", -1};
    return local_;
}

void TcpServerSocket::setReuseAddress(bool on) {
    std::scoped_lock lock(stateMutex_);
    if (isClosed()) throw IOException(CLOSED);
    // The socket comes first, so a refused option leaves the remembered value as it was.
    if (fd_.get() >= 0) tcp::setIntOption(fd_.get(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", on ? 1 : 0);
    reuseAddress_ = on;
}

bool TcpServerSocket::reuseAddress() const {
    std::scoped_lock lock(stateMutex_);
    if (fd_.get() >= 0) return tcp::getIntOption(fd_.get(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR") != 0;
    return reuseAddress_;
}

void TcpServerSocket::setReceiveBufferSize(int bytes) {
    if (bytes < 1)
        throw IllegalArgumentException("Receive buffer size must be at least 1 (got " + std::to_string(bytes) + ")");
    std::scoped_lock lock(stateMutex_);
    if (isClosed()) throw IOException(CLOSED);
    if (fd_.get() >= 0) tcp::setIntOption(fd_.get(), SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF", bytes);
    receiveBufferSize_ = bytes;
}

int TcpServerSocket::receiveBufferSize() const {
    std::scoped_lock lock(stateMutex_);
    // Once bound, this is the socket's own figure, which may differ from the one asked for; before
    // that, 0 means none was set.
    if (fd_.get() >= 0) return tcp::getIntOption(fd_.get(), SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF");
    return receiveBufferSize_.value_or(0);
}

// A wait already running keeps its deadline; the next accept() without an argument uses the new
// value.
void TcpServerSocket::setSoTimeout(int ms) {
    if (ms < 0) throw IllegalArgumentException("Accept timeout must not be negative (got " + std::to_string(ms) + ")");
    if (isClosed()) throw IOException(CLOSED);
    soTimeoutMs_.store(ms);
}

} // namespace mcp
