#pragma once
// A listening TCP socket of the socket tools.
#include "mcp/TcpSocket.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mcp {

// Thread use: any method from any thread; concurrent accepts each take their
// own connection. close() may run while another thread waits in accept: it
// marks the listener closed and shuts it down, which wakes the wait and frees
// the port; the descriptor is released only by the destructor.
class TcpServerSocket {
public:
    static constexpr int DEFAULT_BACKLOG = 50;

    // Unbound: options set now go onto the socket that bind makes.
    TcpServerSocket() = default;
    ~TcpServerSocket() = default;
    TcpServerSocket(const TcpServerSocket&) = delete;
    TcpServerSocket& operator=(const TcpServerSocket&) = delete;

    // Resolves address and binds the first of its addresses that accepts the
    // bind; port 0 lets the system choose. A backlog below 1 means DEFAULT_BACKLOG.
    void bind(const std::string& address, int port, int backlog);

    // One connection, waiting at most timeoutMs for it (below 1: no limit);
    // null when the wait passed. The stored accept timeout is not touched.
    std::shared_ptr<TcpSocket> accept(int timeoutMs);
    // The same, waiting at most the stored accept timeout.
    std::shared_ptr<TcpSocket> accept() { return accept(soTimeout()); }

    // Safe to repeat and to run on several threads at once.
    void close();

    bool isBound() const { return bound_.load(std::memory_order_acquire); }
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }
    // Unbound: "0.0.0.0" and port -1.
    tcp::Endpoint localEndpoint() const;

    // On by default, so that a listener can come back on a port whose
    // earlier connections are still in TIME_WAIT.
    void setReuseAddress(bool on);
    bool reuseAddress() const;
    // Inherited by accepted connections; at least 1.
    void setReceiveBufferSize(int bytes);
    int receiveBufferSize() const;
    void setSoTimeout(int ms); // 0: no limit; negative refused
    int soTimeout() const { return soTimeoutMs_.load(); }

private:
    int boundFd() const; // fails when closed or not bound
    bool bindTo(const common::net::SocketAddress& address, int backlog, std::string& failure);

    mutable std::mutex stateMutex_; // fd_ changes, closing, options
    common::util::UniqueFd fd_;
    std::atomic<int> fdValue_{-1};
    bool reuseAddress_ = true;
    std::optional<int> receiveBufferSize_;
    std::atomic<bool> binding_{false};
    std::atomic<bool> bound_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int> soTimeoutMs_{0};
    tcp::Endpoint local_{"0.0.0.0", -1}; // written before bound_ is set
};

} // namespace mcp
