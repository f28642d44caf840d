// SFTP transfer rates against one private sshd on loopback, everything
// restricted to aes128-gcm@openssh.com, in one run with a 1 GiB random file F
// in the page cache, connection set-up included in every transfer:
//   1. OpenSSH's `sftp -b` (get F /dev/null, put F F2);
//   2. SftpClient: openFile, then SftpHandle::read and write in 8 MiB buffers;
//   3. the SFTP tools over streamable HTTP (their own comment below);
//   4. the server's ceiling: `ssh t cat F > /dev/null`, `ssh t 'cat > F2' < F`.
// Prints MB/s (median of 3), each row's ratio to row 1, the peak resident
// memory that this process gained in row 2 and that the zentrope-mcp server
// gained in row 3 (VmHWM). The server, its keys and the files live in a
// temporary directory removed at the end; sshd and zentrope-mcp are stopped by
// their PIDs.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpClient.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/util/ProcessSettings.hpp"
#include "peers/LivePeers.hpp"

#include "HttpToolClient.hpp"
#include "Rounds.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
    std::filesystem::path key() const { return key_; }
    std::filesystem::path knownHostsFile() const { return knownHosts(); }
    int port() const { return sshd_.port(); }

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

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 if missing.
long selfStatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Row 2's growth, run by run: the high-water mark reset when each of its runs
// starts (the set-up's freed buffers and the other rows' runs in between would
// hide in it otherwise) and read when that run ends; the largest is reported.
long row2BaseKiB = -1;
long row2GrowthKiB = -1;
void startRow2Peak() {
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    row2BaseKiB = selfStatusKiB("VmRSS");
}
void endRow2Run() { row2GrowthKiB = std::max(row2GrowthKiB, selfStatusKiB("VmHWM") - row2BaseKiB); }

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
    startRow2Peak();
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
    endRow2Run();
}

void BM_2_SftpClientUpload(benchmark::State& state) {
    startRow2Peak();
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
    endRow2Run();
}

// ---- 3. The SFTP tools ---------------------------------------------------
// zentrope-mcp in streamable HTTP mode, a fresh process for each run, which does
// ssh_connect, sftp_open, sftp_file_open, then sftp_file_read or
// sftp_file_write of F with Base64 data, TOOL_CALLS_IN_FLIGHT calls in flight
// (a connection each) on the one sftpfile handle at consecutive offsets, and
// the three closes. A read answers at most one SFTP piece, so the first read
// asks for a large length and its answer sets the stride; a short answer puts
// its remainder back in the queue. The client checks each answer's byte count
// and the length of its Base64, without decoding it.

constexpr std::size_t TOOL_CALLS_IN_FLIGHT = 16;
// Within one WRITE piece of OpenSSH's (255 KiB), and a multiple of 3, so the
// Base64 has no padding; 16 such calls hold little in the server.
constexpr int64_t TOOL_WRITE_CHUNK = 240 << 10;
constexpr int32_t TOOL_FIRST_READ = 1 << 20;

std::map<std::string, long> serverRssGrowthKiB; // by row name, the largest of its runs (a server each)

class ToolServer {
public:
    ToolServer()
        : process_(ZENTROPE_MCP_BINARY,
                   {"-Dzentrope.knownHostsFile=" + setup->knownHostsFile().string(), "-Dzentrope.hostKeyPolicy=strict",
                    std::string("-Dzentrope.Ciphers=") + CIPHER},
                   home_.path()),
          client_(process_) {}
    bench_support::HttpMcpServer& process() { return process_; }
    bench_support::HttpToolClient& client() { return client_; }

    // ssh_connect, sftp_open and sftp_file_open: the three handles.
    struct Handles {
        std::string ssh, sftp, file;
    };
    Handles open(const std::string& path, const nlohmann::json& flags) {
        Handles h;
        h.ssh = client_
                    .callToolChecked("ssh_connect", {{"host", "127.0.0.1"},
                                                     {"port", setup->port()},
                                                     {"username", user()},
                                                     {"privateKeyPath", setup->key().string()}})
                    .at("sshHandle")
                    .get<std::string>();
        h.sftp = client_.callToolChecked("sftp_open", {{"sshHandle", h.ssh}}).at("sftpHandle").get<std::string>();
        nlohmann::json args = flags;
        args["sftpHandle"] = h.sftp;
        args["path"] = path;
        h.file = client_.callToolChecked("sftp_file_open", args).at("sftpFileHandle").get<std::string>();
        return h;
    }
    void close(const Handles& h) {
        client_.callToolChecked("sftp_file_close", {{"sftpFileHandle", h.file}});
        client_.callToolChecked("sftp_close", {{"sftpHandle", h.sftp}});
        client_.callToolChecked("ssh_close", {{"sshHandle", h.ssh}});
    }

private:
    testsupport::ScratchDirectory home_; // removed after the process has ended
    bench_support::HttpMcpServer process_;
    bench_support::HttpToolClient client_;
};

