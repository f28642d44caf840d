/*
 * Carries one TCP connection over a POSIX descriptor: a non-blocking connect under one deadline,
 * then single receives and whole-buffer sends that wait in poll. Options set while there is no
 * descriptor rest in pending_, and connectTo puts them on each socket it opens before connecting
 * it. stateMutex_ covers replacing the descriptor, closing and option calls, while read and write
 * take the number from fdValue_ without that lock. closed_ is set before the shutdown that wakes
 * blocked calls, so a woken call checks it again and reports the close instead of a stray result.
 */
#include "mcp/TcpSocket.hpp"

#include "common/net/Resolver.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/util/Deadline.hpp"
#include "common/util/Errors.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mcp {

using common::net::SocketAddress;
using common::util::Deadline;
using common::util::IllegalArgumentException;
using common::util::UniqueFd;
using common::util::IOException;

namespace {

constexpr const char* CLOSED = "Socket is closed";
constexpr int MAX_LINGER_SECONDS = 65535;

// IPv4 and IPv6 take this value at different protocol levels, so family must be the one the
// descriptor was opened with. Whatever is not AF_INET6 goes the IPv4 way.
void setTrafficClassOn(int fd, int family, int value) {
    if (family == AF_INET6) tcp::setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, "IPV6_TCLASS", value);
    else tcp::setIntOption(fd, IPPROTO_IP, IP_TOS, "IP_TOS", value);
}

void setLingerOn(int fd, bool on, int seconds) {
    const ::linger value{on ? 1 : 0, seconds};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0) tcp::throwIo("Cannot set SO_LINGER", errno);
}

// Runs before the lock is taken or the platform asked, so a refused size changes nothing. For 0
// the text reads "Send buffer size must be at least 1 (got 0)".
void checkBufferSize(int bytes, const char* what) {
    if (bytes < 1)
        throw IllegalArgumentException(std::string(what) + " must be at least 1 (got " + std::to_string(bytes) + ")");
}

std::string describe(const tcp::Endpoint& endpoint) {
    return endpoint.address + " port " + std::to_string(endpoint.port);
}

} // namespace

namespace tcp {

// The text may lie in buffer or in fixed storage; converting it to the returned string copies it
// before buffer goes away.
std::string errorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer); // the GNU form: returns the text
}

void setIntOption(int fd, int level, int name, const char* label, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throwIo(std::string("Cannot set ") + label, errno);
}

// Flags come back as an int too, which is why flag() compares the result with 0.
int getIntOption(int fd, int level, int name, const char* label) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) throwIo(std::string("Cannot read ") + label, errno);
    return value;
}

// Works from the bytes alone, without a name lookup. sa_family picks the cast, so the pointer must
// lead to storage big enough for the family it names. Another family gives an empty address and
// port -1.
Endpoint endpointOf(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        // The port is kept in network byte order; without ntohs, port 80 (0x0050) would read as
        // 20480 (0x5000) on a little-endian machine.
        return {text, ntohs(in->sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        const int port = ntohs(in6->sin6_port);
        // The IPv4 address fills the last four of the sixteen bytes, hence the offset 12.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) { // an IPv4 peer of a dual-stack socket
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
            return {text, port};
        }
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        std::string numeric = text;
        // A link-local address is only meaningful together with its interface, so a scope id of 2
        // makes the text end in "%2". Zero means that no scope is given.
        if (in6->sin6_scope_id != 0) {
            numeric += '%';
            numeric += std::to_string(in6->sin6_scope_id);
        }
        return {numeric, port};
    }
    return {"", -1};
}

// sockaddr_storage has room for either family, so the descriptor's family need not be known here.
Endpoint localEndpointOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) throwIo("getsockname failed", errno);
    return endpointOf(reinterpret_cast<const sockaddr*>(&storage));
}

