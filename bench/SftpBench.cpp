// SFTP transfer rates against one private sshd on loopback, everything
// restricted to aes128-gcm@openssh.com, in one run with a 1 GiB random file F
// in the page cache, connection set-up included in every transfer:
//   1. OpenSSH's `sftp -b` (get F /dev/null, put F F2);
//   2. SftpClient: openFile, then SftpHandle::read and write in 8 MiB buffers;
//   3. the SFTP tools (their own function below);
//   4. the server's ceiling: `ssh t cat F > /dev/null`, `ssh t 'cat > F2' < F`.
// Prints MB/s (median of 3), each row's ratio to row 1 and the peak resident
// memory that this process gained. The server, its keys and the files live in
// a temporary directory removed at the end; sshd is stopped by its PID.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpClient.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/util/ProcessSettings.hpp"
#include "peers/LivePeers.hpp"

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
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
constexpr int64_t SIZE = int64_t{1} << 30;
constexpr std::size_t BUFFER = 8u << 20;
constexpr int RUNS = 3;
constexpr const char* CIPHER = "aes128-gcm@openssh.com";

std::string user() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// sshd with internal-sftp and the one cipher, a key it trusts, the random
// file and an ssh_config ("ssh -F cfg t") that OpenSSH's tools share.
class Setup {
public:
    Setup() : sshd_(dir_.path(), false, config()) {
        key_ = dir_.path() / "id_ed25519";
        if (!testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key_.string() + " </dev/null"))
            throw std::runtime_error("ssh-keygen failed");
        std::filesystem::copy_file(key_.string() + ".pub", dir_.path() / "authorized_keys");
        writeRandomFile();
        if (const auto problem = sshd_.start(); !problem.empty()) throw std::runtime_error(problem);
        const auto scan = testsupport::runCommand("/usr/bin/ssh-keyscan -t ed25519 -p " + std::to_string(sshd_.port()) +
                                                  " 127.0.0.1 2>/dev/null");
        if (!scan || scan->empty()) throw std::runtime_error("ssh-keyscan found no key");
        testsupport::writeFile(knownHosts(), *scan);
        testsupport::writeFile(sshConfig(), "Host t\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd_.port()) +
                                                "\n  User " + user() + "\n  IdentityFile " + key_.string() +
                                                "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + knownHosts().string() +
                                                "\n  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n"
                                                "  Ciphers " + CIPHER + "\n");
        common::util::ProcessSettings::set(client::KnownHosts::FILE_SETTING, knownHosts().string());
        common::util::ProcessSettings::set(client::KnownHosts::POLICY_SETTING, "strict");
        common::util::ProcessSettings::set("zentrope.Ciphers", CIPHER);
    }
    ~Setup() { sshd_.stop(); }

    std::shared_ptr<client::SshClient> connect() const {
        auto client = client::SshClient::SshClientBuilder::create()
                          .withTarget("127.0.0.1", sshd_.port())
                          .withUsername(user())
                          .withPrivateKeyFile(key_)
                          .build();
        if (!client->isAuthenticated()) throw std::runtime_error("not authenticated");
        return client;
    }
    std::filesystem::path file() const { return dir_.path() / "F"; }
    std::filesystem::path uploaded() const { return dir_.path() / "F2"; }
    std::filesystem::path sshConfig() const { return dir_.path() / "ssh_config"; }
    std::filesystem::path scratch() const { return dir_.path(); }

private:
    std::string config() const {
        return "AuthorizedKeysFile " + (dir_.path() / "authorized_keys").string() +
               "\nSubsystem sftp internal-sftp\nCiphers " + CIPHER + "\nLogLevel ERROR\n";
    }
    std::filesystem::path knownHosts() const { return dir_.path() / "known_hosts"; }
    // Random bytes, read once more afterwards so the page cache holds them.
    void writeRandomFile() const {
        const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create F");
        std::vector<uint8_t> chunk(BUFFER);
        for (int64_t written = 0; written < SIZE; written += static_cast<int64_t>(chunk.size())) {
            RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                ::close(fd);
                throw std::runtime_error("cannot write F");
            }
        }
        ::close(fd);
        testsupport::runCommand("/bin/cat " + file().string() + " > /dev/null");
    }

    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer sshd_;
    std::filesystem::path key_;
};

Setup* setup = nullptr;
std::map<std::string, std::vector<double>> rates; // MB/s by row name

void record(benchmark::State& state, const std::string& name, Clock::time_point started) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    rates[name].push_back(static_cast<double>(SIZE) / 1e6 / seconds);
}

bool spawn(const std::vector<std::string>& arguments, const char* input) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- 1. OpenSSH's sftp ---------------------------------------------------

