// Local and remote tunnels against one private sshd on loopback, side by side
// with OpenSSH's `ssh -N -L` and `ssh -N -R` in one run, with the same cipher (aes128-gcm@openssh.com),
// the same loopback source and the same sink:
// - 1 GiB from a source through the tunnel to a sink that reads and drops it
//   (goal: at least OpenSSH's rate), with the CPU time sshd spends on it and
//   the client's side (this process, and ssh when it carries the tunnel);
// - 200 short connections in a row, 1 KiB each way through an echo target
//   (goal: at least OpenSSH's connection rate).
// Through a zentrope-mcp process's tunnel_open_local (ChannelLimit 2000)
// beside `ssh -N -L`, the resident memory of the tunnel's process:
// - 1,000 connections held idle, first having carried nothing, then 64 KiB
//   each way one connection after the other, then 64 KiB more all at once;
//   each figure taken after 5 s idle, per connection above the baseline
//   (goals: at most 8 KiB and 48 KiB, and below OpenSSH's); then all closed
//   (goal: back within 16 MiB of the baseline);
// - 1 GiB to a slow reader (a 16 KiB receive buffer read 4 KiB at a time):
//   the rate and the peak growth while it runs.
// The targets run in this process; zentrope-mcp, sshd and ssh are stopped by their PIDs.
#include "client/SshClient.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "peers/LivePeers.hpp"
#include "ProcessCpu.hpp"
#include "Rounds.hpp"
#include "SshdTransferSetup.hpp"
#include "StdioServer.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t SIZE = int64_t{1} << 30;
constexpr int RUNS = 5; // interleaved rounds per row: a median of five holds on a shared machine
constexpr int CONNECTIONS = 200;
constexpr std::size_t SHORT = 1024;
const std::string CIPHER = "aes128-gcm@openssh.com";

using Setup = bench_support::SshdTransferSetup;
Setup* setup = nullptr;
std::map<std::string, std::vector<double>> figures;

// The 1, 5 and 15 minute load averages, printed beside the figures: other work shares the machine.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool writeAll(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connectTo(uint16_t port) {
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

