#pragma once
// Real and scripted peers for the tests: a free loopback port, and a process
// started with its output in a log file, stopped and reaped by its PID.
#include "common/util/UniqueFd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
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

// A free loopback port, found by binding port 0 and letting go.
inline uint16_t freePort() { return ClosedPort().port(); }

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

    // Until something accepts connections on the loopback port, or the process ended.
    bool waitListening(uint16_t port, bool ipv6 = false) {
        for (int i = 0; i < 100; ++i) {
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