// The error number is a parameter because a caller may have to clean up between the failing call
// and this throw, and the cleanup can overwrite errno.
void throwIo(const std::string& what, int error) {
    throw IOException(what + ": " + tcp::errorText(error));
}

// Both ends are allowed: 0 and 65535 pass, -1 and 65536 are refused.
void checkPort(int port) {
    if (port < 0 || port > 65535) throw IllegalArgumentException("Port out of range: " + std::to_string(port));
}

} // namespace tcp

// Takes over a descriptor that is already connected, so connected_ is set here, after everything
// it vouches for is in place. fdValue_ reads fd_, which works because fd_ is declared first and
// members are initialised in declaration order.
TcpSocket::TcpSocket(UniqueFd fd, tcp::Endpoint local, tcp::Endpoint remote)
    : fd_(std::move(fd)), fdValue_(fd_.get()), local_(std::move(local)), remote_(std::move(remote)) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // The family comes from the socket, since the endpoint text shows a mapped IPv6 address as
    // IPv4. If the query fails, family_ stays AF_UNSPEC and the traffic class takes the IPv4
    // option.
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) == 0) family_ = storage.ss_family;
    connected_.store(true, std::memory_order_release);
}

// Claims the socket under the lock, then resolves and connects without it, so that close() can
// step in at any moment. After a failure the socket is unconnected again and may be given another
// connect(), with the options in pending_ still there; after close() it may not.
void TcpSocket::connect(const std::string& host, int port, int timeoutMs) {
    if (timeoutMs < 0)
        throw IllegalArgumentException("Connect timeout must not be negative (got " + std::to_string(timeoutMs) + ")");
    tcp::checkPort(port);
    {
        std::scoped_lock lock(stateMutex_);
        if (isClosed()) throw IOException(CLOSED);
        if (isConnected()) throw IOException("Socket is already connected");
        if (connecting_) throw IOException("Socket is already connecting");
        // Set under the same lock as the checks above, so two threads cannot both get past them.
        connecting_ = true;
    }
    // Created only once the claim is made, so a call refused above cannot clear the claim of the
    // one that is running.
    struct Done { // however this call ends, it no longer connects and leaves no half-made descriptor
        TcpSocket& s;
        ~Done() {
            std::scoped_lock lock(s.stateMutex_);
            s.connecting_ = false;
            // Also catches an exception thrown after connectTo stored the descriptor, for example
            // from localEndpointOf. After discardFd() there is nothing left to release and this
            // changes nothing.
            if (!s.isConnected()) {
                s.fdValue_.store(-1, std::memory_order_release);
                s.fd_.reset();
            }
        }
    } done{*this};

    // One deadline serves all addresses, and it starts before the lookup. With 5000 ms, a lookup
    // of 1000 ms and a first address that fails after 3000 ms, the second address has 1000 ms
    // left.
    const Deadline deadline = Deadline::after(timeoutMs);
    std::string failure;
    for (const auto& address : common::net::resolve(host, port)) {
        switch (connectTo(address, deadline, failure)) {
        case Attempt::CONNECTED:
            return;
        // The deadline is shared, so once it has passed no further address could get any time.
        case Attempt::TIMED_OUT:
            throw IOException(failure + " after " + std::to_string(timeoutMs) + " ms");
        case Attempt::FAILED:
            break; // the next address, if there is one
        }
    }
    // Each failed attempt overwrites the text, so the caller learns about the last address tried.
    throw IOException(failure);
}