// A loopback target whose connections each run the handler on a thread of
// their own; the destructor ends the connections still open and joins them.
class Target {
public:
    explicit Target(std::function<void(int)> handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 256) != 0)
            throw std::runtime_error("target listen failed");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                open_.insert(fd);
                workers_.emplace_back([this, fd] {
                    handler_(fd);
                    // Closed under the lock, so the destructor never shuts down a reused number.
                    std::lock_guard closing(mutex_);
                    open_.erase(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~Target() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard lock(mutex_);
            for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& worker : workers_) worker.join();
    }
    uint16_t port() const { return port_; }

private:
    std::function<void(int)> handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

void source(int fd) {
    static const std::vector<uint8_t> block(1 << 20, 0x5a);
    for (int64_t left = SIZE; left > 0; left -= static_cast<int64_t>(block.size()))
        if (!writeAll(fd, block.data(), static_cast<std::size_t>(std::min<int64_t>(left, block.size())))) return;
}

void echo(int fd) {
    uint8_t buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        if (!writeAll(fd, buffer, static_cast<std::size_t>(n))) return;
}

// Reads to the end; the byte count.
int64_t sink(int fd) {
    std::vector<uint8_t> buffer(1 << 20);
    int64_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += n;
    return total;
}

// One connection: 1 KiB out, 1 KiB back.
bool shortExchange(uint16_t port) {
    static const std::vector<uint8_t> bytes(SHORT, 0x33);
    const int fd = connectTo(port);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes.data(), bytes.size());
    std::size_t got = 0;
    uint8_t back[SHORT];
    while (ok && got < SHORT) {
        const ssize_t n = ::recv(fd, back + got, SHORT - got, 0);
        ok = n > 0;
        if (ok) got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

std::shared_ptr<common::forwarding::ForwardingHandle> tunnel(client::SshClient& client, uint16_t destination) {
    common::forwarding::ForwardingRequest::ForwardingRequestBuilder builder;
    builder.withProtocol(common::forwarding::ForwardingRequest::Protocol::TCP)
        .withBindAddress("127.0.0.1")
        .withDestination("127.0.0.1", destination);
    return client.bindLocal(builder.build());
}

// The server's side of a remote tunnel: port 0, so the bound port comes from the reply.
std::shared_ptr<common::forwarding::ForwardingHandle> remoteTunnel(client::SshClient& client, uint16_t destination) {
    common::forwarding::ForwardingRequest::ForwardingRequestBuilder builder;
    builder.withBindAddress("127.0.0.1").withBindPort(0).withDestination("127.0.0.1", destination);
    return client.bindRemote(builder.build());
}

std::shared_ptr<client::SshClient> connect() {
    using Permission = common::forwarding::ForwardingPolicy::ForwardingPermission;
    std::shared_ptr<common::policy::Policy> policy =
        common::forwarding::ForwardingPolicy::ForwardingPolicyBuilder().addPermissions(Permission::TCP).build();
    return setup->connect(CIPHER, {policy});
}

// Whether a socket listens on 127.0.0.1:port, read from /proc/net/tcp: a
// probe connection would go through the tunnel and reach the target.
bool listening(uint16_t port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// `ssh -N -L` (local) or `ssh -N -R` (remote) from a free port to the
// destination; stopped by its PID.
class OpenSshTunnel {
public:
    OpenSshTunnel(const char* direction, uint16_t destination) : port_(testsupport::freePort()) {
        ssh_.start({"/usr/bin/ssh", "-F", setup->sshConfig().string(), "-c", CIPHER, "-N", "-o",
                    "ExitOnForwardFailure=yes", direction,
                    "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(destination), "t"},
                   setup->scratch() / "ssh.log");
        for (int i = 0; i < 400 && ssh_.running(); ++i) {
            if (listening(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const auto log = testsupport::readFile(setup->scratch() / "ssh.log");
        throw std::runtime_error(std::string("ssh ") + direction + " did not listen: " +
                                 std::string(log.begin(), log.end()));
    }
    uint16_t port() const { return port_; }
    pid_t pid() const { return ssh_.pid(); }

private:
    uint16_t port_;
    testsupport::PeerProcess ssh_;
};

// The children of a process, from every one of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) out.push_back(child);
    }
    return out;
}

std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The CPU seconds of sshd's session processes (the descendants of our sshd
// child): they live as long as the tunnel's connection, which outlasts a transfer.
double sshdSessionSeconds() {
    double total = 0;
    for (const pid_t child : childrenOf(::getpid())) {
        if (commandOf(child) != "sshd") continue;
        std::vector<pid_t> pending = childrenOf(child);
        while (!pending.empty()) {
            const pid_t pid = pending.back();
            pending.pop_back();
            total += bench_support::cpuSecondsOf(pid);
            for (const pid_t next : childrenOf(pid)) pending.push_back(next);
        }
    }
    return total;
}

// The client's side: this process (the source, the sink and our client), and
// OpenSSH's client when it carries the tunnel.
double clientSeconds(pid_t ssh) {
    return bench_support::cpuSecondsOf(::getpid()) + (ssh > 0 ? bench_support::cpuSecondsOf(ssh) : 0);
}

void bulk(benchmark::State& state, uint16_t port, const std::string& row, pid_t ssh = 0) {
    const int fd = connectTo(port);
    const double sshdBefore = sshdSessionSeconds();
    const double clientBefore = clientSeconds(ssh);
    const auto started = Clock::now();
    const int64_t got = sink(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double sshdCpu = sshdSessionSeconds() - sshdBefore;
    const double ownCpu = clientSeconds(ssh) - clientBefore;
    ::close(fd);
    if (got != SIZE) {
        state.SkipWithError("short transfer");
        return;
    }
    state.SetIterationTime(seconds);
    figures[row + " MB/s"].push_back(static_cast<double>(SIZE) / 1e6 / seconds);
    figures[row + " sshd CPU ms/GiB"].push_back(1000 * sshdCpu);
    figures[row + " client side CPU ms/GiB"].push_back(1000 * ownCpu);
}

void shortRun(benchmark::State& state, uint16_t port, const std::string& row) {
    const auto started = Clock::now();
    for (int i = 0; i < CONNECTIONS; ++i)
        if (!shortExchange(port)) {
            state.SkipWithError("short exchange failed");
            return;
        }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    figures[row + " connections/s"].push_back(CONNECTIONS / seconds);
}

void BM_TunnelBulk(benchmark::State& state) {
    Target target(source);
    auto client = connect();
    auto handle = tunnel(*client, target.port());
    for (auto _ : state) bulk(state, static_cast<uint16_t>(*handle->boundPort()), "ours tunnel");
    handle->close(true);
    client->close();
}

void BM_OpenSshTunnelBulk(benchmark::State& state) {
    Target target(source);
    OpenSshTunnel ssh("-L", target.port());
    for (auto _ : state) bulk(state, ssh.port(), "openssh tunnel", ssh.pid());
}

void BM_TunnelShortConnections(benchmark::State& state) {
    Target target(echo);
    auto client = connect();
    auto handle = tunnel(*client, target.port());
    for (auto _ : state) shortRun(state, static_cast<uint16_t>(*handle->boundPort()), "ours tunnel");
    handle->close(true);
    client->close();
}

void BM_OpenSshTunnelShortConnections(benchmark::State& state) {
    Target target(echo);
    OpenSshTunnel ssh("-L", target.port());
    for (auto _ : state) shortRun(state, ssh.port(), "openssh tunnel");
}

// ---- Remote tunnels: the source connects on the server's side, the sink is local ----

// The byte counts of the connections the local sink has read to their end.
class SinkTotals {
public:
    void add(int64_t total) {
        {
            std::lock_guard lock(mutex_);
            totals_.push_back(total);
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        totals_.clear();
    }
    std::optional<int64_t> next(std::chrono::seconds wait) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, wait, [this] { return !totals_.empty(); })) return std::nullopt;
        const int64_t total = totals_.front();
        totals_.pop_front();
        return total;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int64_t> totals_;
};

SinkTotals sunk;
void countingSink(int fd) { sunk.add(sink(fd)); }

// 1 GiB written on the server's side; timed until the local sink has read it all.
void remoteBulk(benchmark::State& state, uint16_t port, const std::string& row) {
    sunk.clear();
    const int fd = connectTo(port);
    const auto started = Clock::now();
    source(fd);
    ::shutdown(fd, SHUT_WR);
    const auto got = sunk.next(std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(fd);
    if (got != SIZE) {
        state.SkipWithError(got ? "short transfer" : "the sink saw no end");
        return;
    }
    state.SetIterationTime(seconds);
    figures[row + " MB/s"].push_back(static_cast<double>(SIZE) / 1e6 / seconds);
}

void BM_RemoteTunnelBulk(benchmark::State& state) {
    Target target(countingSink);
    auto client = connect();
    auto handle = remoteTunnel(*client, target.port());
    for (auto _ : state) remoteBulk(state, static_cast<uint16_t>(*handle->boundPort()), "ours remote tunnel");
    handle->close(true);
    client->close();
}

void BM_OpenSshRemoteTunnelBulk(benchmark::State& state) {
    Target target(countingSink);
    OpenSshTunnel ssh("-R", target.port());
    for (auto _ : state) remoteBulk(state, ssh.port(), "openssh remote tunnel");
}

void BM_RemoteTunnelShortConnections(benchmark::State& state) {
    Target target(echo);
    auto client = connect();
    auto handle = remoteTunnel(*client, target.port());
    for (auto _ : state) shortRun(state, static_cast<uint16_t>(*handle->boundPort()), "ours remote tunnel");
    handle->close(true);
    client->close();
}

void BM_OpenSshRemoteTunnelShortConnections(benchmark::State& state) {
    Target target(echo);
    OpenSshTunnel ssh("-R", target.port());
    for (auto _ : state) shortRun(state, ssh.port(), "openssh remote tunnel");
}

// ---- Memory of forwarded connections: zentrope-mcp's tunnel beside `ssh -N -L` ----

constexpr int IDLE_CONNECTIONS = 1000;
constexpr int WARM_CONNECTIONS = 20;
constexpr std::size_t CARRIED = 64 * 1024;
constexpr auto IDLE_WAIT = std::chrono::seconds(5);

// VmRSS of a process in KiB, 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An echo target for many connections on one thread: what a connection sends
// comes back, and it stops reading while its echo waits. Counts the
// connections it took and those that ended.
class EchoHub {
public:
    EchoHub() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1024) != 0)
            throw std::runtime_error("echo listen failed");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
        watch(wake_, EPOLLIN, EPOLL_CTL_ADD);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoHub() {
        stop_ = true;
        const uint64_t one = 1;
        [[maybe_unused]] const auto woken = ::write(wake_, &one, sizeof one);
        thread_.join();
        for (const auto& [fd, pending] : pending_) ::close(fd);
        ::close(listener_);
        ::close(wake_);
        ::close(epoll_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int ended() const { return ended_.load(); }

private:
    void watch(int fd, uint32_t events, int op) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(epoll_, op, fd, &e);
    }
    void end(int fd) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        pending_.erase(fd);
        ::close(fd);
        ++ended_;
    }
    void run() {
        std::vector<uint8_t> buffer(65536);
        epoll_event events[128];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events, 128, 200);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) continue;
                if (fd == listener_) {
                    for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                        pending_[c];
                        watch(c, EPOLLIN, EPOLL_CTL_ADD);
                        ++accepted_;
                    }
                    continue;
                }
                auto& waiting = pending_[fd];
                if (!waiting.empty()) {
                    const ssize_t w = ::send(fd, waiting.data(), waiting.size(), MSG_NOSIGNAL);
                    if (w < 0 && errno != EAGAIN) {
                        end(fd);
                        continue;
                    }
                    if (w > 0) waiting.erase(waiting.begin(), waiting.begin() + w);
                    if (waiting.empty()) watch(fd, EPOLLIN, EPOLL_CTL_MOD);
                    continue;
                }
                const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (r == 0 || (r < 0 && errno != EAGAIN)) {
                    end(fd);
                    continue;
                }
                if (r < 0) continue;
                ssize_t w = ::send(fd, buffer.data(), static_cast<std::size_t>(r), MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN) {
                    end(fd);
                    continue;
                }
                if (w < 0) w = 0;
                if (w < r) {
                    waiting.assign(buffer.begin() + w, buffer.begin() + r);
                    watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
                }
            }
        }
    }

    int listener_ = -1, epoll_ = -1, wake_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, ended_{0};
    std::map<int, std::vector<uint8_t>> pending_; // the echo thread's
    std::thread thread_;
};

