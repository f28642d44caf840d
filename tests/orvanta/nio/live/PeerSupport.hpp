/*
 * Runs a program as a child process for the length of a test. The normal path is start(), then
 * waitListening() until the port answers, then stop(), which the destructor also calls. All of
 * them share pid_, where a value of zero or less means that there is no child to signal or reap.
 */
#pragma once
// Real peers for the live socket-engine tests: a process started on a free
// loopback port and stopped by its PID.
#include "../LoopbackSupport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A child process with its output in a log file; killed and reaped by PID.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    void start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
        std::vector<char*> args;
        // The pointers lead into the caller's strings, which stay valid up to execv. The list must
        // end with a null pointer.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The opened descriptors close on exec, but their dup2 copies do not, so the program
            // keeps just its three standard streams. If execv fails, the child leaves with 127 and
            // running() reports it as ended.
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
        // 100 rounds with pauses of 50 ms give the program about 5 seconds.
        for (int i = 0; i < 100; ++i) {
            if (!running()) return false;
            Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_storage ss{};
            socklen_t len;
            if (ipv6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(port);
                a->sin6_addr = in6addr_loopback;
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                a->sin_family = AF_INET;
                a->sin_port = htons(port);
                a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                len = sizeof *a;
            }
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped here, so its number may be reused; forgetting it keeps
            // stop() from signalling a stranger.
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Allows about 2 seconds, 100 times 20 ms, for an orderly end before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace testsupport
