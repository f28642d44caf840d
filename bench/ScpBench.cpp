// 1 GiB of random data down and up with SCP on one private sshd that offers
// only aes128-gcm@openssh.com, side by side in one run: OpenSSH's `scp -O`,
// ScpClient, and one scp_copy_from / scp_copy_to call through a warm
// zentrope-mcp over stdio. Every run includes connecting and signing in;
// source and destination share the local file system. Median of 3 each.
// Goal: ScpClient and the tools at least as fast as `scp -O` both ways.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "client/scp/ScpClient.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "StdioServer.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;
// Becomes the repetition count, so the median for a row is the middle of three runs.
constexpr int RUNS = 3;
// 2^30 bytes. The data file is made to this size, each copy is checked against it, and the rate is
// worked out from it.
constexpr int64_t SIZE = 1073741824;
// Goes to four places that must agree: the sshd configuration, the OpenSSH client configuration,
// this process's settings and the tool server's arguments. The sshd offers nothing else, so a side
// left with another list would fail to connect.
constexpr const char* CIPHER = "aes128-gcm@openssh.com";

// Looks the name up by effective user ID, and falls back to root when the ID has no passwd entry.
std::string user() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

using bench_support::StdioServer;

class Setup {
public:
    // The steps build on each other: the key pair and authorized_keys come before sshd starts, the
    // key scan needs the running sshd and its port, and the client settings need the scanned host
    // key. config() runs while the members are still being initialised, so it may use dir_ but not
    // key_.
    Setup() : sshd_(dir_.path(), false, config()) {
        key_ = dir_.path() / "id_ed25519";
        if (!testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key_.string() +
                                     " </dev/null"))
            throw std::runtime_error("ssh-keygen failed");
        // This is the file config() names as AuthorizedKeysFile, so the new key is the one that
        // signs in.
        fs::copy_file(key_.string() + ".pub", dir_.path() / "authorized_keys");
        if (!testsupport::runCommand("/usr/bin/openssl rand -out " + source().string() + " " + std::to_string(SIZE)))
            throw std::runtime_error("openssl rand failed");
        // start() reports a failure as a non-empty text, which becomes the exception's message.
        if (const auto problem = sshd_.start(); !problem.empty()) throw std::runtime_error(problem);
        // An empty scan is refused as well as a failed one: with strict checking, an empty
        // known_hosts would turn down later connections.
        const auto scan = testsupport::runCommand("/usr/bin/ssh-keyscan -t ed25519 -p " +
                                                  std::to_string(sshd_.port()) + " 127.0.0.1 2>/dev/null");
        if (!scan || scan->empty()) throw std::runtime_error("ssh-keyscan found no key");
        testsupport::writeFile(knownHosts(), *scan);
        // The scp commands reach this block by the alias t and get port, user, key and cipher from
        // it. BatchMode makes scp fail instead of waiting for a prompt, and IdentitiesOnly keeps
        // it from trying keys an agent may hold.
        testsupport::writeFile(sshConfig(), "Host t\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd_.port()) +
                                                "\n  User " + user() + "\n  IdentityFile " + key_.string() +
                                                "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                                knownHosts().string() + "\n  Ciphers " + CIPHER +
                                                "\n  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n");
        using common::util::ProcessSettings;
        // These settings reach ScpClient, which runs in this process. The tool server is a process
        // of its own and is given the same three values as -D arguments below. Both must be in
        // place before the first connect().
        ProcessSettings::set(client::KnownHosts::FILE_SETTING, knownHosts().string());
        ProcessSettings::set(client::KnownHosts::POLICY_SETTING, "strict");
        ProcessSettings::set("zentrope.Ciphers", CIPHER);
        fs::create_directories(dir_.path() / "home");
        // Started once here, so the time to launch the server is in no tool run.
        server_ = std::make_unique<StdioServer>(
            std::vector<std::string>{"-Dzentrope.knownHostsFile=" + knownHosts().string(),
                                     "-Dzentrope.hostKeyPolicy=strict", std::string("-Dzentrope.Ciphers=") + CIPHER},
            dir_.path() / "home");
    }
    // The tool server goes before the sshd it connects to. The directory holding their files is
    // the first member and therefore destroyed last.
    ~Setup() {
        server_.reset();
        sshd_.stop();
    }

    // Opens a new connection at each call, so the timed bodies pay for key exchange and sign-in,
    // as scp does. Sign-in is checked here so that a refused key stops the bench at once.
    std::shared_ptr<client::SshClient> connect() const {
        auto c = client::SshClient::SshClientBuilder::create()
                     .withTarget("127.0.0.1", sshd_.port())
                     .withUsername(user())
                     .withPrivateKeyFile(key_)
                     .build();
        if (!c->isAuthenticated()) throw std::runtime_error("not authenticated");
        return c;
    }
    static void close(const std::shared_ptr<client::SshClient>& c) { c->close(); }
    // Opens a connection inside the tool server and returns its handle. The caller passes that
    // handle to the copy tool and must end it with ssh_close.
    std::string toolConnect() {
        const Json result = server_->callToolChecked(
            "ssh_connect", {{"host", "127.0.0.1"}, {"port", sshd_.port()}, {"username", user()},
                            {"privateKeyPath", key_.string()}});
        return result["structuredContent"]["sshHandle"].get<std::string>();
    }
    StdioServer& server() { return *server_; }
    fs::path source() const { return dir_.path() / "F"; }
    fs::path target(const std::string& name) const { return dir_.path() / name; }
    fs::path sshConfig() const { return dir_.path() / "ssh_config"; }

