// Channel throughput against one private sshd on loopback, side by side with
// OpenSSH's client in one run, per cipher (aes128-gcm@openssh.com and
// chacha20-poly1305@openssh.com): 1 GiB `cat F` read through an exec channel
// into a discarding buffer beside `ssh -F cfg t cat F > /dev/null`, and 1 GiB
// written into `cat > /dev/null` beside `ssh t 'cat > /dev/null' < F`. Goal:
// at least OpenSSH's rate. Then the resident memory that 100 idle open
// channels add to one connection (goal: at most 64 KiB each). F is a sparse
// file; the server, its keys and the client files live in a temporary
// directory removed at the end; sshd is stopped by its PID.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "SshdTransferSetup.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Handed to posix_spawn so that ssh inherits this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using common::util::UnsignedInteger32;
// 1 GiB, 1073741824 bytes. The 64-bit literal keeps the shift and the byte totals compared with it
// in 64 bits.
constexpr int64_t SIZE = int64_t{1} << 30;
constexpr int RUNS = 3;
// Indexed by the benchmark argument, which runs from 0 to 1 in TRANSFER; a further cipher needs a
// wider range there.
const char* const CIPHERS[] = {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"};

// A session channel that runs one command (the session channel class is built elsewhere).
class ExecChannel final : public orvanta::ssh::ChannelNG {
public:
    // The last argument is a quarter of the window: 524288 for the 2097152 used here.
    ExecChannel(uint32_t window, int32_t packet)
        : ChannelNG("session", packet, UnsignedInteger32(window), UnsignedInteger32(window),
                    UnsignedInteger32(window / 4)) {}
    // The command travels as a length-prefixed SSH string, and a reply is asked for, which is what
    // completes the future. The channel must already be open.
    bool exec(const std::string& command) {
        common::util::ByteArrayWriter data;
        data.writeString(command);
        const auto future = std::make_shared<common::ssh::ChannelRequestFuture>();
        sendChannelRequest("exec", true, data.toByteArray(), future);
        future->waitFor(20000);
        return future->isSuccess();
    }
};

using Setup = bench_support::SshdTransferSetup;

// Points at main's local Setup, since benchmark functions receive nothing but their state. Valid
// only while main runs the benchmarks and the idle-channel check.
Setup* setup = nullptr;
std::map<std::string, std::vector<double>> rates; // MB/s per run, by benchmark name

// Opens a channel and starts the command on it, each with a bounded wait. If the open fails, exec
// is never sent; either failure throws, so a returned channel has its command accepted.
std::shared_ptr<ExecChannel> run(client::SshClient& client, const std::string& command) {
    auto channel = std::make_shared<ExecChannel>(2097152, 32768);
    client.getConnection()->openChannel(channel);
    channel->getOpenFuture()->waitFor(20000);
    if (!channel->getOpenFuture()->isSuccess() || !channel->exec(command)) throw std::runtime_error("exec failed");
    return channel;
}

// Takes the end time itself, so where a caller places this call decides what is measured.
// SetIterationTime is what UseManualTime reads. The rate uses decimal megabytes: 1 GiB in 2 s is
// 536.9 MB/s.
void record(benchmark::State& state, const std::string& name, Clock::time_point started) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(state.bytes_processed() + SIZE);
    rates[name].push_back(static_cast<double>(SIZE) / 1e6 / seconds);
}

void BM_ChannelDownload(benchmark::State& state) {
    const std::string cipher = CIPHERS[state.range(0)];
    // Connecting is outside the timing, while opening the channel and starting the command are
    // inside. The OpenSSH rows time a whole ssh process from launch to exit.
    auto client = setup->connect(cipher);
    std::vector<uint8_t> sink(65536);
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto channel = run(*client, "cat " + setup->file().string());
        const auto stream = channel->getInputStream();
        int64_t total = 0;
        // A negative result marks the end of the stream. The total is checked afterwards, so a
        // stream that ends early is reported as an error.
        for (int64_t n; (n = stream->read(sink, 0, sink.size())) >= 0;) total += n;
        if (total != SIZE) state.SkipWithError("short read");
        // Recorded before the close, so the channel's shutdown does not count.
        record(state, "ours download " + cipher, started);
        channel->close();
        channel->getCloseFuture()->waitFor(20000);
    }
    client->close();
}

