// ssh_connect followed by ssh_close through one warm zentrope-mcp process over
// stdio, beside `ssh -F cfg -o BatchMode=yes t true` on the same private sshd,
// 20 runs each, side by side in one run: first with an unencrypted ed25519 key
// file (curve25519-sha256, ssh-ed25519 host key), then with a password, which
// OpenSSH's client gets from SSH_ASKPASS. OpenSSH's run also opens a session
// and runs `true`. Goal for the key login: our median at most 0.8 of
// OpenSSH's. The password is the test user's, made for the run under the
// shared lock and put back to "*" afterwards; sshd and the server are stopped
// by their PIDs; the temporary directory is removed.
#include "mcp/McpSshdSupport.hpp"
#include "StdioServer.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Builds one shared fixture holding a running sshd, its client configurations and a stdio server
// process, then times logins through that server and through spawned ssh processes. Registration
// gives the benchmark functions an index into a shared table of logins, from which they take the
// login arguments and to which they append raw samples. The fixture must exist before the
// benchmarks run, since they reach it through a global pointer. The closing summary reads only the
// table, so it is printed after the fixture is gone.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using bench_support::StdioServer;
namespace fs = std::filesystem;
constexpr int RUNS = 20;

// One way of logging in, with the samples of both clients. A run that fails adds no sample, so the
// two vectors can differ in length.
struct Login {
    const char* name;
    Json arguments;            // of ssh_connect beyond host, port and user
    std::vector<double> ours;  // milliseconds per run
    std::vector<double> openssh;
};

class Setup {
public:
    // The order of the steps matters: authorized_keys is in place before sshd starts, the key scan
    // needs sshd listening, and the server is started once the known-hosts file is filled. A throw
    // here skips ~Setup, but members already constructed are still destroyed.
    Setup()
        : sshd_("", "KexAlgorithms curve25519-sha256\nLogLevel ERROR\n",
                {"PasswordAuthentication=yes", "UsePAM=no"}) {
        key_ = sshd_.dir() / "id_ed25519";
        if (!testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key_.string() +
                                     " </dev/null"))
            throw std::runtime_error("ssh-keygen failed");
        fs::copy_file(key_.string() + ".pub", sshd_.dir() / "authorized_keys", fs::copy_options::overwrite_existing);
        if (const auto problem = sshd_.start(); !problem.empty()) throw std::runtime_error(problem);
        const auto scan = testsupport::runCommand("/usr/bin/ssh-keyscan -t ed25519 -p " +
                                                  std::to_string(sshd_.port()) + " 127.0.0.1 2>/dev/null");
        if (!scan || scan->empty()) throw std::runtime_error("ssh-keyscan found no key");
        testsupport::writeFile(sshd_.knownHosts(), *scan);
        // Both OpenSSH configurations share this block, whose alias "t" is the destination
        // BM_OpenSshTrue names. Strict checking against the scanned host key means neither client
        // has to ask about an unknown host.
        const std::string common = "Host t\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd_.port()) +
                                   "\n  User " + mcp_ssh_test::USER + "\n  UserKnownHostsFile " +
                                   sshd_.knownHosts().string() +
                                   "\n  StrictHostKeyChecking yes\n  KexAlgorithms curve25519-sha256\n"
                                   "  HostKeyAlgorithms ssh-ed25519\n  LogLevel ERROR\n";
        // IdentitiesOnly keeps ssh from offering other keys an agent may hold, which would add
        // round trips to the timed login.
        testsupport::writeFile(keyConfig(), common + "  IdentityFile " + key_.string() +
                                                "\n  IdentitiesOnly yes\n  BatchMode yes\n");
        testsupport::writeFile(passwordConfig(), common + "  PubkeyAuthentication no\n"
                                                          "  PreferredAuthentications password\n");
        // The script hands the password over on its standard output only.
        testsupport::writeFile(askpass(), "#!/bin/sh\nexec cat " + passwordFile().string() + "\n");
        testsupport::writeFile(passwordFile(), password_.get() + "\n");
        // ssh executes this file as a program, so it needs the execute bit that owner_all
        // includes.
        fs::permissions(askpass(), fs::perms::owner_all);
        fs::permissions(passwordFile(), fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directory(sshd_.dir() / "home");
        server_ = std::make_unique<StdioServer>(
            std::vector<std::string>{"-Dzentrope.knownHostsFile=" + sshd_.knownHosts().string(),
                                     "-Dzentrope.hostKeyPolicy=strict", "-Dzentrope.Kex=curve25519-sha256"},
            sshd_.dir() / "home");
    }
    // The server goes first, while sshd is still up. The members are then destroyed in reverse
    // order of declaration, which puts password_ last.
    ~Setup() {
        server_.reset();
        sshd_.stop();
    }

    // Works on a copy of the login's own arguments. The four keys set here replace any of the same
    // name in more; a lone privateKeyPath, for example, becomes an object of five keys.
    Json connectArgs(const Json& more) const {
        Json args = more;
        args["host"] = "127.0.0.1";
        args["port"] = sshd_.port();
        args["username"] = mcp_ssh_test::USER;
        args["torvaneEnabled"] = false;
        return args;
    }
    StdioServer& server() { return *server_; }
    const fs::path& key() const { return key_; }
    const std::string& password() const { return password_.get(); }
    fs::path keyConfig() const { return sshd_.dir() / "ssh_config_key"; }
    fs::path passwordConfig() const { return sshd_.dir() / "ssh_config_password"; }
    fs::path askpass() const { return sshd_.dir() / "askpass.sh"; }

private:
    fs::path passwordFile() const { return sshd_.dir() / "password"; }

