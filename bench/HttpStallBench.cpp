// Many HTTP clients at once, some of them stalled: the real binary in HTTP
// mode, 20 working sessions (each signed in to a private sshd) doing ping,
// sftp_stat and a 1 KiB shell_write in turn, first alone, then beside 200
// sessions whose ssh_connect each hangs (a 15 s connect bound), in two phases:
// on a loopback listener that accepts and never says a word, then on the
// hostile server's "silent-after-kex" listener, which completes the key
// exchange and then answers nothing, not even the service request. Prints, for
// the alone phase and each stalled one, the working calls' p50, p99 and max;
// and for each stalled phase the server's threads at the peak against its
// running calls + 32, by name, and each stalled call's answer time from its
// POST against its bound + 1 s.
//
//   http_stall_bench [path/to/zentrope-mcp]   (or ZENTROPE_MCP_BIN; default: this build's)
#include "HttpToolClient.hpp"
#include "peers/HostilePeer.hpp"
#include "peers/LivePeers.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kWorking = 20;
constexpr int kStalled = 200;
// Used twice: sent to the server as connectTimeoutMs, and taken by printStalled() as the base of
// the limit the answers are judged against.
constexpr int kConnectBoundMs = 15000;
constexpr auto kAlonePhase = std::chrono::seconds(5);
// The working calls and the thread sampling go on for this second after the last stalled answer,
// so a phase's figures include the time in which the server clears up.
constexpr auto kAfterStalledEnd = std::chrono::seconds(1);
constexpr const char* kAfterKex = "silent-after-kex"; // the hostile server's listener of that scenario

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy because it sorts. The index is rounded to the nearest: for 200 values, 0.99 gives
// 197.51 and so 197. 0.0 yields the minimum and 1.0 the maximum, which the callers use for just
// that.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

std::string rpc(int id, const std::string& method, const Json& params = nullptr) {
    Json body = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null params is left out of the message altogether, as for ping, and not sent as "params":
    // null.
    if (!params.is_null()) body["params"] = params;
    return body.dump();
}

std::string toolCall(int id, const std::string& tool, const Json& arguments) {
    return rpc(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

// The answer's structured content; a tool error or JSON-RPC error is raised.
Json checked(const std::string& answer, const std::string& what) {
    // Failure comes in three shapes, and each one throws: text that is not JSON, an answer without
    // "result", and a result marked isError.
    const Json parsed = Json::parse(answer);
    if (!parsed.contains("result")) throw std::runtime_error(what + ": " + answer.substr(0, 300));
    const Json& result = parsed["result"];
    if (result.value("isError", false)) throw std::runtime_error(what + ": " + result.dump().substr(0, 300));
    // A result without structured content, such as that of a ping, gives an empty object, so a
    // caller that needs a handle has to use at(), which throws when it is absent.
    return result.value("structuredContent", Json::object());
}

// One private sshd with SFTP, a key it trusts and a known_hosts entry for it;
// stopped by its PID, its directory removed.
class Sshd {
public:
    // The steps build on each other: the key pair exists before its public half is copied to
    // authorized_keys, both are in place before sshd starts, and ssh-keyscan needs the running
    // sshd to fetch the host key.
    Sshd() : sshd_(dir_.path(), false, config()) {
        if (!testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key().string() +
                                     " </dev/null"))
            throw std::runtime_error("ssh-keygen failed");
        std::filesystem::copy_file(key().string() + ".pub", dir_.path() / "authorized_keys");
        // The 1 KiB file that the working sessions' sftp_stat calls look up.
        testsupport::writeFile(file(), std::string(1024, 'f'));
        // start() hands back a text that is empty on success, so anything else becomes the error
        // message.
        if (const auto problem = sshd_.start(); !problem.empty()) throw std::runtime_error(problem);
        const auto scan = testsupport::runCommand("/usr/bin/ssh-keyscan -t ed25519 -p " +
                                                  std::to_string(sshd_.port()) + " 127.0.0.1 2>/dev/null");
        if (!scan || scan->empty()) throw std::runtime_error("ssh-keyscan found no key");
        testsupport::writeFile(knownHosts(), *scan);
    }
    ~Sshd() { sshd_.stop(); }
    int port() const { return sshd_.port(); }
    std::filesystem::path key() const { return dir_.path() / "id_ed25519"; }
    std::filesystem::path file() const { return dir_.path() / "F"; }
    std::filesystem::path knownHosts() const { return dir_.path() / "known_hosts"; }
    // The account the benchmark runs under, since the working sessions sign in to the private sshd
    // as this user with the key made above.
    static std::string user() {
        const passwd* entry = ::getpwuid(::geteuid());
        return entry ? entry->pw_name : "root";
    }

private:
    std::string config() const {
        return "AuthorizedKeysFile " + (dir_.path() / "authorized_keys").string() +
               "\nSubsystem sftp internal-sftp\nLogLevel ERROR\n";
    }

    // Has to stay declared before sshd_: members are built in this order, and the arguments for
    // sshd_ already use the directory's path.
    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer sshd_;
};

// Accepts every connection and never writes; remembers when each came.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port asked for is 0 and the kernel picks one; getsockname() then writes
        // the real one back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The calls run left to right and stop at the first failure. The backlog asked for is well
        // above the 200 connects of a burst, so that they can queue while the one thread accepts
        // them.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1024) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent listener failed");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) return; // shut down
                std::scoped_lock lock(mutex_);
                // The descriptor is kept open until the destructor. Closing it here would end the
                // client's connect at once, and the stall that is being measured would not happen.
                accepted_.push_back(conn);
                arrivals_.push_back(Clock::now());
            }
        });
    }
    // shutdown() makes the blocked accept4() fail, which lets the thread return. The descriptor is
    // closed only after the join, so its number can't be reused while the thread may still pass it
    // to accept4(). accepted_ needs no lock by then.
    ~SilentListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int conn : accepted_) ::close(conn);
    }
    int port() const { return port_; }
    // Returns a copy, because the thread may still be appending.
    std::vector<Clock::time_point> arrivals() {
        std::scoped_lock lock(mutex_);
        return arrivals_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> accepted_;
    std::vector<Clock::time_point> arrivals_;
};

