// Connecting and signing in to a private sshd on loopback with an unencrypted
// ed25519 key file (curve25519-sha256, ssh-ed25519 host key), then closing:
// SshClient against `ssh -F cfg -o BatchMode=yes t true` on the same server,
// side by side in one run, 20 runs each. OpenSSH's run also opens a session
// and runs `true`. Goal: our median at most 0.8 of OpenSSH's. The server, its
// keys and the client files live in a temporary directory removed at the end;
// sshd is stopped by its PID.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Times two ways of making one short SSH connection to a throwaway local sshd and prints how they
// compare. main builds a Setup, which starts the server and writes the files both clients need,
// then publishes it through the global setup pointer, because benchmark functions receive only
// their State. Each benchmark run appends its milliseconds to ours or openssh, and main takes the
// medians once the runs are over. The Setup must exist before the benchmarks run and stay alive
// until they end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Each repetition does one iteration, so 20 repetitions give up to 20 samples per client for the
// medians in main.
constexpr int RUNS = 20;

class Setup {
public:
    // The order matters: authorized_keys must be in place before the first login, and ssh-keyscan
    // can fetch the host key only from a server that is already listening. The scanned key then
    // serves both clients as their known host.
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
                                                "  KexAlgorithms curve25519-sha256\n  HostKeyAlgorithms ssh-ed25519\n"
                                                "  LogLevel ERROR\n");
        using common::util::ProcessSettings;
        // These settings belong to the whole process, not to one client, so they are made here,
        // before any benchmark connects. Strict checking works because the scanned key is already
        // in the file named on the line before the policy.
        ProcessSettings::set(client::KnownHosts::FILE_SETTING, knownHosts().string());
        ProcessSettings::set(client::KnownHosts::POLICY_SETTING, "strict");
        ProcessSettings::set("zentrope.Kex", "curve25519-sha256");
    }
    // Runs before the members are destroyed, so sshd is stopped while its directory still exists.
    ~Setup() { sshd_.stop(); }

    uint16_t port() const { return sshd_.port(); }
    const std::filesystem::path& key() const { return key_; }
    std::filesystem::path sshConfig() const { return dir_.path() / "ssh_config"; }
    static std::string user() {
        // An sshd started without root can sign in only the user it runs as, hence the effective
        // user. An id with no passwd entry falls back to "root".
        const passwd* entry = ::getpwuid(::geteuid());
        return entry ? entry->pw_name : "root";
    }

private:
    // Called while sshd_ is being initialised, when dir_ is ready but key_ is not yet constructed,
    // so it may use dir_ and must not touch key_.
    std::string config() const {
        return "AuthorizedKeysFile " + (dir_.path() / "authorized_keys").string() +
               "\nKexAlgorithms curve25519-sha256\nLogLevel ERROR\n";
    }
    std::filesystem::path knownHosts() const { return dir_.path() / "known_hosts"; }

    // Members are initialised in this order and destroyed in reverse: sshd_ needs the directory's
    // path at construction, and the directory has to go last.
    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer sshd_;
    std::filesystem::path key_;
};

// Points at main's local Setup and is valid only while the benchmarks run.
Setup* setup = nullptr;
// A failed run returns before its push, so these hold successful runs only.
std::vector<double> ours, openssh; // milliseconds per run

// Takes a copy because sorting reorders it. With 20 values the result is the mean of values[9] and
// values[10]; with 5 it is values[2]. No values give 0, which main relies on when a row did not
// run.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The clock covers building the client, the sign-in check and the close, so teardown counts as it
// does for the ssh process.
void BM_SshClientConnectAuthenticateClose(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = Clock::now();
        auto client = client::SshClient::SshClientBuilder::create()
                          .withTarget("127.0.0.1", setup->port())
                          .withUsername(Setup::user())
                          .withPrivateKeyFile(setup->key())
                          .build();
        if (!client->isAuthenticated()) {
            state.SkipWithError("not authenticated");
            return;
        }
        client->close();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // The library expects seconds here, while the vectors keep milliseconds.
        state.SetIterationTime(ms / 1000);
        ours.push_back(ms);
    }
}

void BM_OpenSshTrue(benchmark::State& state) {
    // Held outside the loop because argv below points into this string.
    const std::string config = setup->sshConfig().string();
    for (auto _ : state) {
        const auto started = Clock::now();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // All three standard streams go to /dev/null, so ssh neither waits on the bench's input
        // nor mixes its output with the figures.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"/usr/bin/ssh", "-F", config.c_str(), "-o", "BatchMode=yes", "t", "true", nullptr};
        pid_t pid = -1;
        // posix_spawn returns an error number instead of setting errno, so 0 means started. The
        // path is absolute and no PATH search is made.
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The tests run left to right: waitpid only if there is a child, and the exit status only
        // once the child is known to have exited normally.
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ssh failed");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        state.SetIterationTime(ms / 1000);
        openssh.push_back(ms);
    }
}

// UseManualTime makes the library report the time set in the loop instead of its own. The single
// iteration keeps one sample per repetition.
BENCHMARK(BM_SshClientConnectAuthenticateClose)
    ->Iterations(1)
    ->Repetitions(RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenSshTrue)
    ->Iterations(1)
    ->Repetitions(RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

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
        std::fprintf(stderr, "ssh_connect_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    // Medians of 8 ms and 10 ms print a ratio of 0.80, which just meets the goal. If OpenSSH has
    // no samples, b is 0 and the ratio prints as 0.0. The goal does not affect the exit status.
    const double a = median(ours), b = median(openssh);
    std::printf("median of %zu: SshClient %.1f ms, OpenSSH %.1f ms (of %zu), ratio %.2f (goal at most 0.80)\n",
                ours.size(), a, b, openssh.size(), b > 0 ? a / b : 0.0);
    return 0;
}