// One attempt on one address. FAILED and TIMED_OUT come back with failure filled in and the
// descriptor released; a closed socket, a refused option or a failing setup call throws and so
// ends the whole connect().
TcpSocket::Attempt TcpSocket::connectTo(const SocketAddress& address, const Deadline& deadline, std::string& failure) {
    const tcp::Endpoint target = tcp::endpointOf(address.get());
    // Non-blocking while connecting, so that the wait has its own deadline.
    UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) tcp::throwIo("Cannot create socket", errno);
    const int raw = fd.get();
    {
        std::scoped_lock lock(stateMutex_);
        // Checking and storing under one lock leaves no gap: either close() came first and this
        // throws, or it comes later and finds the descriptor in fd_ to shut down.
        if (isClosed()) throw IOException(CLOSED);
        // Options must be on before the connect, because the receive buffer size, for one,
        // influences the window scale agreed in the handshake.
        applyPending(raw, address.family()); // a refused option fails the call, whatever address is next
        fd_ = std::move(fd);
        fdValue_.store(raw, std::memory_order_release);
        family_ = address.family();
    }
    // errno is taken at once, before another call can change it. For a non-blocking socket
    // EINPROGRESS is the usual value and only means that the wait has to follow.
    const int started = ::connect(raw, address.get(), address.length()) == 0 ? 0 : errno;
    // A close() that came before the connect found nothing to shut down; one
    // that comes after this check shuts the pending connect down and wakes the wait.
    if (started != 0 && isClosed()) {
        discardFd();
        throw IOException(CLOSED);
    }
    // No value means that the deadline passed first; otherwise the value is the connect's final
    // error number, 0 for success.
    const std::optional<int> settled = common::util::awaitConnect(raw, started, deadline);
    if (!settled) {
        discardFd();
        // A close during the wait is reported as such, even if the deadline ran out as well.
        if (isClosed()) throw IOException(CLOSED);
        failure = "Connect to " + describe(target) + " timed out";
        return Attempt::TIMED_OUT;
    }
    const int error = *settled;
    if (isClosed()) { // close() woke the wait
        discardFd();
        throw IOException(CLOSED);
    }
    if (error != 0) {
        discardFd();
        failure = "Connect to " + describe(target) + " failed: " + tcp::errorText(error);
        return Attempt::FAILED;
    }
    // Reads the flags first so that only O_NONBLOCK is cleared and the others stay as they are.
    const int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) { // blocking from now on
        // Saved because discardFd() releases the descriptor, which may change errno.
        const int e = errno;
        discardFd();
        tcp::throwIo("Cannot make the socket blocking", e);
    }
    // Both endpoints are written before the release store below. The endpoint getters test
    // connected_ with acquire and then read them without a lock, so setting the flag earlier would
    // let them see half-written strings.
    local_ = tcp::localEndpointOf(raw);
    remote_ = target;
    connected_.store(true, std::memory_order_release);
    return Attempt::CONNECTED;
}

// Only before the connection is made: no other thread uses the descriptor then,
// and close() reaches it only under the same lock.
void TcpSocket::discardFd() {
    std::scoped_lock lock(stateMutex_);
    // The published number goes first, so fdValue_ does not name a descriptor that has already
    // been given up.
    fdValue_.store(-1, std::memory_order_release);
    fd_.reset();
}