struct Latencies {
    std::mutex mutex;
    std::vector<double> ping, stat, write;
    // into has to be one of this object's own vectors, since it is this object's mutex that guards
    // the append. The worker threads all add through here.
    void add(std::vector<double>& into, double value) {
        std::scoped_lock lock(mutex);
        into.push_back(value);
    }
    std::vector<double> all() {
        std::scoped_lock lock(mutex);
        std::vector<double> every = ping;
        every.insert(every.end(), stat.begin(), stat.end());
        every.insert(every.end(), write.begin(), write.end());
        return every;
    }
    void clear() {
        std::scoped_lock lock(mutex);
        ping.clear();
        stat.clear();
        write.clear();
    }
};

void print(const char* phase, Latencies& latencies) {
    // Fetched before the lock below is taken: all() locks the same mutex, which is not recursive,
    // so the other order would deadlock.
    const auto every = latencies.all();
    std::scoped_lock lock(latencies.mutex);
    std::printf("%s working: %zu calls; p50 %.2f ms, p99 %.2f ms, max %.2f ms (ping max %.2f, sftp_stat max %.2f, "
                "shell_write max %.2f)\n",
                phase, every.size(), percentile(every, 0.5), percentile(every, 0.99), percentile(every, 1.0),
                percentile(latencies.ping, 1.0), percentile(latencies.stat, 1.0), percentile(latencies.write, 1.0));
}


// The server's threads, sampled every 20 ms: the peak since the last reset,
// when it came, and the threads by name at that moment (a name up to its first
// digit, so that each pool is one entry; "(ended)" for one gone while read).
class ThreadSampler {
public:
    // The thread starts in the initializer list, so thread_ must remain the last member; otherwise
    // sample() could use running_, mutex_ or peak_ before they are built.
    explicit ThreadSampler(const bench_support::HttpMcpServer& server)
        : server_(server), thread_([this] { sample(); }) {}
    ~ThreadSampler() {
        running_.store(false);
        thread_.join();
    }