std::string toolCall(int64_t id, const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + arguments + "}}";
}

// The integer after the first `"key":` of an answer (the structured content's:
// the text content holds the same key with escaped quotes); a tool error, or an
// answer without it, is raised.
int64_t answeredNumber(const std::string& body, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const auto at = body.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in the answer: " + body.substr(0, 300));
    return std::stoll(body.substr(at + marker.size(), 24));
}

// The length of the string after `"data":"` in the structured content.
std::size_t answeredDataLength(const std::string& body) {
    static const std::string marker = "\"data\":\"";
    const auto at = body.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no data in the answer");
    const auto end = body.find('"', at + marker.size());
    if (end == std::string::npos) throw std::runtime_error("unterminated data in the answer");
    return end - at - marker.size();
}

std::size_t base64Length(int64_t bytes) { return static_cast<std::size_t>((bytes + 2) / 3 * 4); }

// Work for the connections: ranges of F handed out in order, remainders of short
// answers first; ends once everything is answered or a call failed.
class RangeQueue {
public:
    RangeQueue(int64_t size, int64_t stride) : size_(size), stride_(stride) {}

    // The next range, or false when there is none left and none can come back.
    bool take(int64_t& offset, int64_t& length) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!failure_.empty()) return false;
            if (!returned_.empty()) {
                std::tie(offset, length) = returned_.back();
                returned_.pop_back();
                ++busy_;
                return true;
            }
            if (next_ < size_) {
                offset = next_;
                length = std::min(stride_, size_ - next_);
                next_ += length;
                ++busy_;
                return true;
            }
            if (busy_ == 0) return false;
            changed_.wait(lock);
        }
    }
    // The range's call is over; done bytes of it arrived.
    void finish(int64_t offset, int64_t length, int64_t done) {
        {
            std::scoped_lock lock(mutex_);
            --busy_;
            total_ += done;
            if (done < length) returned_.emplace_back(offset + done, length - done);
        }
        changed_.notify_all();
    }
    void fail(const std::string& why) {
        {
            std::scoped_lock lock(mutex_);
            --busy_;
            if (failure_.empty()) failure_ = why;
        }
        changed_.notify_all();
    }
    int64_t total() const { return total_; }
    const std::string& failure() const { return failure_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int64_t size_;
    const int64_t stride_;
    int64_t next_ = 0;
    int64_t total_ = 0;
    int busy_ = 0;
    std::vector<std::pair<int64_t, int64_t>> returned_;
    std::string failure_;
};