private:
    std::string config() const {
        return "AuthorizedKeysFile " + (dir_.path() / "authorized_keys").string() + "\nLogLevel ERROR\nCiphers " +
               CIPHER + "\n";
    }
    fs::path knownHosts() const { return dir_.path() / "known_hosts"; }

    // Must stay ahead of sshd_: members are initialised in the order of declaration, and sshd_ is
    // built from this path.
    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer sshd_;
    fs::path key_;
    std::unique_ptr<StdioServer> server_;
};

// Benchmark functions receive just a State, so they find the shared Setup here. It is valid while
// main runs the benchmarks.
Setup* setup = nullptr;

// One timed run; the copy it made is removed afterwards, outside the time.
template <class Body>
void timed(benchmark::State& state, const fs::path& made, const Body& body) {
    // The file is removed before the clock starts, so no run overwrites an earlier copy. The
    // error_code form lets a file that isn't there pass without an exception.
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(made, ec);
        const auto start = Clock::now();
        body();
        // Manual time in seconds; the size check and the removal after it are not counted. A 1 GiB
        // copy with 2 s set here is reported as 512 MiB/s.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (fs::file_size(made) != static_cast<uintmax_t>(SIZE)) state.SkipWithError("copy is short");
        fs::remove(made, ec);
    }
    state.SetBytesProcessed(state.iterations() * SIZE);
}

// Standard input is /dev/null, so the command can't wait for the terminal. A failure throws, which
// keeps a broken copy from being timed as a quick one.
void run(const std::string& command) {
    if (!testsupport::runCommand(command + " </dev/null")) throw std::runtime_error(command + " failed");
}

void BM_OpenSshScpDownload(benchmark::State& state) {
    const auto made = setup->target("down.openssh");
    timed(state, made, [&] {
        // -O makes scp speak the SCP protocol instead of SFTP, the same protocol ScpClient is
        // measured on. The time includes starting the scp process.
        run("/usr/bin/scp -O -q -F " + setup->sshConfig().string() + " t:" + setup->source().string() + " " +
            made.string());
    });
}

void BM_OpenSshScpUpload(benchmark::State& state) {
    const auto made = setup->target("up.openssh");
    timed(state, made, [&] {
        run("/usr/bin/scp -O -q -F " + setup->sshConfig().string() + " " + setup->source().string() + " t:" +
            made.string());
    });
}

void BM_ScpClientDownload(benchmark::State& state) {
    const auto made = setup->target("down.client");
    timed(state, made, [&] {
        const auto c = setup->connect();
        // get and putFile both take the local path first and the remote one second, so the new
        // copy is the first argument here and the second in the upload.
        client::scp::ScpClient(c).get(made.string(), setup->source().string(), false);
        Setup::close(c);
    });
}

void BM_ScpClientUpload(benchmark::State& state) {
    const auto made = setup->target("up.client");
    timed(state, made, [&] {
        const auto c = setup->connect();
        client::scp::ScpClient(c).putFile(setup->source().string(), made.string(), false);
        Setup::close(c);
    });
}

void BM_ScpCopyFromTool(benchmark::State& state) {
    const auto made = setup->target("down.tool");
    timed(state, made, [&] {
        // Three tool calls make up the time: connect, copy and close. The server process is warm,
        // but the SSH connection is new.
        const std::string handle = setup->toolConnect();
        setup->server().callToolChecked("scp_copy_from", {{"sshHandle", handle},
                                                   {"remotePath", setup->source().string()},
                                                   {"localPath", made.string()}});
        setup->server().callToolChecked("ssh_close", {{"sshHandle", handle}});
    });
}

void BM_ScpCopyToTool(benchmark::State& state) {
    const auto made = setup->target("up.tool");
    timed(state, made, [&] {
        // Source and destination trade places against the download: the shared source is now
        // localPath and the new copy remotePath.
        const std::string handle = setup->toolConnect();
        setup->server().callToolChecked("scp_copy_to", {{"sshHandle", handle},
                                                 {"localPath", setup->source().string()},
                                                 {"remotePath", made.string()}});
        setup->server().callToolChecked("ssh_close", {{"sshHandle", handle}});
    });
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        // Built inside the try, so a failed preparation is reported below with exit status 1. It
        // is destroyed at the end of the block, before Shutdown.
        Setup s;
        setup = &s;
        // Registered here in main, in the order they are to run: three downloads, then three
        // uploads. With one iteration and RUNS repetitions, each row makes three copies, and
        // ReportAggregatesOnly prints their median and other aggregates in place of the single
        // runs.
        for (auto* b : {benchmark::RegisterBenchmark("BM_OpenSshScpDownload", BM_OpenSshScpDownload),
                        benchmark::RegisterBenchmark("BM_ScpClientDownload", BM_ScpClientDownload),
                        benchmark::RegisterBenchmark("BM_ScpCopyFromTool", BM_ScpCopyFromTool),
                        benchmark::RegisterBenchmark("BM_OpenSshScpUpload", BM_OpenSshScpUpload),
                        benchmark::RegisterBenchmark("BM_ScpClientUpload", BM_ScpClientUpload),
                        benchmark::RegisterBenchmark("BM_ScpCopyToTool", BM_ScpCopyToTool)})
            b->Iterations(1)->Repetitions(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
        benchmark::RunSpecifiedBenchmarks();
        setup = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scp_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
