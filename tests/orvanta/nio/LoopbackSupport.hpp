/*
 * Gives tests real TCP peers inside their own process. Both servers start listening while they are
 * being constructed, so port() is valid and clients can connect as soon as the object exists, even
 * before its thread reaches accept. Their destructors shut the listening socket down to wake that
 * thread and then join it. Failures while setting up a socket throw, whereas the server threads
 * simply stop when a connection ends or fails.
 */
#pragma once
// Loopback sockets for the socket-engine tests: an owned fd, a connect helper,
// an echo server, and a scripted stand-in for a proxy that records what it was sent.
#include "common/util/UniqueFd.hpp"
#include "peers/PeerSupport.hpp" // freePort

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using Fd = common::util::UniqueFd;

inline std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// A listening loopback TCP socket on a free port, with the given backlog.
inline Fd listenLoopback(int backlog, uint16_t* port, bool ipv6 = false) {
    Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error("socket failed");
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind; getsockname then
    // reports which.
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), backlog) != 0)
        throw std::runtime_error("bind/listen failed");
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        throw std::runtime_error("getsockname failed");
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// IPv4 only. The connect completes once the kernel has queued the connection, so the server need
// not have called accept yet. A failed socket call shows up as a failed connect on fd -1.
inline Fd connectLoopback(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// Reads what arrives within the wait, up to max bytes.
inline std::string readAvailable(int fd, std::size_t max, int waitMs) {
    std::string out;
    // One deadline for the whole call, so data trickling in does not extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (out.size() < max) {
        // Rounded down to whole milliseconds: with less than one left, the loop ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        // Bytes beyond max stay in the socket for a later read: with max 5000, a full first chunk
        // of 4096 leaves at most 904 to ask for.
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, max - out.size()), 0);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// One accepted connection run through a script: wait for n bytes, send bytes,
// pause. Then it either closes at once or keeps reading until the client closes,
// recording every byte it was sent.
class ScriptedProxy {
public:
    // The parts run in field order, and a zero or empty one is skipped. The factories below fill
    // one field each, so a script reads as one action per step.
    struct Step {
        std::size_t expect = 0;
        std::vector<uint8_t> send;
        int pauseMs = 0;
    };
    static Step expect(std::size_t n) { return {n, {}, 0}; }
    static Step send(std::vector<uint8_t> bytes) { return {0, std::move(bytes), 0}; }
    static Step send(std::string_view text) { return {0, bytesOf(text), 0}; }
    static Step pause(int ms) { return {0, {}, ms}; }

    // Members are initialised in declaration order: port_ gets its 0 before listenLoopback writes
    // the real port into it, and the thread starts last, when all that run() uses exists.
    explicit ScriptedProxy(std::vector<Step> script, bool closeAfter = false)
        : listener_(listenLoopback(1, &port_)), thread_([this, script = std::move(script), closeAfter] {
              run(script, closeAfter);
          }) {}
    // The join waits for the script to finish. A proxy still reading returns only when its client
    // closes or stays silent for 10 seconds, so close the client first.
    ~ScriptedProxy() {
        ::shutdown(listener_.get(), SHUT_RDWR); // wakes an accept that never got a client
        thread_.join();
    }

    uint16_t port() const noexcept { return port_; }
    std::vector<uint8_t> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Waits for the client to be done (it closed its end) and returns all it sent.
    std::vector<uint8_t> receivedAll() {
        // At most 1000 naps of 10 ms, about 10 seconds; after that it returns whatever has been
        // recorded so far.
        for (int i = 0; i < 1000 && !finished_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return received();
    }

private:
    // True only if all n bytes arrived. Close, error or 10 seconds of silence give false, but what
    // came before that stays recorded.
    bool readInto(int fd, std::size_t n) {
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            uint8_t chunk[4096];
            // Never takes more than the step still expects, so bytes sent early are left for the
            // next step.
            const ssize_t got = ::recv(fd, chunk, std::min(n, sizeof chunk), 0);
            if (got <= 0) return false;
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), chunk, chunk + got);
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void run(const std::vector<Step>& script, bool closeAfter) {
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() >= 0) {
            bool ok = true;
            for (const auto& step : script) {
                if (!ok) break;
                if (step.expect) ok = readInto(client.get(), step.expect);
                if (!step.send.empty())
                    ok = ::send(client.get(), step.send.data(), step.send.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(step.send.size());
                if (step.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
            }
            // A count that is never reached, so reading goes on until the client closes, an error
            // occurs or 10 seconds pass in silence.
            if (ok && !closeAfter) readInto(client.get(), SIZE_MAX);
        }
        // Also set when no client came, so receivedAll() need not run out its time. The client's
        // fd closes just after this, when run() returns.
        finished_ = true;
    }

    uint16_t port_ = 0;
    Fd listener_;
    std::mutex mutex_;
    std::vector<uint8_t> received_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Echoes every connection's bytes back, on its own threads.
class EchoServer {
public:
    EchoServer() : listener_(listenLoopback(16, &port_)), acceptor_([this] { run(); }) {}
    // The order matters: once the acceptor is joined, nothing adds to the two lists any more, so
    // they can be walked without a lock. Shutting the clients down then wakes workers blocked in
    // recv, without which their joins could hang.
    ~EchoServer() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        for (auto& fd : clients_) ::shutdown(fd.get(), SHUT_RDWR);
        for (auto& t : workers_) t.join();
    }
    uint16_t port() const noexcept { return port_; }

private:
    void run() {
        while (!stopping_) {
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Only an interrupted accept is retried; any other error, including the one caused
                // by the destructor's shutdown, ends the thread.
                if (errno == EINTR) continue;
                return;
            }
            // The list owns the fd until the server is destroyed, so the plain number handed to
            // the worker stays valid and cannot be reused for another connection meanwhile.
            clients_.emplace_back(fd);
            workers_.emplace_back([fd] {
                char chunk[4096];
                for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                    if (::send(fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            });
        }
    }

    uint16_t port_ = 0;
    Fd listener_;
    std::atomic<bool> stopping_{false};
    std::list<Fd> clients_;
    std::list<std::thread> workers_;
    // Declared last, so that the thread finds every other member already constructed.
    std::thread acceptor_;
};

} // namespace testsupport
