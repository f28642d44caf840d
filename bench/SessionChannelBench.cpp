// Session channels against one private sshd on loopback, side by side with
// OpenSSH's client in one run, per cipher (aes128-gcm@openssh.com and
// chacha20-poly1305@openssh.com):
// - 1 GiB `cat F` read from a SessionChannelNG's standard output, standard
//   error idle, beside `ssh -F cfg t cat F > /dev/null` (goal: at least
//   OpenSSH's rate);
// - the median of 1000 round trips of one line through a `cat` exec channel
//   (written to the output stream, read back from the input stream) beside
//   one long-running `ssh t cat` fed line by line (goal: at most 1.2 times
//   OpenSSH's round trip);
// - the same round trip through the MCP tools of one warm zentrope-mcp over
//   stdio (shell_write, then shell_read until the line is back; goal: at most
//   OpenSSH's round trip plus two warm tool calls of 0.3 ms).
// F is a sparse file; the server, its keys and the client files live in a
// temporary directory removed at the end; sshd and ssh are stopped by their PIDs.
#include "client/KnownHosts.hpp"
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"
#include "peers/LivePeers.hpp"
#include "SshdTransferSetup.hpp"
#include "StdioServer.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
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

// Handed to posix_spawn, so that ssh starts with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The shift is done in 64 bits. The same value sizes the file in main and checks the byte count of
// a download.
constexpr int64_t SIZE = int64_t{1} << 30;
constexpr int RUNS = 3;
constexpr int ROUND_TRIPS = 1000;
// Benchmarks pick an entry by their argument, state.range(0). The range 0 to 1 in SIDE_BY_SIDE
// must grow with this list, or a new cipher would not be run.
const char* const CIPHERS[] = {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
// 43 characters and a newline, 44 bytes. The round trips count bytes against this length and do
// not compare the text.
const std::string LINE = "the quick brown fox jumps over the lazy dog\n";

using Setup = bench_support::SshdTransferSetup;

Setup* setup = nullptr;
// The key joins the measure and the cipher, and each repetition adds one value. main prints the
// medians after the benchmarks have run.
std::map<std::string, std::vector<double>> figures; // per run, by benchmark name

// Opens a channel on a connection that already exists and returns once the command has been
// accepted. The outcome is read from isSuccess() after the wait, and anything but success throws,
// so callers get a channel whose command has started.
std::shared_ptr<client::SessionChannelNG> exec(client::SshClient& client, const std::string& command) {
    auto channel = client.openSessionChannel(20000);
    const auto started = channel->executeCommand(command);
    started->waitFor(20000);
    if (!started->isSuccess()) throw std::runtime_error("exec failed");
    return channel;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the two middle
// values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. An empty list gives 0
// instead of reading past its end.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_SessionDownload(benchmark::State& state) {
    const std::string cipher = CIPHERS[state.range(0)];
    // Connected before the loop, so key exchange and sign-in stay out of the time; opening the
    // channel and starting cat are in it.
    auto client = setup->connect(cipher);
    std::vector<uint8_t> sink(65536);
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto channel = exec(*client, "cat " + setup->file().string());
        const auto stream = channel->getInputStream();
        int64_t total = 0;
        // Reads until a negative result marks the end of the stream. The bytes are overwritten in
        // the sink, and just their number is kept.
        for (int64_t n; (n = stream->read(sink, 0, sink.size())) >= 0;) total += n;
        if (total != SIZE) state.SkipWithError("short read");
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);
        // Decimal megabytes: 1073741824 bytes are 1073.7 MB, so a run of 2 s is entered as 536.9
        // MB/s.
        figures["ours download MB/s " + cipher].push_back(static_cast<double>(SIZE) / 1e6 / seconds);
        channel->close();
        // The channel's end is awaited outside the time, before the connection under it is closed.
        channel->getCloseFuture()->waitFor(20000);
    }
    client->close();
}

