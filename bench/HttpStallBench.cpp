// Many HTTP clients at once, some of them stalled: the real binary in HTTP
// mode, 20 working sessions (each signed in to a private sshd) doing ping,
// sftp_stat and a 1 KiB shell_write in turn, first alone, then beside 200
// sessions whose ssh_connect each hangs on a loopback listener that accepts and
// never says a word (a 15 s connect bound). Prints the working calls' p50, p99
// and max in both phases, the server's threads at the peak against its running
// calls, when the stalled connects reached the listener, and each stalled
// call's answer time from its POST against its bound.
//
//   http_stall_bench [path/to/zentrope-mcp]   (or ZENTROPE_MCP_BIN; default: this build's)
#include "HttpToolClient.hpp"
#include "peers/LivePeers.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kWorking = 20;
constexpr int kStalled = 200;
constexpr int kConnectBoundMs = 15000;
constexpr auto kAlonePhase = std::chrono::seconds(5);
constexpr auto kAfterStalledEnd = std::chrono::seconds(1);

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

std::string rpc(int id, const std::string& method, const Json& params = nullptr) {
    Json body = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) body["params"] = params;
    return body.dump();
}

std::string toolCall(int id, const std::string& tool, const Json& arguments) {
    return rpc(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

// The answer's structured content; a tool error or JSON-RPC error is raised.
Json checked(const std::string& answer, const std::string& what) {
    const Json parsed = Json::parse(answer);
    if (!parsed.contains("result")) throw std::runtime_error(what + ": " + answer.substr(0, 300));
    const Json& result = parsed["result"];
    if (result.value("isError", false)) throw std::runtime_error(what + ": " + result.dump().substr(0, 300));
    return result.value("structuredContent", Json::object());
}

// One private sshd with SFTP, a key it trusts and a known_hosts entry for it;
// stopped by its PID, its directory removed.
class Sshd {
public:
    Sshd() : sshd_(dir_.path(), false, config()) {
        if (!testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key().string() +
                                     " </dev/null"))
            throw std::runtime_error("ssh-keygen failed");
        std::filesystem::copy_file(key().string() + ".pub", dir_.path() / "authorized_keys");
        testsupport::writeFile(file(), std::string(1024, 'f'));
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
    static std::string user() {
        const passwd* entry = ::getpwuid(::geteuid());
        return entry ? entry->pw_name : "root";
    }

private:
    std::string config() const {
        return "AuthorizedKeysFile " + (dir_.path() / "authorized_keys").string() +
               "\nSubsystem sftp internal-sftp\nLogLevel ERROR\n";
    }

    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer sshd_;
};

// Accepts every connection and never writes; remembers when each came.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1024) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent listener failed");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) return; // shut down
                std::scoped_lock lock(mutex_);
                accepted_.push_back(conn);
                arrivals_.push_back(Clock::now());
            }
        });
    }
    ~SilentListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int conn : accepted_) ::close(conn);
    }
    int port() const { return port_; }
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
    const auto every = latencies.all();
    std::scoped_lock lock(latencies.mutex);
    std::printf("%s: %zu calls; p50 %.2f ms, p99 %.2f ms, max %.2f ms (ping max %.2f, sftp_stat max %.2f, "
                "shell_write max %.2f)\n",
                phase, every.size(), percentile(every, 0.5), percentile(every, 0.99), percentile(every, 1.0),
                percentile(latencies.ping, 1.0), percentile(latencies.stat, 1.0), percentile(latencies.write, 1.0));
}

} // namespace

