#pragma once
// Loopback targets and clients for the tunnel tests: a listener (TCP on
// 127.0.0.1 or a Unix socket) whose connections each run a handler on a
// thread of their own, and blocking socket helpers. Test code only.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tunnel_test {

// The bytes of a pattern that differs per stream, so that crossed streams show.
inline std::vector<uint8_t> pattern(std::size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

inline bool writeAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Until end of stream or an error; what arrived.
inline std::vector<uint8_t> readAll(int fd, std::size_t limit = SIZE_MAX) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(65536);
    while (out.size() < limit) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), limit - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// True when the peer ends the stream (or resets it) within the time.
inline bool closedWithin(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

inline int connectTcp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// To the first address the name resolves to: a server binding the name with
// port 0 takes its port there and may find it taken by another test on the
// name's other addresses, where a connect would reach that test instead.
inline int connectTcp(const char* host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return -1;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

inline int connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes the descriptor when it goes.
struct Fd {
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// A listener whose every connection runs the handler on its own thread; the
// handler owns nothing, the server closes the socket after it.
class TargetServer {
public:
    using Handler = std::function<void(int fd)>;

    // TCP on 127.0.0.1, a port of the system's choice.
    explicit TargetServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0)
            throw std::runtime_error("target listener failed");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        start();
    }
    // A Unix socket at the path.
    TargetServer(const std::string& path, Handler handler) : handler_(std::move(handler)), path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0)
            throw std::runtime_error("target listener failed");
        start();
    }
    ~TargetServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> workers;
        {
            std::scoped_lock lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    uint16_t port() const noexcept { return port_; }
    int accepted() const noexcept { return accepted_.load(); }

    // Reads to the end, then writes it all back and ends its output.
    static void echo(int fd) {
        std::vector<uint8_t> buffer(65536);
        while (true) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!writeAll(fd, std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) return;
        }
        ::shutdown(fd, SHUT_WR);
    }

private:
    void start() {
        acceptor_ = std::thread([this] {
            while (!stopping_) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                accepted_++;
                std::scoped_lock lock(mutex_);
                open_.push_back(fd);
                workers_.emplace_back([this, fd] {
                    handler_(fd);
                    {
                        std::scoped_lock inner(mutex_);
                        std::erase(open_, fd);
                    }
                    ::close(fd);
                });
            }
        });
    }

    Handler handler_;
    std::string path_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

} // namespace tunnel_test