// Runs ssh with the given descriptors as its standard input and output; its PID.
pid_t spawnSsh(const std::vector<std::string>& arguments, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child, so this process's own descriptors 0 to 2 stay as they are.
    // The caller still owns in and out and closes its copies.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers borrow from the strings in arguments, which outlive the spawn call. The closing
    // null pointer ends the list, as posix_spawn requires.
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // argv[0] must be a full path, since posix_spawn does not search PATH. It returns an error
    // number instead of setting errno, and callers see any failure as -1.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Reaps the child as well as judging it, so it can be called once per PID. An end by signal counts
// as failure, like a non-zero exit status.
bool waitOk(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_OpenSshDownload(benchmark::State& state) {
    const std::string cipher = CIPHERS[state.range(0)];
    for (auto _ : state) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        // The clock runs from before the spawn until ssh has been reaped, so it covers process
        // start, connecting and sign-in along with the transfer.
        const auto started = Clock::now();
        const pid_t pid = spawnSsh({"/usr/bin/ssh", "-F", setup->sshConfig().string(), "-c", cipher, "t",
                                    "cat " + setup->file().string()},
                                   in, out);
        ::close(in);
        ::close(out);
        // The PID is tested first because waitpid(-1) would wait for any child instead of
        // reporting the failed spawn.
        if (pid < 0 || !waitOk(pid)) state.SkipWithError("ssh failed");
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);
        figures["openssh download MB/s " + cipher].push_back(static_cast<double>(SIZE) / 1e6 / seconds);
    }
}

void BM_SessionRoundTrip(benchmark::State& state) {
    const std::string cipher = CIPHERS[state.range(0)];
    auto client = setup->connect(cipher);
    // One cat serves all the trips, so neither connecting nor opening the channel is part of a
    // trip.
    const auto channel = exec(*client, "cat");
    const auto out = channel->getOutputStream();
    const auto in = channel->getInputStream();
    const std::vector<uint8_t> line(LINE.begin(), LINE.end());
    std::vector<uint8_t> back(line.size());
    for (auto _ : state) {
        std::vector<double> trips;
        for (int i = 0; i < ROUND_TRIPS; ++i) {
            const auto started = Clock::now();
            out->write(line, 0, line.size());
            // A read may bring part of the line, so it goes on at offset got until all 44 bytes
            // are back. The next trip therefore starts with nothing left over from this one.
            for (std::size_t got = 0; got < line.size();) {
                const auto n = in->read(back, got, line.size() - got);
                if (n < 0) throw std::runtime_error("cat ended");
                got += static_cast<std::size_t>(n);
            }
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        }
        const double m = median(trips);
        // The time reported is that of the median trip, not of the thousand together. The trips
        // are in microseconds and the library wants seconds: 150 becomes 0.00015 and is shown as
        // 0.15 ms.
        state.SetIterationTime(m / 1e6);
        figures["ours round trip us " + cipher].push_back(m);
    }
    channel->close();
    client->close();
}

void BM_OpenSshRoundTrip(benchmark::State& state) {
    const std::string cipher = CIPHERS[state.range(0)];
    // Index 0 is the read end and 1 the write end. ssh gets toSsh[0] and fromSsh[1], and this
    // process keeps the other two.
    int toSsh[2], fromSsh[2];
    if (::pipe(toSsh) != 0 || ::pipe(fromSsh) != 0) throw std::runtime_error("pipe failed");
    // The two ends given to ssh are closed here right after the spawn. If this process kept
    // fromSsh[1] open, a read would block after ssh had died instead of returning 0.
    const pid_t pid = spawnSsh({"/usr/bin/ssh", "-F", setup->sshConfig().string(), "-c", cipher, "t", "cat"},
                               toSsh[0], fromSsh[1]);
    ::close(toSsh[0]);
    ::close(fromSsh[1]);
    std::string back(LINE.size(), '\0');
    for (auto _ : state) {
        std::vector<double> trips;
        for (int i = 0; i < ROUND_TRIPS; ++i) {
            // ssh may still be connecting during the first trip, which then takes far longer. The
            // median of 1000 values is hardly moved by that one, where a mean would be.
            const auto started = Clock::now();
            if (::write(toSsh[1], LINE.data(), LINE.size()) != static_cast<ssize_t>(LINE.size()))
                throw std::runtime_error("write to ssh failed");
            for (std::size_t got = 0; got < LINE.size();) {
                const auto n = ::read(fromSsh[0], back.data() + got, LINE.size() - got);
                // On a pipe, 0 means that ssh has closed its output and a negative value is an
                // error; both end the bench, as the line can no longer come back.
                if (n <= 0) throw std::runtime_error("ssh ended");
                got += static_cast<std::size_t>(n);
            }
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        }
        const double m = median(trips);
        state.SetIterationTime(m / 1e6);
        figures["openssh round trip us " + cipher].push_back(m);
    }
    ::close(toSsh[1]); // cat, then ssh, end at the end of their input
    // Reaps ssh. The result is not used, since the figures have been taken by now.
    waitOk(pid);
    ::close(fromSsh[0]);
}