void openSshSftp(benchmark::State& state, const std::string& name, const std::string& command) {
    const auto batch = setup->scratch() / ("batch-" + name);
    testsupport::writeFile(batch, command + "\n");
    for (auto _ : state) {
        const auto started = Clock::now();
        if (!spawn({"/usr/bin/sftp", "-F", setup->sshConfig().string(), "-q", "-b", batch.string(), "t"}, "/dev/null"))
            state.SkipWithError("sftp failed");
        record(state, name, started);
    }
}
void BM_1_OpenSshSftpDownload(benchmark::State& state) {
    openSshSftp(state, "1 sftp -b download", "get " + setup->file().string() + " /dev/null");
}
void BM_1_OpenSshSftpUpload(benchmark::State& state) {
    openSshSftp(state, "1 sftp -b upload", "put " + setup->file().string() + " " + setup->uploaded().string());
}

// ---- 2. SftpClient -------------------------------------------------------

void BM_2_SftpClientDownload(benchmark::State& state) {
    std::vector<uint8_t> buffer(BUFFER);
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto ssh = setup->connect();
        auto sftp = client::sftp::SftpClient::SftpClientBuilder::create().withClient(*ssh).build();
        const auto handle = sftp->openFile(setup->file().string(), client::sftp::SftpChannel::OPEN_READ);
        int64_t total = 0;
        for (;;) {
            const int32_t n = handle->read(total, buffer, 0, static_cast<int32_t>(buffer.size()));
            if (n < 0) break;
            total += n;
        }
        handle->close();
        sftp->close();
        ssh->close();
        if (total != SIZE) state.SkipWithError("short download");
        record(state, "2 SftpClient download", started);
    }
}

void BM_2_SftpClientUpload(benchmark::State& state) {
    std::vector<uint8_t> buffer(BUFFER);
    const int fd = ::open(setup->file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open F");
        return;
    }
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto ssh = setup->connect();
        auto sftp = client::sftp::SftpClient::SftpClientBuilder::create().withClient(*ssh).build();
        using client::sftp::SftpChannel;
        const auto handle = sftp->openFile(setup->uploaded().string(),
                                           SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
        for (int64_t sent = 0; sent < SIZE;) {
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), sent);
            if (n <= 0) break;
            handle->write(sent, buffer, 0, static_cast<int32_t>(n));
            sent += n;
        }
        handle->close();
        sftp->close();
        ssh->close();
        record(state, "2 SftpClient upload", started);
    }
    ::close(fd);
}

// ---- 3. The SFTP tools ---------------------------------------------------
// (their rows go here, registered in main after row 2)

// ---- 4. The server's ceiling ---------------------------------------------

void BM_4_SshCatDownload(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = Clock::now();
        if (!spawn({"/usr/bin/ssh", "-F", setup->sshConfig().string(), "t", "cat " + setup->file().string()}, "/dev/null"))
            state.SkipWithError("ssh failed");
        record(state, "4 ssh cat download", started);
    }
}

void BM_4_SshCatUpload(benchmark::State& state) {
    const std::string input = setup->file().string();
    for (auto _ : state) {
        const auto started = Clock::now();
        if (!spawn({"/usr/bin/ssh", "-F", setup->sshConfig().string(), "t", "cat > " + setup->uploaded().string()},
                   input.c_str()))
            state.SkipWithError("ssh failed");
        record(state, "4 ssh cat upload", started);
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long peakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void registerRow(const char* name, void (*function)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, function)
        ->Iterations(1)
        ->Repetitions(RUNS)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv) {
    common::publickey::installComponents();
    benchmark::Initialize(&argc, argv);
    long rssGrowth = 0;
    try {
        Setup s;
        setup = &s;
        registerRow("1 sftp -b download", BM_1_OpenSshSftpDownload);
        registerRow("1 sftp -b upload", BM_1_OpenSshSftpUpload);
        const long before = peakRssKiB();
        registerRow("2 SftpClient download", BM_2_SftpClientDownload);
        registerRow("2 SftpClient upload", BM_2_SftpClientUpload);
        // Row 3 (the SFTP tools) registers here.
        registerRow("4 ssh cat download", BM_4_SshCatDownload);
        registerRow("4 ssh cat upload", BM_4_SshCatUpload);
        benchmark::RunSpecifiedBenchmarks();
        rssGrowth = peakRssKiB() - before;
        setup = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    for (const char* direction : {"download", "upload"}) {
        const double base = median(rates[std::string("1 sftp -b ") + direction]);
        for (const auto& [name, values] : rates) {
            if (name.find(direction) == std::string::npos) continue;
            const double rate = median(values);
            std::printf("median %-24s %6.0f MB/s  %.2fx sftp -b\n", name.c_str(), rate, base > 0 ? rate / base : 0.0);
        }
    }
    std::printf("peak RSS growth from row 2 on: %ld KiB (goal under 65536)\n", rssGrowth);
    return 0;
}