// One thread and one connection per call in flight, each taking ranges until
// the queue ends; the first failure is raised.
void runInFlight(bench_support::HttpToolClient& client, RangeQueue& queue,
                 const std::function<int64_t(bench_support::HttpMcpConnection&, int64_t id, int64_t offset,
                                             int64_t length)>& call) {
    std::atomic<int64_t> ids{1000};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < TOOL_CALLS_IN_FLIGHT; ++i) {
        threads.emplace_back([&] {
            auto connection = client.connection();
            int64_t offset = 0, length = 0;
            while (queue.take(offset, length)) {
                try {
                    queue.finish(offset, length, call(*connection, ids.fetch_add(1), offset, length));
                } catch (const std::exception& e) {
                    queue.fail(e.what());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    if (!queue.failure().empty()) throw std::runtime_error(queue.failure());
}

// One sftp_file_read; the bytes it answered (0 at EOF, which F never reaches).
int64_t toolRead(bench_support::HttpMcpConnection& connection, int64_t id, const std::string& file, int64_t offset,
                 int64_t length) {
    const std::string& body =
        connection.post(toolCall(id, "sftp_file_read",
                                 R"({"sftpFileHandle":")" + file + R"(","offset":)" + std::to_string(offset) +
                                     R"(,"length":)" + std::to_string(length) + R"(,"base64":true})"));
    const int64_t n = answeredNumber(body, "bytesRead");
    if (n < 0) return 0;
    if (answeredDataLength(body) != base64Length(n))
        throw std::runtime_error("Base64 of the wrong length for " + std::to_string(n) + " bytes");
    return n;
}

void BM_3_ToolsDownload(benchmark::State& state) {
    const std::string name = "3 tools download";
    try {
        ToolServer server;
        const long before = server.process().statusKiB("VmHWM");
        for (auto _ : state) {
            const auto started = Clock::now();
            const auto handles = server.open(setup->file().string(), {{"read", true}});
            auto first = server.client().connection();
            const int64_t stride = toolRead(*first, 1, handles.file, 0, TOOL_FIRST_READ);
            if (stride <= 0) throw std::runtime_error("the first read answered nothing");
            RangeQueue queue(SIZE - stride, stride);
            runInFlight(server.client(), queue, [&](auto& connection, int64_t id, int64_t offset, int64_t length) {
                return toolRead(connection, id, handles.file, stride + offset, length);
            });
            server.close(handles);
            if (stride + queue.total() != SIZE) throw std::runtime_error("short download");
            record(state, name, started);
        }
        long& growth = serverRssGrowthKiB[name];
        growth = std::max(growth, server.process().statusKiB("VmHWM") - before);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// Base64 of n bytes of F at offset, as OpenSSL writes it (no line breaks).
void encodeChunk(int fd, int64_t offset, int64_t n, std::vector<uint8_t>& raw, std::string& out) {
    raw.resize(static_cast<std::size_t>(n));
    if (::pread(fd, raw.data(), raw.size(), offset) != static_cast<ssize_t>(n)) throw std::runtime_error("pread F");
    out.resize(base64Length(n) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), static_cast<int>(n));
    out.resize(static_cast<std::size_t>(written));
}

void BM_3_ToolsUpload(benchmark::State& state) {
    const std::string name = "3 tools upload";
    const int fd = ::open(setup->file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open F");
        return;
    }
    try {
        ToolServer server;
        const long before = server.process().statusKiB("VmHWM");
        for (auto _ : state) {
            const auto started = Clock::now();
            const auto handles =
                server.open(setup->uploaded().string(), {{"read", false}, {"write", true}, {"create", true}, {"truncate", true}});
            RangeQueue queue(SIZE, TOOL_WRITE_CHUNK);
            runInFlight(server.client(), queue, [&](auto& connection, int64_t id, int64_t offset, int64_t length) {
                thread_local std::vector<uint8_t> raw;
                thread_local std::string data;
                encodeChunk(fd, offset, length, raw, data);
                std::string body = toolCall(id, "sftp_file_write",
                                            R"({"sftpFileHandle":")" + handles.file + R"(","offset":)" +
                                                std::to_string(offset) + R"(,"data":")" + data + R"(","base64":true})");
                const int64_t n = answeredNumber(connection.post(std::move(body)), "bytesWritten");
                if (n != length) throw std::runtime_error("wrote " + std::to_string(n) + " of " + std::to_string(length));
                return n;
            });
            server.close(handles);
            if (static_cast<int64_t>(std::filesystem::file_size(setup->uploaded())) != SIZE)
                throw std::runtime_error("short upload");
            record(state, name, started);
        }
        long& growth = serverRssGrowthKiB[name];
        growth = std::max(growth, server.process().statusKiB("VmHWM") - before);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    ::close(fd);
}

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

} // namespace

int main(int argc, char** argv) {
    common::publickey::installComponents();
    benchmark::Initialize(&argc, argv);
    try {
        Setup s;
        setup = &s;
        bench_support::registerRounds({{"1 sftp -b download", BM_1_OpenSshSftpDownload},
                                       {"1 sftp -b upload", BM_1_OpenSshSftpUpload},
                                       {"2 SftpClient download", BM_2_SftpClientDownload},
                                       {"2 SftpClient upload", BM_2_SftpClientUpload},
                                       {"3 tools download", BM_3_ToolsDownload},
                                       {"3 tools upload", BM_3_ToolsUpload},
                                       {"4 ssh cat download", BM_4_SshCatDownload},
                                       {"4 ssh cat upload", BM_4_SshCatUpload}},
                                      RUNS);
        benchmark::RunSpecifiedBenchmarks();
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
    if (row2GrowthKiB >= 0) std::printf("peak RSS growth in row 2: %ld KiB (goal under 65536)\n", row2GrowthKiB);
    for (const auto& [name, growth] : serverRssGrowthKiB)
        std::printf("%s: the server's peak RSS growth %ld KiB (goal under 65536)\n", name.c_str(), growth);
    return 0;
}