// Touches only the options that were asked for; the rest keep the platform's defaults. The first
// refusal throws and leaves the later ones unset. family is passed in because connectTo updates
// family_ only after this call.
void TcpSocket::applyPending(int fd, int family) const {
    const Pending& p = pending_;
    if (p.tcpNoDelay) tcp::setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", *p.tcpNoDelay);
    if (p.keepAlive) tcp::setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", *p.keepAlive);
    if (p.reuseAddress) tcp::setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", *p.reuseAddress);
    if (p.oobInline) tcp::setIntOption(fd, SOL_SOCKET, SO_OOBINLINE, "SO_OOBINLINE", *p.oobInline);
    if (p.sendBufferSize) tcp::setIntOption(fd, SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF", *p.sendBufferSize);
    if (p.receiveBufferSize) tcp::setIntOption(fd, SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF", *p.receiveBufferSize);
    if (p.linger) setLingerOn(fd, p.linger->first, p.linger->second);
    if (p.trafficClass) setTrafficClassOn(fd, family, *p.trafficClass);
}

// Closed is tested first because connected_ stays true after close(). The number may be used
// without the lock, since a connected socket keeps its descriptor until destruction.
int TcpSocket::connectedFd() const {
    if (isClosed()) throw IOException(CLOSED);
    if (!isConnected()) throw IOException("Socket is not connected");
    return fdValue_.load(std::memory_order_acquire);
}

TcpSocket::ReadResult TcpSocket::read(std::span<uint8_t> buffer, int waitMs) {
    const int fd = connectedFd();
    // A receive into no space returns 0, which the code below would take for the end of the
    // stream. The state was checked before this, so a closed socket still fails.
    if (buffer.empty()) return {ReadStatus::DATA, 0};
    // Set once outside the loop, so wakes that bring no data do not lengthen the wait.
    const Deadline deadline = Deadline::after(waitMs);
    for (;;) {
        if (!common::util::pollUntil(fd, POLLIN, deadline)) return {ReadStatus::TIMED_OUT, 0};
        // The shutdown in close() makes the descriptor readable with nothing to read; without this
        // check the caller would get END_OF_STREAM for its own side's close.
        if (isClosed()) throw IOException(CLOSED);
        // Non-blocking: a concurrent reader may have taken what woke us.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) return {ReadStatus::DATA, static_cast<std::size_t>(n)};
        if (n == 0) return {ReadStatus::END_OF_STREAM, 0};
        const int error = errno;
        // Nothing was received, so go back to the poll with whatever time is left.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
        if (isClosed()) throw IOException(CLOSED);
        tcp::throwIo("Read failed", error);
    }
}

// Sends piece by piece until the span is empty. The lock is held through the waits as well, so a
// second writer queues for the whole buffer; its state checks and stall time begin only when its
// turn comes.
void TcpSocket::write(std::span<const uint8_t> bytes, int64_t stallTimeoutMs) {
    std::scoped_lock lock(writeMutex_); // concurrent writers do not interleave
    const int fd = connectedFd();
    if (isOutputShutdown()) throw IOException("Socket output is shut down");
    // Kept because bytes shrinks with each send: with 100 bytes in all and 40 left, the stall
    // message says 60 of 100.
    const std::size_t total = bytes.size();
    Deadline deadline = Deadline::after(stallTimeoutMs);
    // MSG_NOSIGNAL makes a broken connection come back as EPIPE; without it the send would raise
    // SIGPIPE, which ends the process by default.
    while (!bytes.empty()) {
        // Non-blocking, so that the wait for room has a bound and sees a cancel.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            deadline = Deadline::after(stallTimeoutMs); // the peer read: the silence starts again
            continue;
        }
        // A return of 0 does not set errno, so a stale value must not be read; it is handled like
        // a full send buffer and waits for room.
        const int error = n < 0 ? errno : EAGAIN;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!common::util::pollUntil(fd, POLLOUT, deadline))
                throw IOException("The peer did not read within " + std::to_string(stallTimeoutMs) + " ms: " +
                                  std::to_string(total - bytes.size()) + " of " + std::to_string(total) +
                                  " bytes were written");
            if (isClosed()) throw IOException(CLOSED); // close() woke the wait
            continue;
        }
        // After close() the send fails because of the shutdown, so the closed state takes
        // precedence over that error.
        if (isClosed()) throw IOException(CLOSED);
        tcp::throwIo("Write failed", error);
    }
}

// Check, platform call and flag share one lock, so of two threads one succeeds and the other is
// told it was already done. The flag follows the call, so a failed attempt can be repeated.
void TcpSocket::shutdownInput() {
    std::scoped_lock lock(stateMutex_);
    const int fd = connectedFd();
    if (isInputShutdown()) throw IOException("Socket input is already shut down");
    if (::shutdown(fd, SHUT_RD) != 0) tcp::throwIo("Cannot shut down input", errno);
    inputShutdown_.store(true);
}

