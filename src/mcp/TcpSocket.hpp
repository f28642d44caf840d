#pragma once
// A plain blocking TCP socket of the socket tools, and the small platform
// helpers that it shares with TcpServerSocket.
#include "common/util/UniqueFd.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace common::net { class SocketAddress; }
namespace common::util { class Deadline; }

namespace mcp {

class TcpServerSocket;

namespace tcp {

// A numeric address (dotted decimal for IPv4, IPv4-mapped IPv6 shown as IPv4) and a port.
struct Endpoint {
    std::string address;
    int port = -1;
};

Endpoint endpointOf(const sockaddr* address);
Endpoint localEndpointOf(int fd);

std::string errorText(int error); // strerror, thread-safe
[[noreturn]] void throwIo(const std::string& what, int error); // IOException "<what>: <errorText>"
void setIntOption(int fd, int level, int name, const char* label, int value);
int getIntOption(int fd, int level, int name, const char* label);

void checkPort(int port);

} // namespace tcp

// Thread use: any method from any thread. Reads do not interleave (each is
// one receive) and writes are serialised by their own lock. close() may run
// while another thread is blocked in connect, read or write: it marks the
// socket closed and shuts the connection down, which wakes the blocked call;
// the descriptor itself is released only by the destructor, so a blocked
// thread can never end up on a reused descriptor number.
class TcpSocket {
public:
    enum class ReadStatus { DATA, END_OF_STREAM, TIMED_OUT };
    struct ReadResult {
        ReadStatus status;
        std::size_t bytes; // DATA: how many, else 0
    };

    // Unconnected: options set now are kept and go onto the connection's socket.
    TcpSocket() = default;
    ~TcpSocket() = default;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves host and tries its addresses in turn until one connects, all
    // within timeoutMs (0: no limit of its own; negative: refused).
    void connect(const std::string& host, int port, int timeoutMs);

    // One receive of at most buffer.size() bytes, waiting at most waitMs
    // (below 1: no limit) for it; the stored read timeout is not touched.
    ReadResult read(std::span<uint8_t> buffer, int waitMs);
    // The same, waiting at most the stored read timeout.
    ReadResult read(std::span<uint8_t> buffer) { return read(buffer, soTimeout()); }
    // Returns when every byte has been handed to the platform. A peer that
    // takes nothing for stallTimeoutMs (0 or less: no bound of its own) fails
    // it with "The peer did not read within N ms: M of K bytes were written";
    // the wait restarts whenever the socket takes bytes, and the thread's
    // cancelled call ends it within a poll step. Either leaves the socket open.
    void write(std::span<const uint8_t> bytes, int64_t stallTimeoutMs = 0);

    void shutdownInput();
    void shutdownOutput();
    // Safe to repeat and to run on several threads at once.
    void close();

    bool isConnected() const { return connected_.load(std::memory_order_acquire); }
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }
    bool isInputShutdown() const { return inputShutdown_.load(); }
    bool isOutputShutdown() const { return outputShutdown_.load(); }
    // Unconnected: "0.0.0.0" and port -1.
    tcp::Endpoint localEndpoint() const;
    // None until connected.
    std::optional<tcp::Endpoint> remoteEndpoint() const;

    void setTcpNoDelay(bool on);
    bool tcpNoDelay() const;
    void setKeepAlive(bool on);
    bool keepAlive() const;
    void setReuseAddress(bool on);
    bool reuseAddress() const;
    void setOobInline(bool on);
    bool oobInline() const;
    void setSendBufferSize(int bytes);    // at least 1
    int sendBufferSize() const;           // as the platform reports it
    void setReceiveBufferSize(int bytes); // at least 1
    int receiveBufferSize() const;
    void setSoTimeout(int ms);            // 0: no limit; negative refused
    int soTimeout() const { return soTimeoutMs_.load(); }
    // On with seconds (above 65535 taken as 65535), or off.
    void setSoLinger(bool on, int seconds);
    int soLinger() const; // -1 when off
    void setTrafficClass(int value); // 0..255: IP_TOS, or IPV6_TCLASS on IPv6
    int trafficClass() const;

private:
    friend class TcpServerSocket;

    // What was asked for before the descriptor existed.
    struct Pending {
        std::optional<bool> tcpNoDelay, keepAlive, reuseAddress, oobInline;
        std::optional<int> sendBufferSize, receiveBufferSize, trafficClass;
        std::optional<std::pair<bool, int>> linger;
    };

    // An accepted connection.
    TcpSocket(common::util::UniqueFd fd, tcp::Endpoint local, tcp::Endpoint remote);

    int connectedFd() const; // fails when closed or not connected
    void applyPending(int fd, int family) const;
    enum class Attempt { CONNECTED, FAILED, TIMED_OUT };
    Attempt connectTo(const common::net::SocketAddress& address, const common::util::Deadline& deadline,
                      std::string& failure);
    void discardFd();
    void setFlag(int level, int name, const char* label, bool on, std::optional<bool> Pending::*slot);
    bool flag(int level, int name, std::optional<bool> Pending::*slot) const;
    void setInt(int level, int name, const char* label, int value, std::optional<int> Pending::*slot);
    int intOption(int level, int name, std::optional<int> Pending::*slot, int unset) const;

    mutable std::mutex stateMutex_; // fd_ changes, closing, pending options
    std::mutex writeMutex_;         // one whole buffer at a time
    common::util::UniqueFd fd_;
    std::atomic<int> fdValue_{-1}; // fd_'s number, read without the lock once connected
    int family_ = AF_UNSPEC;
    Pending pending_;
    bool connecting_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> inputShutdown_{false};
    std::atomic<bool> outputShutdown_{false};
    std::atomic<int> soTimeoutMs_{0};
    tcp::Endpoint local_{"0.0.0.0", -1}; // written before connected_ is set
    tcp::Endpoint remote_;
};

} // namespace mcp
