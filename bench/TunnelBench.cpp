// Local and remote tunnels against one private sshd on loopback, side by side
// with OpenSSH's `ssh -N -L` and `ssh -N -R` in one run, with the same cipher (aes128-gcm@openssh.com),
// the same loopback source and the same sink:
// - 1 GiB from a source through the tunnel to a sink that reads and drops it
//   (goal: at least OpenSSH's rate);
// - 200 short connections in a row, 1 KiB each way through an echo target
//   (goal: at least OpenSSH's connection rate).
// The targets run in this process; sshd and ssh are stopped by their PIDs.
#include "client/SshClient.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "peers/LivePeers.hpp"
#include "Rounds.hpp"
#include "SshdTransferSetup.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t SIZE = int64_t{1} << 30;
constexpr int RUNS = 3;
constexpr int CONNECTIONS = 200;
constexpr std::size_t SHORT = 1024;
const std::string CIPHER = "aes128-gcm@openssh.com";

using Setup = bench_support::SshdTransferSetup;
Setup* setup = nullptr;
std::map<std::string, std::vector<double>> figures;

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

private:
    uint16_t port_;
    testsupport::PeerProcess ssh_;
};

void bulk(benchmark::State& state, uint16_t port, const std::string& row) {
    const int fd = connectTo(port);
    const auto started = Clock::now();
    const int64_t got = sink(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(fd);
    if (got != SIZE) {
        state.SkipWithError("short transfer");
        return;
    }
    state.SetIterationTime(seconds);
    figures[row + " MB/s"].push_back(static_cast<double>(SIZE) / 1e6 / seconds);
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
    for (auto _ : state) bulk(state, ssh.port(), "openssh tunnel");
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
    try {
        Setup s(1);
        setup = &s;
        benchmark::RunSpecifiedBenchmarks();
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