    struct Peak {
        long threads = 0;
        Clock::time_point at;
        std::map<std::string, int> names;
    };
    // The peak so far; a new one begins.
    Peak reset() {
        // The new Peak starts at 0 threads, so the next sample of a live server exceeds it and
        // becomes the first peak of the new phase.
        std::scoped_lock lock(mutex_);
        return std::exchange(peak_, Peak{});
    }

private:
    void sample() {
        while (running_.load()) {
            // The "Threads" line of the status file is a plain count, so the number is threads and
            // not KiB.
            const long threads = server_.statusKiB("Threads");
            bool higher = false;
            {
                std::scoped_lock lock(mutex_);
                higher = threads > peak_.threads;
            }
            if (higher) {
                // The names are read only when the count has risen, as this walks every thread's
                // entry under /proc. It is done without the lock so that reset() need not wait,
                // and since it follows the count, the names may not add up to exactly that number.
                auto names = byName();
                std::scoped_lock lock(mutex_);
                if (threads > peak_.threads) peak_ = Peak{threads, Clock::now(), std::move(names)};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::map<std::string, int> byName() const {
        std::map<std::string, int> names;
        const std::string tasks = "/proc/" + std::to_string(server_.pid()) + "/task";
        // With the error code passed in, a task directory that can't be opened yields an empty
        // walk and not an exception, which would end the process if it left this thread.
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            // Cuts at the first digit, so that threads named pool-3 and pool-17 are both counted
            // under "pool-".
            const auto digit = std::find_if(name.begin(), name.end(),
                                            [](unsigned char c) { return std::isdigit(c) != 0; });
            name.erase(digit, name.end());
            ++names[name.empty() ? "(ended)" : name];
        }
        return names;
    }

    const bench_support::HttpMcpServer& server_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    Peak peak_;
    std::thread thread_;
};

// A phase of stalled sessions: each opened first, then one ssh_connect each,
// posted all at once; every call's time from its POST to its answer.
struct StalledPhase {
    // Indexed by stalled call, like answers; -1 stands for a call that has no time yet, and
    // printStalled() counts it as late.
    std::vector<double> answeredAfter;
    std::vector<std::string> answers;
    Clock::time_point burst;
    int errors = 0;
};

// Returns when the last of the calls has been answered or has failed, so a phase lasts about as
// long as its slowest connect.
StalledPhase runStalled(const bench_support::HttpMcpServer& server, const Json& arguments) {
    std::vector<std::unique_ptr<bench_support::HttpToolClient>> clients;
    std::vector<std::unique_ptr<bench_support::HttpMcpConnection>> connections;
    // All sessions are opened before the burst, one after another, so that their setup is neither
    // part of the answer times nor spreads out the connects.
    for (int i = 0; i < kStalled; ++i) {
        clients.push_back(std::make_unique<bench_support::HttpToolClient>(server));
        connections.push_back(clients.back()->connection());
    }
    StalledPhase phase;
    // Both vectors get their full size before the threads start, so each thread writes its own
    // slot without a lock and nothing moves under it.
    phase.answeredAfter.assign(kStalled, -1);
    phase.answers.resize(kStalled);
    std::vector<std::thread> threads;
    // Read before the first thread is started, so it is the common zero for the arrival times and
    // the thread peak; the answer times count from each thread's own posted instead.
    phase.burst = Clock::now();
    for (int i = 0; i < kStalled; ++i) {
        threads.emplace_back([&, i] {
            const auto posted = Clock::now();
            try {
                phase.answers[i] = connections[i]->post(toolCall(1, "ssh_connect", arguments));
            } catch (const std::exception& e) {
                // An exception must not leave the thread, which would end the process. Its text
                // takes the answer's place, and the call still gets its time below.
                phase.answers[i] = e.what();
            }
            phase.answeredAfter[i] = ms(Clock::now() - posted);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& answer : phase.answers)
        if (answer.find("\"isError\":true") != std::string::npos) ++phase.errors;
    return phase;
}

void printStalled(const char* phase, const StalledPhase& stalled, const ThreadSampler::Peak& peak) {
    constexpr int running = kStalled + kWorking;
    // 200 stalled and 20 working calls make 220 running, so the goal is at most 252 threads.
    constexpr int goal = running + 32;
    // The time can be negative: sampling starts at the reset before the phase, so a peak reached
    // while the sessions were being opened lies before the burst.
    std::printf("%s threads: peak %ld with %d running calls (goal <= running calls + 32 = %d: %s), %.0f ms after "
                "the burst; by name:",
                phase, peak.threads, running, goal, peak.threads <= goal ? "met" : "MISSED",
                ms(peak.at - stalled.burst));
    for (const auto& [name, count] : peak.names) std::printf(" %s=%d", name.c_str(), count);
    std::printf("\n");
    // 15000 + 1000 = 16000 ms; an answer at exactly that time is still within the bound.
    const double bound = kConnectBoundMs + 1000.0;
    const auto late = std::count_if(stalled.answeredAfter.begin(), stalled.answeredAfter.end(),
                                    [&](double after) { return after < 0 || after > bound; });
    std::printf("%s stalled: %d of %d answered as errors; from POST to answer min %.0f ms, p50 %.0f ms, p99 %.0f ms, "
                "max %.0f ms; %ld past the connect bound + 1 s (%.0f ms: %s)\n",
                phase, stalled.errors, kStalled, percentile(stalled.answeredAfter, 0.0),
                percentile(stalled.answeredAfter, 0.5), percentile(stalled.answeredAfter, 0.99),
                percentile(stalled.answeredAfter, 1.0), static_cast<long>(late), bound, late == 0 ? "met" : "MISSED");
    if (!stalled.answers.empty())
        std::printf("%s stalled: first answer: %s\n", phase, stalled.answers[0].substr(0, 240).c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::string binary = ZENTROPE_MCP_BINARY;
    if (const char* env = std::getenv("ZENTROPE_MCP_BIN")) binary = env;
    if (argc > 1) binary = argv[1];
    try {
        // The peers come before the server in this block for two reasons: their known_hosts lines
        // must be written before it starts, and locals are destroyed in reverse, so the server
        // object goes before they do.
        Sshd sshd;
        // 60 s is four times the connect bound, so that a stalled call runs into its own limit and
        // not into the peer's.
        testsupport::HostilePeer hostile({.listeners = {{kAfterKex, "ssh-ed25519"}}, .connectionTimeoutSeconds = 60});
        if (const auto problem = hostile.start(); !problem.empty()) throw std::runtime_error(problem);
        {
            // Appends, since the file already holds the sshd's key from the scan. The inner block
            // closes the stream, so the line is on file before the server is started.
            std::ofstream knownHosts(sshd.knownHosts(), std::ios::app);
            knownHosts << hostile.knownHostsLine(kAfterKex);
        }
        testsupport::ScratchDirectory home;
        // The strict policy needs a known_hosts entry for the sshd and the hostile listener. The
        // silent listener gets none, as it sends nothing, not even a host key to check.
        bench_support::HttpMcpServer server(binary,
                                            {"-Dzentrope.knownHostsFile=" + sshd.knownHosts().string(),
                                             "-Dzentrope.hostKeyPolicy=strict"},
                                            home.path());
        SilentListener silent;
        std::cout << "http_stall_bench: " << binary << " (pid " << server.pid() << "), sshd on port " << sshd.port()
                  << ", silent listener on port " << silent.port() << ", " << kAfterKex << " on port "
                  << hostile.port(kAfterKex) << std::endl;

        // The working sessions: signed in, an SFTP session and `cat` each.
        struct Worker {
            std::unique_ptr<bench_support::HttpToolClient> client;
            std::unique_ptr<bench_support::HttpMcpConnection> connection;
            std::string sftp, shell;
        };
        // Created at full size and not resized afterwards, because the work threads keep pointers
        // to the elements.
        std::vector<Worker> workers(kWorking);
        for (auto& w : workers) {
            w.client = std::make_unique<bench_support::HttpToolClient>(server);
            w.connection = w.client->connection();
            const auto ssh = checked(w.connection->post(toolCall(1, "ssh_connect",
                                                                 {{"host", "127.0.0.1"},
                                                                  {"port", sshd.port()},
                                                                  {"username", Sshd::user()},
                                                                  {"privateKeyPath", sshd.key().string()},
                                                                  {"torvaneEnabled", false}})),
                                     "ssh_connect")
                                 .at("sshHandle")
                                 .get<std::string>();
            w.sftp = checked(w.connection->post(toolCall(2, "sftp_open", {{"sshHandle", ssh}})), "sftp_open")
                         .at("sftpHandle")
                         .get<std::string>();
            // The command swallows its input and prints nothing, so the writes of the whole run
            // neither fill up a reader nor pile up output that nobody fetches.
            w.shell = checked(w.connection->post(toolCall(3, "shell_open", {{"sshHandle", ssh},
                                                                            {"pty", false},
                                                                            {"command", "cat >/dev/null"}})),
                              "shell_open")
                          .at("shellHandle")
                          .get<std::string>();
        }
        const std::string data(1024, 'x');

        Latencies latencies;
        std::atomic<bool> working{true};
        std::atomic<long> failures{0};
        std::vector<std::thread> workThreads;
        for (auto& w : workers) {
            workThreads.emplace_back([&, wp = &w] {
                // Starts above the ids 1 to 3 already used on this connection while signing in;
                // ++id then gives each request its own.
                int id = 10;
                while (working.load()) {
                    try {
                        // Each time covers the round trip and the parsing in checked(), and is
                        // recorded only if the call succeeded.
                        auto start = Clock::now();
                        checked(wp->connection->post(rpc(++id, "ping")), "ping");
                        latencies.add(latencies.ping, ms(Clock::now() - start));
                        start = Clock::now();
                        checked(wp->connection->post(toolCall(++id, "sftp_stat", {{"sftpHandle", wp->sftp},
                                                                                  {"path", sshd.file().string()}})),
                                "sftp_stat");
                        latencies.add(latencies.stat, ms(Clock::now() - start));
                        start = Clock::now();
                        checked(wp->connection->post(toolCall(++id, "shell_write", {{"shellHandle", wp->shell},
                                                                                    {"data", data},
                                                                                    {"appendNewline", false}})),
                                "shell_write");
                        latencies.add(latencies.write, ms(Clock::now() - start));
                    } catch (const std::exception& e) {
                        // A failure skips the rest of this round and the loop starts over with a
                        // ping. The first three are printed, so a server that has gone away
                        // doesn't flood the output; the rest show in the final count.
                        if (failures.fetch_add(1) < 3) std::cerr << "working call failed: " << e.what() << std::endl;
                    }
                }
            });
        }
        // Started once all workers are signed in, so the peak of the alone phase already includes
        // what 20 open SSH sessions need.
        ThreadSampler sampler(server);

        std::this_thread::sleep_for(kAlonePhase);
        print("alone     ", latencies);
        std::printf("alone      threads: peak %ld with %d working sessions\n", sampler.reset().threads, kWorking);
        // A call that is under way at this moment is recorded after the clear and so counts
        // towards the next phase.
        latencies.clear();

        // The name and password are placeholders that are not put to the test: both listeners fall
        // silent before authentication begins.
        const Json stalledArguments = {{"username", "nobody"}, {"password", "x"},
                                       {"connectTimeoutMs", kConnectBoundMs}, {"torvaneEnabled", false}};
        auto arguments = [&](int port) {
            Json a = stalledArguments;
            a["host"] = "127.0.0.1";
            a["port"] = port;
            return a;
        };

        const auto silentPhase = runStalled(server, arguments(silent.port()));
        std::this_thread::sleep_for(kAfterStalledEnd);
        // Taken before anything is printed, so the peak belongs to this phase, and the next one is
        // sampled from here on, the opening of its sessions included.
        const auto silentPeak = sampler.reset();
        print("silent    ", latencies);
        latencies.clear();
        printStalled("silent    ", silentPhase, silentPeak);
        const auto arrivals = silent.arrivals();
        // -1 means that nothing has arrived; the first arrival replaces it outright, since
        // std::min() with -1 would keep the -1.
        double firstArrival = -1, lastArrival = -1;
        for (const auto& at : arrivals) {
            const double after = ms(at - silentPhase.burst);
            firstArrival = firstArrival < 0 ? after : std::min(firstArrival, after);
            lastArrival = std::max(lastArrival, after);
        }
        std::printf("silent     listener: %zu of %d stalled connects arrived, %.1f ms to %.1f ms after the burst "
                    "began\n",
                    arrivals.size(), kStalled, firstArrival, lastArrival);

        const auto afterKexPhase = runStalled(server, arguments(hostile.port(kAfterKex)));
        std::this_thread::sleep_for(kAfterStalledEnd);
        // The work threads finish the round they are in and are joined before the figures are
        // printed, so no call is still adding to them.
        working.store(false);
        for (auto& t : workThreads) t.join();
        const auto afterKexPeak = sampler.reset();
        print("after-kex ", latencies);
        printStalled("after-kex ", afterKexPhase, afterKexPeak);
        // Each connection's report, written once the client left: the stall came after the key exchange.
        int heldService = 0;
        for (int i = 0; i < kStalled; ++i) {
            // The first report may take up to 10 s, the later ones 1 s each. The loop stops at the
            // first one missing, so absent reports cost one wait and not 200.
            const auto report = hostile.report("_", i, i == 0 ? std::chrono::seconds(10) : std::chrono::seconds(1));
            if (!report) break;
            for (const auto& event : (*report)["events"])
                if (event["event"] == "SERVICE_REQUEST left unanswered") ++heldService;
        }
        std::printf("after-kex  server: %d of %d connections completed the key exchange and had their "
                    "SERVICE_REQUEST left unanswered\n",
                    heldService, kStalled);
        // Covers all three phases. Failed working calls are reported here and do not change the
        // exit status.
        std::printf("working: %ld failed calls\n", failures.load());
    } catch (const std::exception& e) {
        std::cerr << "http_stall_bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