void BM_ToolsRoundTrip(benchmark::State& state) {
    using Json = nlohmann::json;
    const std::string cipher = CIPHERS[state.range(0)];
    // A separate directory per cipher, home-0 and home-1, so the two servers do not share one. It
    // is created before the server starts.
    const auto home = setup->scratch() / ("home-" + std::to_string(state.range(0)));
    std::filesystem::create_directories(home);
    // The server is started with this benchmark's cipher, and it is launched and connected before
    // the loop, so the trips meet a warm process.
    bench_support::StdioServer server({"-Dzentrope.knownHostsFile=" + setup->knownHosts().string(),
                                       "-Dzentrope.hostKeyPolicy=strict", "-Dzentrope.Ciphers=" + cipher},
                                      home);
    const Json connected = server.callTool("ssh_connect", {{"host", "127.0.0.1"},
                                                           {"port", setup->port()},
                                                           {"username", Setup::user()},
                                                           {"privateKeyPath", setup->key().string()},
                                                           {"torvaneEnabled", false}});
    // callTool hands back a failed call as a result with isError set, so it is checked here before
    // the handle is read. A result without that field counts as success.
    if (connected.value("isError", false)) throw std::runtime_error("ssh_connect failed");
    const Json sshHandle = connected["structuredContent"]["sshHandle"];
    const Json opened =
        server.callTool("shell_open", {{"sshHandle", sshHandle}, {"command", "cat"}, {"pty", false}});
    if (opened.value("isError", false)) throw std::runtime_error("shell_open failed");
    const Json shellHandle = opened["structuredContent"]["shellHandle"];
    // Sent without its newline, 43 bytes, while the loop below waits for 44. The trip thus relies
    // on shell_write to end the line.
    const std::string line = LINE.substr(0, LINE.size() - 1);
    for (auto _ : state) {
        std::vector<double> trips;
        for (int i = 0; i < ROUND_TRIPS; ++i) {
            const auto started = Clock::now();
            server.callTool("shell_write", {{"shellHandle", shellHandle}, {"data", line}});
            std::string back;
            // A shell_read may return before the whole line is there, so the pieces are gathered
            // until the length is reached. A trip costs at least two tool calls, one write and one
            // read, and more when the output comes in parts.
            while (back.size() < LINE.size()) {
                const Json read = server.callTool("shell_read", {{"shellHandle", shellHandle}});
                if (read.value("isError", false)) throw std::runtime_error("shell_read failed");
                back += read["structuredContent"]["stdout"].get<std::string>();
            }
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        }
        const double m = median(trips);
        state.SetIterationTime(m / 1e6);
        figures["tools round trip us " + cipher].push_back(m);
    }
    // The shell is closed before the connection that carries it.
    server.callTool("shell_close", {{"shellHandle", shellHandle}});
    server.callTool("ssh_close", {{"sshHandle", sshHandle}});
}

// The argument runs over both cipher indexes, and each is repeated RUNS times, so one benchmark
// makes 2 x 3 = 6 runs and leaves three values under each of its two keys in figures. BENCHMARK
// registers before main starts, when setup is still null; the functions use it only when they run.
#define SIDE_BY_SIDE(name) \
    BENCHMARK(name)->DenseRange(0, 1)->Iterations(1)->Repetitions(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond)
SIDE_BY_SIDE(BM_SessionDownload);
SIDE_BY_SIDE(BM_OpenSshDownload);
SIDE_BY_SIDE(BM_SessionRoundTrip);
SIDE_BY_SIDE(BM_OpenSshRoundTrip);
SIDE_BY_SIDE(BM_ToolsRoundTrip);

} // namespace

int main(int argc, char** argv) {
    // Comes ahead of Setup and the benchmarks, so it is done before the first connection is made.
    common::publickey::installComponents();
    benchmark::Initialize(&argc, argv);
    try {
        // The benchmarks reach this object through setup, so they must run inside this block. A
        // failure in building it ends the program with status 1 and no medians.
        Setup s(SIZE);
        setup = &s;
        benchmark::RunSpecifiedBenchmarks();
        setup = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_channel_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    // One line per measure and cipher, in the map's alphabetical order. For the round trips this
    // is a median of medians: the middle of three runs, each already the median of 1000 trips.
    for (const auto& [name, values] : figures) std::printf("median %s: %.1f\n", name.c_str(), median(values));
    return 0;
}