    mcp_ssh_test::TestUserPassword password_; // before sshd, after it in teardown
    mcp_ssh_test::PrivateSshd sshd_;
    fs::path key_;
    std::unique_ptr<StdioServer> server_;
};

// The library hands a benchmark function only its State, so the fixture is reached through this
// pointer. It points at a local of main and is valid only while that object lives.
Setup* setup = nullptr;
// The position is the benchmark's argument: 0 is the key login, 1 the password login.
// BM_OpenSshTrue and main rely on this order. The arguments stay empty until main has a Setup to
// take them from.
Login logins[2] = {{"key", Json::object(), {}, {}}, {"password", Json::object(), {}, {}}};

// Sorts its own copy, so the caller's samples keep their order. An odd count gives the middle
// value, an even count the mean of the two middle ones: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5. No
// samples give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_McpSshConnectClose(benchmark::State& state) {
    Login& login = logins[state.range(0)];
    for (auto _ : state) {
        const auto started = Clock::now();
        const Json result = setup->server().callTool("ssh_connect", setup->connectArgs(login.arguments));
        // A missing isError counts as success, but a missing authenticated counts as failure.
        if (result.value("isError", false) || !result["structuredContent"].value("authenticated", false)) {
            state.SkipWithError("ssh_connect failed");
            return;
        }
        setup->server().callTool("ssh_close", {{"sshHandle", result["structuredContent"]["sshHandle"]}});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // The library takes manual time in seconds: 12.5 ms is passed as 0.0125.
        state.SetIterationTime(ms / 1000);
        login.ours.push_back(ms);
    }
}

void BM_OpenSshTrue(benchmark::State& state) {
    Login& login = logins[state.range(0)];
    const bool password = state.range(0) == 1;
    const std::string config = (password ? setup->passwordConfig() : setup->keyConfig()).string();
    const std::string askpassVar = "SSH_ASKPASS=" + setup->askpass().string();
    // The vector holds pointers, not copies, so askpassVar has to outlive the loop. It is built
    // once, outside the timed part, and ends with the null pointer posix_spawn expects.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    if (password) {
        envp.push_back(const_cast<char*>(askpassVar.c_str()));
        // With "force", ssh runs the askpass program even when it has a terminal or no display is
        // set.
        envp.push_back(const_cast<char*>("SSH_ASKPASS_REQUIRE=force"));
    }
    envp.push_back(nullptr);
    for (auto _ : state) {
        const auto started = Clock::now();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // BatchMode=yes would turn password prompts off, askpass included, so the password login
        // needs "no". Options given with -o take precedence over the configuration file.
        const char* argv[] = {"/usr/bin/ssh", "-F", config.c_str(), "-o", password ? "BatchMode=no" : "BatchMode=yes",
                              "t", "true", nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The spawn result is tested first because pid may still be -1 after a failure, and
        // waitpid(-1) would wait for any child of this process. The exit status is meaningful only
        // once WIFEXITED holds.
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ssh failed");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        state.SetIterationTime(ms / 1000);
        login.openssh.push_back(ms);
    }
}

void registerAll() {
    for (int i = 0; i < 2; ++i) {
        for (auto* b : {benchmark::RegisterBenchmark((std::string("BM_McpSshConnectClose/") + logins[i].name).c_str(),
                                                     BM_McpSshConnectClose),
                        benchmark::RegisterBenchmark((std::string("BM_OpenSshTrue/") + logins[i].name).c_str(),
                                                     BM_OpenSshTrue)}) {
            // One iteration per repetition makes each repetition one login and one sample. The
            // library prints aggregates only; the raw times stay in logins for the summary.
            b->Arg(i)->Iterations(1)->Repetitions(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond)
                ->ReportAggregatesOnly(true);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!mcp_ssh_test::haveTestUser()) {
        std::fprintf(stderr, "mcp_ssh_connect_bench: no user %s (scripts/install-deps)\n", mcp_ssh_test::USER);
        return 1;
    }
    try {
        // Scoped to the try block, so the processes are stopped and the password put back before
        // the summary is printed.
        Setup s;
        setup = &s;
        logins[0].arguments = {{"privateKeyPath", s.key().string()}};
        logins[1].arguments = {{"password", s.password()}};
        registerAll();
        benchmark::RunSpecifiedBenchmarks();
        setup = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mcp_ssh_connect_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    // The sample counts are printed because failed or filtered-out runs leave fewer than RUNS.
    // With no OpenSSH samples b is 0 and the ratio prints as 0.00; medians of 40 and 50 ms give
    // 0.80. The goal is only printed and does not affect the exit status.
    for (const auto& login : logins) {
        const double a = median(login.ours), b = median(login.openssh);
        std::printf("%s login, median of %zu: ssh_connect + ssh_close %.1f ms, OpenSSH %.1f ms (of %zu), ratio %.2f%s\n",
                    login.name, login.ours.size(), a, b, login.openssh.size(), b > 0 ? a / b : 0.0,
                    login.name == std::string("key") ? " (goal at most 0.80)" : "");
    }
    return 0;
}