int main(int argc, char** argv) {
    std::string binary = ZENTROPE_MCP_BINARY;
    if (const char* env = std::getenv("ZENTROPE_MCP_BIN")) binary = env;
    if (argc > 1) binary = argv[1];
    try {
        Sshd sshd;
        testsupport::ScratchDirectory home;
        bench_support::HttpMcpServer server(binary,
                                            {"-Dzentrope.knownHostsFile=" + sshd.knownHosts().string(),
                                             "-Dzentrope.hostKeyPolicy=strict"},
                                            home.path());
        SilentListener silent;
        std::cout << "http_stall_bench: " << binary << " (pid " << server.pid() << "), sshd on port " << sshd.port()
                  << ", silent listener on port " << silent.port() << std::endl;

        // The working sessions: signed in, an SFTP session and `cat` each.
        struct Worker {
            std::unique_ptr<bench_support::HttpToolClient> client;
            std::unique_ptr<bench_support::HttpMcpConnection> connection;
            std::string sftp, shell;
        };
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
                int id = 10;
                while (working.load()) {
                    try {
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
                        if (failures.fetch_add(1) < 3) std::cerr << "working call failed: " << e.what() << std::endl;
                    }
                }
            });
        }

        std::atomic<bool> sampling{true};
        std::atomic<long> peakThreads{0};
        std::mutex peakMutex;
        std::map<std::string, int> peakNames; // the server's threads by name, at the peak
        std::thread sampler([&] {
            while (sampling.load()) {
                const long threads = server.statusKiB("Threads");
                if (threads > peakThreads.load()) {
                    peakThreads.store(threads);
                    std::map<std::string, int> names;
                    const std::string tasks = "/proc/" + std::to_string(server.pid()) + "/task";
                    std::error_code ec;
                    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
                        std::ifstream comm(task.path() / "comm");
                        std::string name;
                        std::getline(comm, name);
                        while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
                        ++names[name];
                    }
                    std::scoped_lock lock(peakMutex);
                    peakNames = std::move(names);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });

        std::this_thread::sleep_for(kAlonePhase);
        print("alone   ", latencies);
        const long aloneThreads = peakThreads.exchange(0);
        latencies.clear();

        // The stalled sessions: each opened first, then every call posted at once.
        std::vector<std::unique_ptr<bench_support::HttpToolClient>> stalledClients;
        std::vector<std::unique_ptr<bench_support::HttpMcpConnection>> stalledConnections;
        for (int i = 0; i < kStalled; ++i) {
            stalledClients.push_back(std::make_unique<bench_support::HttpToolClient>(server));
            stalledConnections.push_back(stalledClients.back()->connection());
        }
        std::vector<double> answeredAfter(kStalled, -1);
        std::vector<std::string> answers(kStalled);
        std::vector<Clock::time_point> posted(kStalled);
        std::vector<std::thread> stalledThreads;
        const Json stalledArguments = {{"host", "127.0.0.1"}, {"port", silent.port()}, {"username", "nobody"},
                                       {"password", "x"},      {"connectTimeoutMs", kConnectBoundMs},
                                       {"torvaneEnabled", false}};
        const auto burst = Clock::now();
        for (int i = 0; i < kStalled; ++i) {
            stalledThreads.emplace_back([&, i] {
                posted[i] = Clock::now();
                try {
                    answers[i] = stalledConnections[i]->post(toolCall(1, "ssh_connect", stalledArguments));
                } catch (const std::exception& e) {
                    answers[i] = e.what();
                }
                answeredAfter[i] = ms(Clock::now() - posted[i]);
            });
        }
        for (auto& t : stalledThreads) t.join();
        std::this_thread::sleep_for(kAfterStalledEnd);
        working.store(false);
        for (auto& t : workThreads) t.join();
        sampling.store(false);
        sampler.join();
        print("stalled ", latencies);

        const auto arrivals = silent.arrivals();
        double firstArrival = -1, lastArrival = -1;
        for (const auto& at : arrivals) {
            const double after = ms(at - burst);
            firstArrival = firstArrival < 0 ? after : std::min(firstArrival, after);
            lastArrival = std::max(lastArrival, after);
        }
        int timedOut = 0;
        for (const auto& answer : answers)
            if (answer.find("isError") != std::string::npos && answer.find("\"isError\":true") != std::string::npos)
                ++timedOut;
        const double bound = kConnectBoundMs + 1000.0;
        std::printf("threads: peak %ld with %d working sessions alone; peak %ld with %d stalled calls beside them "
                    "(goal <= running calls + 32 = %d: %s)\n",
                    aloneThreads, kWorking, peakThreads.load(), kStalled, kStalled + kWorking + 32,
                    peakThreads.load() <= kStalled + kWorking + 32 ? "met" : "MISSED");
        {
            std::scoped_lock lock(peakMutex);
            std::printf("threads: at the peak, by name:");
            for (const auto& [name, count] : peakNames) std::printf(" %s=%d", name.c_str(), count);
            std::printf("\n");
        }
        std::printf("listener: %zu of %d stalled connects arrived, %.1f ms to %.1f ms after the burst began\n",
                    arrivals.size(), kStalled, firstArrival, lastArrival);
        std::printf("stalled: %d answered as errors; from POST to answer min %.0f ms, p50 %.0f ms, max %.0f ms "
                    "(bound %d ms; goal max <= %.0f ms: %s)\n",
                    timedOut, percentile(answeredAfter, 0.0), percentile(answeredAfter, 0.5),
                    percentile(answeredAfter, 1.0), kConnectBoundMs, bound,
                    percentile(answeredAfter, 1.0) <= bound ? "met" : "MISSED");
        if (!answers.empty()) std::printf("stalled: first answer: %s\n", answers[0].substr(0, 240).c_str());
        std::printf("working: %ld failed calls\n", failures.load());
    } catch (const std::exception& e) {
        std::cerr << "http_stall_bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
