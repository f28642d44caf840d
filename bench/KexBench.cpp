// Connecting per key exchange to one private sshd on loopback: for each
// method that sshd offers and we have, SshClient connects, signs in with an
// ed25519 key, runs `true` in a session and closes, side by side with
// `ssh -F cfg -o KexAlgorithms=NAME -o BatchMode=yes t true` on the same
// server, median of 10 each, the two clients taking turns method by method.
// The first group exchange of the process, which probes the supported prime
// sizes, is timed on its own before the others (after one unrecorded
// connection, which pays for what every method shares the first time). Goal: no method slower than
// OpenSSH's time for the same method. Both sides use aes128-gcm@openssh.com.
// The server, its keys and the client files live in a temporary directory
// removed at the end; sshd is stopped by its PID.
#include "SshdTransferSetup.hpp"
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/util/ProcessSettings.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 10;
constexpr const char* CIPHER = "aes128-gcm@openssh.com";
constexpr const char* GROUP_EXCHANGE = "diffie-hellman-group-exchange-sha256";

// sshd 9.2's default list, less the sntrup761 hybrids we do not have.
const char* const METHODS[] = {"curve25519-sha256",
                               "curve25519-sha256@libssh.org",
                               "ecdh-sha2-nistp256",
                               "ecdh-sha2-nistp384",
                               "ecdh-sha2-nistp521",
                               GROUP_EXCHANGE,
                               "diffie-hellman-group16-sha512",
                               "diffie-hellman-group18-sha512",
                               "diffie-hellman-group14-sha256"};

bench_support::SshdTransferSetup* setup = nullptr;
std::map<std::string, std::vector<double>> ours, openssh; // milliseconds per run, by method
double firstGroupExchange = 0;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Connect, sign in, `true` in a session, close; milliseconds.
double connectRunTrue(const std::string& kex) {
    const auto started = Clock::now();
    common::util::ProcessSettings::set("zentrope.Kex", kex);
    const auto client = setup->connect(CIPHER);
    const auto session = client->openSessionChannel(20000);
    const auto exec = session->executeCommand("true");
    exec->waitFor(20000);
    if (!exec->isSuccess()) throw std::runtime_error("exec true failed");
    session->getCloseFuture()->waitFor(20000);
    if (session->getExitCode() != 0) throw std::runtime_error("true did not exit with 0");
    client->close();
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double sshTrue(const std::string& kex) {
    const auto started = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string config = setup->sshConfig().string(), method = "KexAlgorithms=" + kex;
    const char* argv[] = {"/usr/bin/ssh", "-F", config.c_str(), "-o", method.c_str(), "-o", "BatchMode=yes",
                          "-c", CIPHER, "t", "true", nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ssh failed with " + kex);
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// One run of each client per iteration, ours first, so both see the same load.
void BM_KexSideBySide(benchmark::State& state, const std::string& kex) {
    for (auto _ : state) {
        try {
            const double a = connectRunTrue(kex);
            ours[kex].push_back(a);
            openssh[kex].push_back(sshTrue(kex));
            state.SetIterationTime(a / 1000);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
}

void BM_FirstGroupExchange(benchmark::State& state) {
    for (auto _ : state) {
        try {
            firstGroupExchange = connectRunTrue(GROUP_EXCHANGE);
            state.SetIterationTime(firstGroupExchange / 1000);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    common::publickey::installComponents();
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_FirstGroupExchange", BM_FirstGroupExchange)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const char* kex : METHODS)
        benchmark::RegisterBenchmark(("BM_KexSideBySide/" + std::string(kex)).c_str(), BM_KexSideBySide,
                                     std::string(kex))
            ->Iterations(RUNS)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    try {
        bench_support::SshdTransferSetup s(0);
        setup = &s;
        connectRunTrue("curve25519-sha256"); // the process's first connection pays for more than its method
        benchmark::RunSpecifiedBenchmarks();
        setup = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kex_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    std::printf("first %s of the process (with the probe): %.1f ms\n", GROUP_EXCHANGE, firstGroupExchange);
    std::printf("%-38s %10s %10s %6s   (median of %d, connect + sign-in + true + close)\n", "method", "SshClient",
                "OpenSSH", "ratio", RUNS);
    for (const char* kex : METHODS) {
        const double a = median(ours[kex]), b = median(openssh[kex]);
        std::printf("%-38s %7.1f ms %7.1f ms %6.2f%s\n", kex, a, b, b > 0 ? a / b : 0.0,
                    b > 0 && a > b ? "  (slower than OpenSSH)" : "");
    }
    return 0;
}
