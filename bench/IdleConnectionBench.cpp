// Idle authenticated connections to one private sshd on loopback: 100 made
// one after another with SshClient and held, the resident memory each adds
// above the process's baseline, beside the resident size of 100 idle
// `ssh -N` clients of the same server in the same run; then the CPU time the
// process uses over 30 s idle with the keep-alive on (IdleConnectionTimeout 0)
// at the default KeepAliveInterval of 30 s, and over 30 s more at an interval
// of 1 s (a ping a second per connection, so the cost of one ping shows).
// Goals: at most 128 KiB per idle connection, and CPU time near zero (no busy
// waiting). The
// server, its keys and the client files live in a temporary directory removed
// at the end; sshd and every ssh are stopped by their PIDs.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "client/SshClientContext.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr int CONNECTIONS = 100;
constexpr auto IDLE_PERIOD = 30s;

// VmRSS of a process in KiB, 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Setup {
public:
    Setup() : sshd_(dir_.path(), false, config()) {
        key_ = dir_.path() / "id_ed25519";
        if (!testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key_.string() +
                                     " </dev/null"))
            throw std::runtime_error("ssh-keygen failed");
        std::filesystem::copy_file(key_.string() + ".pub", dir_.path() / "authorized_keys");
        if (const auto problem = sshd_.start(); !problem.empty()) throw std::runtime_error(problem);
        const auto scan = testsupport::runCommand("/usr/bin/ssh-keyscan -t ed25519 -p " +
                                                  std::to_string(sshd_.port()) + " 127.0.0.1 2>/dev/null");
        if (!scan || scan->empty()) throw std::runtime_error("ssh-keyscan found no key");
        testsupport::writeFile(knownHosts(), *scan);
        testsupport::writeFile(sshConfig(), "Host t\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd_.port()) +
                                                "\n  User " + user() + "\n  IdentityFile " + key_.string() +
                                                "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                                knownHosts().string() +
                                                "\n  StrictHostKeyChecking yes\n  BatchMode yes\n"
                                                "  PermitLocalCommand yes\n  LogLevel ERROR\n");
        using common::util::ProcessSettings;
        ProcessSettings::set(client::KnownHosts::FILE_SETTING, knownHosts().string());
        ProcessSettings::set(client::KnownHosts::POLICY_SETTING, "strict");
        ProcessSettings::set("zentrope.IdleConnectionTimeout", "0");
    }
    ~Setup() { sshd_.stop(); }

    uint16_t port() const { return sshd_.port(); }
    const std::filesystem::path& key() const { return key_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path sshConfig() const { return dir_.path() / "ssh_config"; }
    static std::string user() {
        const passwd* entry = ::getpwuid(::geteuid());
        return entry ? entry->pw_name : "root";
    }

private:
    // Room for every connection: sshd refuses starts beyond MaxStartups only
    // while they are unauthenticated, and these are made one at a time.
    std::string config() const {
        return "AuthorizedKeysFile " + (dir_.path() / "authorized_keys").string() + "\nLogLevel ERROR\n";
    }
    std::filesystem::path knownHosts() const { return dir_.path() / "known_hosts"; }

    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer sshd_;
    std::filesystem::path key_;
};

Setup* setup = nullptr;
double oursKiB = 0, opensshKiB = 0, idleCpuMs = 0, pingingCpuMs = 0;

// CPU time of the process over the idle period, in milliseconds.
double idleCpu() {
    const double before = cpuSeconds();
    std::this_thread::sleep_for(IDLE_PERIOD);
    return (cpuSeconds() - before) * 1000;
}

std::shared_ptr<client::SshClient> connectOne() {
    auto client = client::SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", setup->port())
                      .withUsername(Setup::user())
                      .withPrivateKeyFile(setup->key())
                      .build();
    if (!client->isAuthenticated()) throw std::runtime_error("not authenticated");
    return client;
}

void closeAll(std::vector<std::shared_ptr<client::SshClient>>& clients) {
    for (auto& c : clients) {
        c->getConnection()->setDisconnectWait(10s);
        c->close();
    }
    clients.clear();
}

// 100 held connections, then 30 s idle with them: memory per connection and CPU time.
void BM_SshClientIdleConnections(benchmark::State& state) {
    for (auto _ : state) {
        // One connection first, so that the pools and tables that every
        // connection shares are in the baseline.
        {
            std::vector<std::shared_ptr<client::SshClient>> warm{connectOne()};
            closeAll(warm);
        }
        const long baseline = residentKiB(0);
        std::vector<std::shared_ptr<client::SshClient>> clients;
        try {
            for (int i = 0; i < CONNECTIONS; ++i) clients.push_back(connectOne());
        } catch (const std::exception& e) {
            closeAll(clients);
            state.SkipWithError(e.what());
            return;
        }
        const long held = residentKiB(0);
        oursKiB = double(held - baseline) / CONNECTIONS;

        idleCpuMs = idleCpu();
        for (const auto& c : clients) c->getContext()->setKeepAliveInterval(1);
        pingingCpuMs = idleCpu();
        int open = 0;
        for (const auto& c : clients) open += c->isConnectionOpen();
        closeAll(clients);
        if (open != CONNECTIONS) {
            state.SkipWithError("connections ended while idle");
            return;
        }
        state.counters["KiB_per_connection"] = oursKiB;
        state.counters["idle_cpu_ms_30s"] = idleCpuMs;
        state.counters["pinging_cpu_ms_30s"] = pingingCpuMs;
    }
}

// 100 `ssh -N` clients of the same server, each known to be signed in once
// its LocalCommand has left a mark; their resident size, one by one.
void BM_OpenSshIdleClients(benchmark::State& state) {
    const std::string config = setup->sshConfig().string();
    for (auto _ : state) {
        std::vector<pid_t> pids;
        long total = 0;
        bool ok = true;
        for (int i = 0; i < CONNECTIONS && ok; ++i) {
            const auto mark = setup->dir() / ("ready-" + std::to_string(i));
            const std::string local = "LocalCommand=touch " + mark.string();
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            const char* argv[] = {"/usr/bin/ssh", "-N", "-F", config.c_str(), "-o", local.c_str(), "t", nullptr};
            pid_t pid = -1;
            const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (spawned != 0) {
                ok = false;
                break;
            }
            pids.push_back(pid);
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(5ms);
            ok = std::filesystem::exists(mark);
        }
        if (ok)
            for (const pid_t pid : pids) total += residentKiB(pid);
        for (const pid_t pid : pids) ::kill(pid, SIGTERM);
        for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        if (!ok) {
            state.SkipWithError("an ssh client did not sign in");
            return;
        }
        opensshKiB = double(total) / CONNECTIONS;
        state.counters["KiB_per_client"] = opensshKiB;
    }
}

BENCHMARK(BM_SshClientIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshIdleClients)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    common::publickey::installComponents();
    benchmark::Initialize(&argc, argv);
    try {
        Setup s;
        setup = &s;
        benchmark::RunSpecifiedBenchmarks();
        setup = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idle_connection_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    const auto seconds = static_cast<long long>(IDLE_PERIOD.count());
    std::printf("%d idle connections: SshClient %.0f KiB each above the baseline (goal at most 128), "
                "ssh -N %.0f KiB resident each; CPU over %llds idle with the keep-alive on: %.0f ms at the "
                "default interval (goal near 0), %.0f ms with a ping a second per connection (%.2f ms a ping)\n",
                CONNECTIONS, oursKiB, opensshKiB, seconds, idleCpuMs, seconds, pingingCpuMs,
                pingingCpuMs / (double(CONNECTIONS) * double(seconds)));
    return 0;
}