// Connections to one port, held open; all of them can carry bytes out and back at once.
class ClientSet {
public:
    ~ClientSet() { closeAll(); }
    bool open(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port);
            if (fd < 0) return false;
            fds_.push_back(fd);
        }
        return true;
    }
    // Each connection writes size bytes and reads as many back, wave
    // connections at a time; false when one ends first or two minutes pass.
    bool exchange(std::size_t size, std::size_t wave) {
        for (const int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const auto end = Clock::now() + std::chrono::minutes(2);
        for (std::size_t first = 0; first < fds_.size(); first += wave)
            if (!exchange(std::span(fds_).subspan(first, std::min(wave, fds_.size() - first)), size, end)) return false;
        return true;
    }
    void closeAll() {
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    static bool exchange(std::span<const int> fds, std::size_t size, Clock::time_point end) {
        static const std::vector<uint8_t> bytes(CARRIED, 0x6b);
        std::vector<uint8_t> back(65536);
        std::vector<std::size_t> sent(fds.size(), 0), got(fds.size(), 0);
        std::vector<pollfd> polls(fds.size());
        for (std::size_t done = 0; done < fds.size();) {
            if (Clock::now() > end) return false;
            for (std::size_t i = 0; i < fds.size(); ++i)
                polls[i] = {fds[i], static_cast<short>((sent[i] < size ? POLLOUT : 0) | (got[i] < size ? POLLIN : 0)),
                            0};
            if (::poll(polls.data(), polls.size(), 1000) < 0) return false;
            done = 0;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (sent[i] < size && (polls[i].revents & POLLOUT)) {
                    const ssize_t n = ::send(fds[i], bytes.data(), std::min(size - sent[i], bytes.size()), MSG_NOSIGNAL);
                    if (n < 0 && errno != EAGAIN) return false;
                    if (n > 0) sent[i] += static_cast<std::size_t>(n);
                }
                if (got[i] < size && (polls[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = ::recv(fds[i], back.data(), std::min(size - got[i], back.size()), 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
                    if (n > 0) got[i] += static_cast<std::size_t>(n);
                }
                done += sent[i] == size && got[i] == size;
            }
        }
        return true;
    }

    std::vector<int> fds_;
};

// One zentrope-mcp process signed in to the sshd, with local tunnels of its own.
class McpTunnels {
public:
    McpTunnels()
        : server_({"-Dzentrope.knownHostsFile=" + setup->knownHosts().string(), "-Dzentrope.hostKeyPolicy=strict",
                   "-Dzentrope.Ciphers=" + CIPHER, "-Dzentrope.ChannelLimit=2000"},
                  home()) {
        const auto answer = server_.callToolChecked(
            "ssh_connect", {{"host", "127.0.0.1"}, {"port", setup->port()}, {"username", Setup::user()},
                            {"privateKeyPath", setup->key().string()}, {"torvaneEnabled", false}});
        ssh_ = answer["structuredContent"]["sshHandle"].get<std::string>();
    }
    // A tunnel_open_local from a port chosen on 127.0.0.1 to the destination: the port.
    uint16_t open(uint16_t destination) {
        const auto answer = server_.callToolChecked(
            "tunnel_open_local", {{"sshHandle", ssh_}, {"bindAddress", "127.0.0.1"}, {"bindPort", 0},
                                  {"destinationAddress", "127.0.0.1"}, {"destinationPort", destination}});
        return answer["structuredContent"]["boundPort"].get<uint16_t>();
    }
    pid_t pid() const { return server_.pid(); }

private:
    static std::filesystem::path home() {
        const auto path = setup->scratch() / "mcp-home";
        std::filesystem::create_directories(path);
        return path;
    }

    bench_support::StdioServer server_;
    std::string ssh_;
};

// The three memory figures of one tunnel's process, recorded under the row's name.
void idleMemory(benchmark::State& state, pid_t pid, uint16_t port, EchoHub& echo, const std::string& row) {
    const auto started = Clock::now();
    const auto settled = [&] { return echo.ended() == echo.accepted(); };
    {
        // What every tunnel allocates once (threads, pools, tables) goes into the baseline.
        ClientSet warm;
        if (!warm.open(port, WARM_CONNECTIONS) || !warm.exchange(CARRIED, WARM_CONNECTIONS)) {
            state.SkipWithError("warm-up failed");
            return;
        }
    }
    if (!waitUntil(settled, std::chrono::seconds(30))) {
        state.SkipWithError("warm-up connections did not end");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long base = residentKiB(pid);
    const int before = echo.accepted();
    ClientSet clients;
    if (!clients.open(port, IDLE_CONNECTIONS) ||
        !waitUntil([&] { return echo.accepted() - before == IDLE_CONNECTIONS; }, std::chrono::seconds(120))) {
        state.SkipWithError("the connections did not all reach the target");
        return;
    }
    std::this_thread::sleep_for(IDLE_WAIT);
    const long empty = residentKiB(pid);
    // One connection after the other, then all of them together.
    if (!clients.exchange(CARRIED, 1)) {
        state.SkipWithError("an exchange failed");
        return;
    }
    std::this_thread::sleep_for(IDLE_WAIT);
    const long carried = residentKiB(pid);
    if (!clients.exchange(CARRIED, IDLE_CONNECTIONS)) {
        state.SkipWithError("an exchange failed");
        return;
    }
    std::this_thread::sleep_for(IDLE_WAIT);
    const long together = residentKiB(pid);
    clients.closeAll();
    if (!waitUntil(settled, std::chrono::seconds(120))) {
        state.SkipWithError("the connections did not all end");
        return;
    }
    std::this_thread::sleep_for(IDLE_WAIT);
    const long after = residentKiB(pid);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    figures[row + " idle KiB/connection, carried nothing"].push_back(double(empty - base) / IDLE_CONNECTIONS);
    figures[row + " idle KiB/connection, carried 64 KiB each way in turn"].push_back(double(carried - base) /
                                                                                     IDLE_CONNECTIONS);
    figures[row + " idle KiB/connection, then 64 KiB each way all at once"].push_back(double(together - base) /
                                                                                      IDLE_CONNECTIONS);
    figures[row + " MiB above baseline after all closed"].push_back(double(after - base) / 1024);
    std::printf("%s: baseline %ld KiB, 1000 idle %ld KiB, after 64 KiB each way in turn %ld KiB, then all at "
                "once %ld KiB, all closed %ld KiB\n",
                row.c_str(), base, empty, carried, together, after);
}

void BM_TunnelIdleMemory(benchmark::State& state) {
    EchoHub echo;
    McpTunnels mcp;
    const uint16_t port = mcp.open(echo.port());
    for (auto _ : state) idleMemory(state, mcp.pid(), port, echo, "ours tunnel");
}

void BM_OpenSshTunnelIdleMemory(benchmark::State& state) {
    EchoHub echo;
    OpenSshTunnel ssh("-L", echo.port());
    for (auto _ : state) idleMemory(state, ssh.pid(), ssh.port(), echo, "openssh tunnel");
}

// 1 GiB to a reader with a 16 KiB receive buffer that reads 4 KiB at a time;
// the peak resident growth of the tunnel's process while it runs.
void slowReader(benchmark::State& state, pid_t pid, uint16_t port, const std::string& row) {
    const long base = residentKiB(pid);
    std::atomic<long> peak{base};
    std::atomic<bool> reading{true};
    std::thread sampler([&] {
        while (reading) {
            peak = std::max(peak.load(), residentKiB(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t got = -1;
    const auto started = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        got = 0;
        uint8_t buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got += n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(fd);
    reading = false;
    sampler.join();
    if (got != SIZE) {
        state.SkipWithError("short transfer");
        return;
    }
    state.SetIterationTime(seconds);
    figures[row + " slow reader MB/s"].push_back(static_cast<double>(SIZE) / 1e6 / seconds);
    figures[row + " slow reader peak growth MiB"].push_back(double(peak.load() - base) / 1024);
}

void BM_TunnelSlowReader(benchmark::State& state) {
    Target target(source);
    McpTunnels mcp;
    const uint16_t port = mcp.open(target.port());
    for (auto _ : state) slowReader(state, mcp.pid(), port, "ours tunnel");
}

void BM_OpenSshTunnelSlowReader(benchmark::State& state) {
    Target target(source);
    OpenSshTunnel ssh("-L", target.port());
    for (auto _ : state) slowReader(state, ssh.pid(), ssh.port(), "openssh tunnel");
}

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    common::publickey::installComponents();
    benchmark::Initialize(&argc, argv);
    // Ours and OpenSSH's take turns, a round of every row at a time.
    bench_support::registerRounds({{"BM_TunnelBulk", BM_TunnelBulk},
                                   {"BM_OpenSshTunnelBulk", BM_OpenSshTunnelBulk},
                                   {"BM_TunnelShortConnections", BM_TunnelShortConnections},
                                   {"BM_OpenSshTunnelShortConnections", BM_OpenSshTunnelShortConnections},
                                   {"BM_RemoteTunnelBulk", BM_RemoteTunnelBulk},
                                   {"BM_OpenSshRemoteTunnelBulk", BM_OpenSshRemoteTunnelBulk},
                                   {"BM_RemoteTunnelShortConnections", BM_RemoteTunnelShortConnections},
                                   {"BM_OpenSshRemoteTunnelShortConnections", BM_OpenSshRemoteTunnelShortConnections}},
                                  RUNS);
    bench_support::registerRounds({{"BM_TunnelIdleMemory", BM_TunnelIdleMemory},
                                   {"BM_OpenSshTunnelIdleMemory", BM_OpenSshTunnelIdleMemory}},
                                  1);
    bench_support::registerRounds({{"BM_TunnelSlowReader", BM_TunnelSlowReader},
                                   {"BM_OpenSshTunnelSlowReader", BM_OpenSshTunnelSlowReader}},
                                  RUNS);
    try {
        Setup s(1);
        setup = &s;
        std::printf("load average at the start: %s\n", loadAverage().c_str());
        benchmark::RunSpecifiedBenchmarks();
        std::printf("load average at the end: %s\n", loadAverage().c_str());
        setup = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    for (const auto& [name, values] : figures) std::printf("median %s: %.1f\n", name.c_str(), median(values));
    // Ours over OpenSSH per row: 1 or more meets the goal.
    for (const auto& [name, values] : figures) {
        if (name.rfind("ours ", 0) != 0) continue;
        const auto theirs = figures.find("openssh " + name.substr(5));
        if (theirs == figures.end() || median(theirs->second) == 0) continue;
        std::printf("ratio ours/openssh %s: %.2f\n", name.substr(5).c_str(), median(values) / median(theirs->second));
    }
    return 0;
}