void BM_ChannelUpload(benchmark::State& state) {
    const std::string cipher = CIPHERS[state.range(0)];
    auto client = setup->connect(cipher);
    // 1 MiB of zeros. It divides SIZE exactly, so 1024 writes send the full amount with no partial
    // chunk.
    const std::vector<uint8_t> chunk(1 << 20);
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto channel = run(*client, "cat > /dev/null");
        const auto out = channel->getOutputStream();
        for (int64_t sent = 0; sent < SIZE; sent += static_cast<int64_t>(chunk.size())) out->write(chunk, 0, chunk.size());
        // Ends the remote cat's input; without it cat would keep waiting and the channel would not
        // close by itself.
        out->close();
        // cat ends once it has read everything: its EOF and CLOSE follow.
        channel->getCloseFuture()->waitFor(60000);
        // Taken after the close has arrived, so the time covers the far side reading the data and
        // not just our handing it over.
        record(state, "ours upload " + cipher, started);
    }
    client->close();
}

// Runs one ssh to completion with its output and errors discarded. True only when it started,
// exited normally and returned 0.
bool spawnSsh(const std::vector<std::string>& arguments, const char* input) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // posix_spawn wants non-const pointers. They point into the caller's strings, which outlive
    // the call.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a full path.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The short circuit keeps waitpid from running on a process that never started. Death by
    // signal fails WIFEXITED and so counts as failure.
    return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_OpenSshDownload(benchmark::State& state) {
    const std::string cipher = CIPHERS[state.range(0)];
    for (auto _ : state) {
        const auto started = Clock::now();
        if (!spawnSsh({"/usr/bin/ssh", "-F", setup->sshConfig().string(), "-c", cipher, "t",
                       "cat " + setup->file().string()},
                      "/dev/null"))
            state.SkipWithError("ssh failed");
        record(state, "openssh download " + cipher, started);
    }
}

void BM_OpenSshUpload(benchmark::State& state) {
    const std::string cipher = CIPHERS[state.range(0)];
    const std::string input = setup->file().string();
    for (auto _ : state) {
        const auto started = Clock::now();
        // The file becomes ssh's standard input, so ssh reads it from disk while our upload sends
        // from memory.
        if (!spawnSsh({"/usr/bin/ssh", "-F", setup->sshConfig().string(), "-c", cipher, "t", "cat > /dev/null"},
                      input.c_str()))
            state.SkipWithError("ssh failed");
        record(state, "openssh upload " + cipher, started);
    }
}

// One fixed iteration per repetition means one transfer per measurement; left to choose the count,
// the library would make trial runs that also land in rates. Each benchmark makes six transfers,
// three per cipher.
#define TRANSFER(name) \
    BENCHMARK(name)->DenseRange(0, 1)->Iterations(1)->Repetitions(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond)
// Ours and OpenSSH's run next to each other for each direction, so both see a similar machine
// state.
TRANSFER(BM_ChannelDownload);
TRANSFER(BM_OpenSshDownload);
TRANSFER(BM_ChannelUpload);
TRANSFER(BM_OpenSshUpload);

// The first two fields of statm are the total and resident sizes in pages. With 4096-byte pages,
// 2500 resident pages give 10000 KiB. If the file cannot be read the result is 0.
int64_t residentKiB() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// 100 channels opened and left idle on one connection.
void idleChannels() {
    auto client = setup->connect(CIPHERS[0]);
    std::vector<std::shared_ptr<ExecChannel>> channels;
    // Read after connecting, so the connection's own memory is not charged to the channels.
    const auto before = residentKiB();
    // All the opens are sent before the first wait, so they overlap. The vector keeps each channel
    // alive until the second reading.
    for (int i = 0; i < 100; ++i) {
        channels.push_back(std::make_shared<ExecChannel>(2097152, 32768));
        client->getConnection()->openChannel(channels.back());
    }
    for (const auto& channel : channels) channel->getOpenFuture()->waitFor(20000);
    const auto after = residentKiB();
    std::printf("100 idle channels: %lld KiB resident added, %.1f KiB each (goal at most 64)\n",
                static_cast<long long>(after - before), static_cast<double>(after - before) / 100);
    client->close();
}

// Takes its argument by value, so sorting leaves the caller's rates alone.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    common::publickey::installComponents();
    benchmark::Initialize(&argc, argv);
    try {
        // Scoped to the try block, so it is destroyed before the medians print, and also when a
        // run throws.
        Setup s(SIZE);
        setup = &s;
        benchmark::RunSpecifiedBenchmarks();
        idleChannels();
        setup = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "channel_transfer_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    // The map is ordered by name, so the openssh lines come before ours. An exception above
    // returns first, and no medians are printed.
    for (const auto& [name, values] : rates) std::printf("median %s: %.0f MB/s\n", name.c_str(), median(values));
    return 0;
}