// Ends the sending direction only; the peer sees the end of the stream after the queued bytes, and
// read() keeps working. It does not take writeMutex_, so it does not wait for a running write(),
// whose next send then fails.
void TcpSocket::shutdownOutput() {
    std::scoped_lock lock(stateMutex_);
    const int fd = connectedFd();
    if (isOutputShutdown()) throw IOException("Socket output is already shut down");
    if (::shutdown(fd, SHUT_WR) != 0) tcp::throwIo("Cannot shut down output", errno);
    outputShutdown_.store(true);
}

void TcpSocket::close() {
    std::scoped_lock lock(stateMutex_);
    // The exchange lets just the first call go on. It comes before the shutdown so that a thread
    // woken by it is sure to find isClosed() true.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Wakes every blocked poll, recv, send and connect on it; the peer sees the end.
    if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR); // ENOTCONN after a reset: nothing to do
}

// Still answers after close(), because connected_ is not taken back. No lock is needed, as the
// endpoints do not change once connected.
tcp::Endpoint TcpSocket::localEndpoint() const {
    if (!isConnected()) return {"0.0.0.0", -1};
    return local_;
}

std::optional<tcp::Endpoint> TcpSocket::remoteEndpoint() const {
    if (!isConnected()) return std::nullopt;
    return remote_;
}

// slot selects the member of Pending that belongs to the option. The platform is asked first, so a
// value it refuses is not remembered; an accepted one is kept even when a descriptor exists,
// because the next address of a running connect gets a new socket.
void TcpSocket::setFlag(int level, int name, const char* label, bool on, std::optional<bool> Pending::*slot) {
    std::scoped_lock lock(stateMutex_);
    if (isClosed()) throw IOException(CLOSED);
    if (fd_.get() >= 0) tcp::setIntOption(fd_.get(), level, name, label, on ? 1 : 0);
    pending_.*slot = on;
}

// A descriptor answers for itself, even after close(). Without one the answer is the remembered
// wish, or false when none was made.
bool TcpSocket::flag(int level, int name, std::optional<bool> Pending::*slot) const {
    std::scoped_lock lock(stateMutex_);
    if (fd_.get() >= 0) return tcp::getIntOption(fd_.get(), level, name, "socket option") != 0;
    return (pending_.*slot).value_or(false);
}

void TcpSocket::setInt(int level, int name, const char* label, int value, std::optional<int> Pending::*slot) {
    std::scoped_lock lock(stateMutex_);
    if (isClosed()) throw IOException(CLOSED);
    if (fd_.get() >= 0) tcp::setIntOption(fd_.get(), level, name, label, value);
    pending_.*slot = value;
}

// The answer can differ from what was set. Linux doubles buffer sizes, so 8192 asked for before
// the connect reads 8192 until there is a descriptor, and usually 16384 from then on.
int TcpSocket::intOption(int level, int name, std::optional<int> Pending::*slot, int unset) const {
    std::scoped_lock lock(stateMutex_);
    if (fd_.get() >= 0) return tcp::getIntOption(fd_.get(), level, name, "socket option");
    return (pending_.*slot).value_or(unset);
}

