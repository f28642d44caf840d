#pragma once
// Real and scripted peers for the tests: a free loopback port, and a process
// started with its output in a log file, stopped and reaped by its PID.
#include "common/util/UniqueFd.hpp"

#include "../common/util/TestTime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

namespace peer_detail {

inline socklen_t loopbackAddress(sockaddr_storage& ss, uint16_t port, bool ipv6) {
    ss = {};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
}

} // namespace peer_detail

// A loopback port that refuses connections for as long as this lives: it is
// bound but never listens, so no parallel test can take it for a listener and
// the kernel never picks it as the source of a connect (which could meet
// itself). A port merely found free and let go gives neither promise.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_.get() < 0) throw std::runtime_error("socket failed");
        sockaddr_storage ss;
        socklen_t len = peer_detail::loopbackAddress(ss, 0, false);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            throw std::runtime_error("bind failed");
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    uint16_t port() const noexcept { return port_; }

private:
    common::util::UniqueFd fd_;
    uint16_t port_ = 0;
};

namespace peer_detail {

// The lowest port the kernel gives to connects and to bind(0); 32768 by default.
inline unsigned ephemeralLow() {
    unsigned low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

inline bool bindsOnLoopback(uint16_t port, bool ipv6) {
    common::util::UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return !ipv6;
    sockaddr_storage ss;
    const socklen_t len = loopbackAddress(ss, port, ipv6);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); // as the peers bind
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
    return ipv6 && errno == EADDRNOTAVAIL; // no IPv6 loopback here
}

} // namespace peer_detail

// A loopback port for a peer to listen on. A port found by bind(0) and let go
// can meanwhile become the source port of any connect, or another test
// program's "free" port. This one lies below the ephemeral range, so no
// connect takes it, and an abstract socket named after it claims it for this
// process's lifetime, so no test program running beside this one picks it.
inline uint16_t freePort() {
    static std::mutex mutex;
    static std::vector<common::util::UniqueFd> claims;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const unsigned high = peer_detail::ephemeralLow();
    constexpr unsigned LOW = 10000;
    if (high <= LOW + 1000) return ClosedPort().port(); // an unusual range: the old way
    std::lock_guard<std::mutex> lock(mutex);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(LOW + random() % (high - LOW));
        common::util::UniqueFd claim(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (claim.get() < 0) throw std::runtime_error("socket failed");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "zentrope-test-port-%u",
                                    static_cast<unsigned>(port));
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
        if (::bind(claim.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) continue; // claimed
        if (!peer_detail::bindsOnLoopback(port, false) || !peer_detail::bindsOnLoopback(port, true)) continue;
        claims.push_back(std::move(claim));
        return port;
    }
    throw std::runtime_error("no free loopback port");
}

// A child process with its output in a log file; killed and reaped by PID.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    void start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        exitStatus_.reset();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            if (in >= 0) ::dup2(in, 0);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }

    // Until something accepts connections on the loopback port, or the process
    // ended; a peer starting on a busy machine gets a scaled 5 s.
    bool waitListening(uint16_t port, bool ipv6 = false) {
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
        while (std::chrono::steady_clock::now() < end) {
            if (!running()) return false;
            common::util::UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_storage ss;
            const socklen_t len = peer_detail::loopbackAddress(ss, port, ipv6);
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 && !connectedToItself(fd.get()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Before anything listens on a port of the ephemeral range, a connect to it
    // may be given that same port as its own and connect to itself: that is
    // no listener.
    static bool connectedToItself(int fd) {
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
               ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
               localLength == peerLength && std::memcmp(&local, &peer, localLength) == 0;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped(status);
            return false;
        }
        return true;
    }

    // The exit status once the process ended by itself within the wait, else none.
    std::optional<int> waitExit(std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (running()) {
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exitStatus_;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped(status);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped(status);
    }

    pid_t pid() const noexcept { return pid_; }

private:
    void reaped(int status) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }

    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

} // namespace testsupport