// On, small writes leave at once instead of being gathered while earlier data is unacknowledged.
void TcpSocket::setTcpNoDelay(bool on) {
    setFlag(IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", on, &Pending::tcpNoDelay);
}

bool TcpSocket::tcpNoDelay() const {
    return flag(IPPROTO_TCP, TCP_NODELAY, &Pending::tcpNoDelay);
}

void TcpSocket::setKeepAlive(bool on) {
    setFlag(SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", on, &Pending::keepAlive);
}

bool TcpSocket::keepAlive() const {
    return flag(SOL_SOCKET, SO_KEEPALIVE, &Pending::keepAlive);
}

void TcpSocket::setReuseAddress(bool on) {
    setFlag(SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", on, &Pending::reuseAddress);
}

bool TcpSocket::reuseAddress() const {
    return flag(SOL_SOCKET, SO_REUSEADDR, &Pending::reuseAddress);
}

// read() does not ask for MSG_OOB, so urgent data reaches its callers only with this on.
void TcpSocket::setOobInline(bool on) {
    setFlag(SOL_SOCKET, SO_OOBINLINE, "SO_OOBINLINE", on, &Pending::oobInline);
}

bool TcpSocket::oobInline() const {
    return flag(SOL_SOCKET, SO_OOBINLINE, &Pending::oobInline);
}

void TcpSocket::setSendBufferSize(int bytes) {
    checkBufferSize(bytes, "Send buffer size");
    setInt(SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF", bytes, &Pending::sendBufferSize);
}

// Before there is a descriptor, 0 says that no size was chosen; it cannot be mistaken for a
// choice, since the setter refuses 0.
int TcpSocket::sendBufferSize() const {
    return intOption(SOL_SOCKET, SO_SNDBUF, &Pending::sendBufferSize, 0);
}

void TcpSocket::setReceiveBufferSize(int bytes) {
    checkBufferSize(bytes, "Receive buffer size");
    setInt(SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF", bytes, &Pending::receiveBufferSize);
}

int TcpSocket::receiveBufferSize() const {
    return intOption(SOL_SOCKET, SO_RCVBUF, &Pending::receiveBufferSize, 0);
}

// Stays in this object and is not given to the platform: the read() without a wait argument passes
// it on as its limit. A read that is already waiting keeps the deadline it started with.
void TcpSocket::setSoTimeout(int ms) {
    if (ms < 0) throw IllegalArgumentException("Read timeout must not be negative (got " + std::to_string(ms) + ")");
    if (isClosed()) throw IOException(CLOSED);
    soTimeoutMs_.store(ms);
}

void TcpSocket::setSoLinger(bool on, int seconds) {
    if (on && seconds < 0)
        throw IllegalArgumentException("Linger time must not be negative (got " + std::to_string(seconds) + ")");
    // (true, 70000) becomes 65535 and (false, -5) becomes 0: with linger off the seconds are
    // neither checked nor used.
    const int time = on ? std::min(seconds, MAX_LINGER_SECONDS) : 0;
    std::scoped_lock lock(stateMutex_);
    if (isClosed()) throw IOException(CLOSED);
    if (fd_.get() >= 0) setLingerOn(fd_.get(), on, time);
    pending_.linger = std::pair(on, time);
}

// 0 is a real answer, linger on with no time to wait, so off needs the separate value -1.
int TcpSocket::soLinger() const {
    std::scoped_lock lock(stateMutex_);
    if (fd_.get() < 0) return pending_.linger && pending_.linger->first ? pending_.linger->second : -1;
    ::linger value{};
    socklen_t length = sizeof value;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &value, &length) != 0) tcp::throwIo("Cannot read SO_LINGER", errno);
    return value.l_onoff ? value.l_linger : -1;
}

void TcpSocket::setTrafficClass(int value) {
    if (value < 0 || value > 255)
        throw IllegalArgumentException("Traffic class must be in range 0..255 (got " + std::to_string(value) + ")");
    std::scoped_lock lock(stateMutex_);
    if (isClosed()) throw IOException(CLOSED);
    // family_ was stored together with the descriptor under this lock, so the two match.
    if (fd_.get() >= 0) setTrafficClassOn(fd_.get(), family_, value);
    pending_.trafficClass = value;
}

int TcpSocket::trafficClass() const {
    std::scoped_lock lock(stateMutex_);
    if (fd_.get() < 0) return pending_.trafficClass.value_or(0);
    return family_ == AF_INET6 ? tcp::getIntOption(fd_.get(), IPPROTO_IPV6, IPV6_TCLASS, "IPV6_TCLASS")
                               : tcp::getIntOption(fd_.get(), IPPROTO_IP, IP_TOS, "IP_TOS");
}

} // namespace mcp
