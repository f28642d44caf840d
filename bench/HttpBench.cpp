// HTTP mode under load, as clients see it over loopback: the real binary on a
// free port, 1000 sessions opened, then 100000 calls of a trivial tool from 64
// kept-alive connections, then every session deleted. Prints sessions/s,
// calls/s, latency percentiles and the server's resident size. Then a few
// calls whose request and answer hold megabytes each (the tool echoes its
// path), for what large messages cost and what the server keeps after them,
// and one call whose argument alone is large (shell_write's data, to a handle
// it does not know, so the answer is short), for what an argument costs.
//
//   http_bench [path/to/zentrope-mcp]   (or ZENTROPE_MCP_BIN; default: this build's)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ProcessCpu.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// With 100000 calls spread by job % kSessions, each session takes 100 calls, so a change to either
// count shifts the load per session as well as the total.
constexpr std::size_t kSessions = 1000;
constexpr std::size_t kCalls = 100000;
constexpr std::size_t kConnections = 64;
// Both threads run the one io_context in run(), so the step functions of different jobs can run at
// the same moment, and whatever a step shares with other jobs has to allow for that.
constexpr std::size_t kClientThreads = 2;
constexpr std::size_t kLargeCalls = 48;
constexpr std::size_t kLargeConnections = 4;
constexpr std::size_t kLargePathBytes = std::size_t{4} << 20; // answered twice over: text and structure
constexpr std::size_t kArgumentBytes = std::size_t{60} << 20;
// In KiB like the figures of residentKiB(), so 8 * 1024 stands for 8 MiB of growth between
// largeBefore and largeAfter.
constexpr long kKeptGoalKiB = 8 * 1024;                       // 2 s after the large calls, above before them
constexpr const char* kProtocolVersion = "2025-06-18";

// The server as a child process: its endpoint read off its "MCP endpoint" line,
// its standard error drained so it never blocks on it, stopped by its PID.
class ServerProcess {
public:
    // The order matters: the pipe exists before the fork so that both sides share it, and the
    // endpoint is read before the drain thread starts, because both read lines from the same
    // stream.
    explicit ServerProcess(const std::string& binary) {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal. The directory becomes the server's HOME and is removed with
        // this object.
        char home[] = "/tmp/zentrope-http-bench-XXXXXX";
        if (!::mkdtemp(home)) throw std::runtime_error("mkdtemp failed");
        home_ = home;
        // The child writes its standard error into err[1] and the parent reads it from err[0];
        // each side closes the end it does not use.
        int err[2];
        if (::pipe(err) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(err[1], STDERR_FILENO);
            ::close(err[0]);
            ::close(err[1]);
            // Built into a named variable because envp holds a bare pointer into it, which must
            // stay valid until execve() has read it.
            const std::string homeVar = "HOME=" + home_;
            // Port 0 lets the kernel pick a free one, so the real port is known only from the line
            // the server prints, which readEndpoint() waits for.
            char* const argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--mode"),
                                  const_cast<char*>("http"),          const_cast<char*>("--host"),
                                  const_cast<char*>("127.0.0.1"),     const_cast<char*>("--port"),
                                  const_cast<char*>("0"),             nullptr};
            // The server gets these two variables and nothing else, so the environment of whoever
            // starts the benchmark does not reach it.
            char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(homeVar.c_str()),
                                  nullptr};
            ::execve(binary.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(err[1]);
        // The parent's copy of the write end is closed by now. Were it still open, fgets() would
        // not see end of file after the server's exit, and readEndpoint() and the drain thread
        // would wait for good.
        errors_ = ::fdopen(err[0], "r");
        readEndpoint();
        drain_ = std::thread([this] {
            char line[4096];
            while (std::fgets(line, sizeof line, errors_)) {}
        });
    }
    // The server has to be gone before the join, since the drain thread leaves its loop at end of
    // file, and the stream may be closed only after that thread has stopped reading it.
    ~ServerProcess() {
        // pid_ is tested because kill() with -1 would signal every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (drain_.joinable()) drain_.join();
        if (errors_) std::fclose(errors_);
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& endpoint() const { return endpoint_; }

    // Resident size in KiB, from /proc; the key names a part ("RssAnon:", "RssFile:").
    long residentKiB(const std::string& key = "VmRSS:") const {
        // Read anew on each call, so the figure is the one at this moment. A line such as "VmRSS:
        // 20480 kB" gives 20480: stol() skips the leading blanks and stops at the unit.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
        // Reached when the file cannot be opened or has no such line; as a negative number it
        // can't win the std::max() in PeakSampler.
        return -1;
    }

    // VmHWM back to the resident size now; false where the kernel does not allow it.
    bool resetPeak() const {
        std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
        // The flush sends the write to the kernel now, so that a refusal shows in the stream's
        // state, which the return value reports.
        clear << "5" << std::flush;
        return static_cast<bool>(clear);
    }

    // User and system CPU seconds it has used.
    double cpuSeconds() const { return bench_support::cpuSecondsOf(pid_); }

private:
    // Reads until the marker line and leaves the rest of the stream to the drain thread. Lines
    // before it are dropped; end of file first means the server exited or closed its standard
    // error, and that throws.
    void readEndpoint() {
        static const std::string marker = "MCP endpoint http://";
        char line[4096];
        while (std::fgets(line, sizeof line, errors_)) {
            const std::string text(line);
            const auto at = text.find(marker);
            if (at == std::string::npos) continue;
            const auto authority = at + marker.size();
            const auto slash = text.find('/', authority);
            const auto colon = text.rfind(':', slash);
            port_ = std::stoi(text.substr(colon + 1, slash - colon - 1));
            endpoint_ = text.substr(slash, text.find_first_of(" \r\n", slash) - slash);
            return;
        }
        throw std::runtime_error("the server ended without an endpoint line");
    }

    std::string home_;
    pid_t pid_ = -1;
    FILE* errors_ = nullptr;
    std::thread drain_;
    int port_ = 0;
    std::string endpoint_;
};

// One phase of load: jobs taken in turn by every connection, each job a
// sequence of requests on that connection, the next one made from the answer
// to the one before. An unexpected answer throws and counts as a failure.
struct Load {
    using Step = std::function<std::optional<Request>(std::size_t job, int step, const Response* previous)>;

    Load(std::size_t jobs, Step step) : jobs(jobs), step(std::move(step)) {}

    const std::size_t jobs;
    const Step step;
    // fetch_add hands each index to one connection. It ends above jobs, because each connection
    // that runs out of work takes one more number to find that out.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failures{0};
    std::atomic<std::size_t> connects{0};
    std::mutex mutex; // guards firstError, latencies
    std::string firstError;
    std::vector<std::uint32_t> latencies; // microseconds, one per request

    // The counter picks the one caller that saw 0, and its text is kept. Later failures only
    // count, so the message names the failure that came first and not one of its consequences.
    void fail(const std::string& why) {
        if (failures.fetch_add(1) == 0) {
            std::scoped_lock lock(mutex);
            firstError = why;
        }
    }
};

// Nothing outside owns a Connection: the handler of the pending operation holds a shared_ptr to
// it. Once a handler returns without starting another operation, the last reference goes and the
// destructor runs, so a new asynchronous step must capture self too.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::io_context& io, tcp::endpoint server, Load& load)
        : stream_(io), server_(server), load_(load) {}
    // Latencies are gathered per connection and merged here, so that the load's mutex is taken
    // once per connection and not once per request. This runs inside io.run(), hence before run()
    // has joined its threads and returns.
    ~Connection() {
        std::scoped_lock lock(load_.mutex);
        load_.latencies.insert(load_.latencies.end(), latencies_.begin(), latencies_.end());
    }

    // The socket is connected before a job is taken, so a connection that fails here costs no job,
    // though the failure it records still makes run() throw.
    void start() {
        connect([this] { nextJob(); });
    }

private:
    // A fresh connection, then then(); a server may close one after any answer.
    void connect(std::function<void()> then) {
        // Also used to replace a dead socket: bytes left in buffer_ from the old one would be
        // parsed as the start of the next answer, and served_ at 0 marks the new socket as one
        // that has answered nothing yet.
        beast::error_code ignored;
        stream_.socket().close(ignored);
        buffer_.clear();
        served_ = 0;
        ++load_.connects;
        stream_.expires_after(std::chrono::seconds(30));
        // then() captures a plain this; that holds because the handler that stores it also stores
        // self.
        stream_.async_connect(server_, [self = shared_from_this(), then = std::move(then)](beast::error_code ec) {
            if (ec) return self->load_.fail("connect: " + ec.message());
            then();
        });
    }

    void nextJob() {
        job_ = load_.next.fetch_add(1);
        // Returning without a new operation is what ends this connection's life; the shutdown
        // tells the server that no more requests will come.
        if (job_ >= load_.jobs) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        step_ = 0;
        advance(nullptr);
    }

    // previous points at response_, which read() resets for the next answer, so a step must copy
    // what it needs from it before it returns.
    void advance(const Response* previous) {
        std::optional<Request> request;
        try {
            request = load_.step(job_, step_, previous);
        } catch (const std::exception& e) {
            // request stays empty after an exception, so the rest of this job is dropped and the
            // connection goes on with the next one. The run is carried to its end and fails
            // afterwards in run().
            load_.fail(e.what());
        }
        if (!request) return nextJob();
        request_ = std::move(*request);
        // Sets Content-Length from the body, so it has to follow the move that puts the final body
        // in place.
        request_.prepare_payload();
        // read() closes the socket after an answer that does not keep the connection alive; the
        // next request then opens a new one first, and that connect is not part of its latency.
        if (!stream_.socket().is_open()) return connect([this] { send(); });
        send();
    }

    void send() {
        // The clock starts just before the write and stops when the whole answer has been read. A
        // retried request passes here again, so its latency covers the second attempt alone.
        began_ = Clock::now();
        // Set once for the write and the read after it, so 30 s bounds the whole exchange and not
        // each half.
        stream_.expires_after(std::chrono::seconds(30));
        http::async_write(stream_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->retryOrFail("write", ec);
            self->read();
        });
    }

    void read() {
        // Beast expects a message without earlier contents to read into, so the last answer is
        // cleared first.
        response_ = {};
        http::async_read(stream_, buffer_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->retryOrFail("read", ec);
            // Microseconds fit 32 bits with room to spare, as the 30 s limit keeps a value near
            // 30000000 at most.
            self->latencies_.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - self->began_).count()));
            ++self->served_;
            if (!self->response_.keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().close(ignored);
            }
            ++self->step_;
            self->advance(&self->response_);
        });
    }

    // A kept connection the server closed before this request is opened again, once.
    void retryOrFail(const char* what, const beast::error_code& ec) {
        // served_ > 0 separates an idle connection that the server closed from a server that fails
        // on a new one. connect() sets served_ back to 0, so a second such error in a row is
        // reported and the retry can't loop. request_ is still whole and is sent again as it was.
        if (served_ > 0 && (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                            ec == asio::error::broken_pipe))
            return connect([this] { send(); });
        load_.fail(std::string(what) + ": " + ec.message());
    }

    beast::tcp_stream stream_;
    const tcp::endpoint server_;
    Load& load_;
    beast::flat_buffer buffer_;
    Request request_;
    Response response_;
    std::size_t job_ = 0;
    int step_ = 0;
    std::size_t served_ = 0; // answers on this socket
    Clock::time_point began_;
    std::vector<std::uint32_t> latencies_;
};

// Runs a load to its end on fresh connections; returns the seconds it took.
double run(Load& load, int port, std::size_t connections) {
    asio::io_context io;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    // start() queues the connects before any thread calls io.run(), which would return at once if
    // it found no work. The shared_ptr made here is a temporary; the pending connect keeps the
    // object alive.
    for (std::size_t i = 0; i < connections; ++i) std::make_shared<Connection>(io, server, load)->start();
    const auto began = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // The threads have been joined, so firstError can be read without the mutex. One failed
    // request is enough to end the benchmark, so no figures are printed from a load that went
    // partly wrong.
    if (load.failures > 0) {
        std::ostringstream why;
        why << load.failures << " failed requests; the first: " << load.firstError;
        throw std::runtime_error(why.str());
    }
    return seconds;
}

Request mcpRequest(http::verb verb, const std::string& target, int port, const std::string& session,
                   std::string body = {}) {
    // 11 is HTTP/1.1, where a connection stays open unless a side says otherwise, which the
    // kept-alive load relies on.
    Request request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::accept, "application/json, text/event-stream");
    // An empty session marks the initialize request, which is sent before there is an id to name;
    // the later requests carry both headers.
    if (!session.empty()) {
        request.set("Mcp-Session-Id", session);
        request.set("MCP-Protocol-Version", kProtocolVersion);
    }
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    return request;
}

// Throws from within a step, where advance() turns it into a counted failure. The body is cut to
// 200 bytes since an answer here can be megabytes long.
void expect(const Response& response, unsigned status, const char* what) {
    if (response.result_int() != status)
        throw std::runtime_error(std::string(what) + ": status " + std::to_string(response.result_int()) + " " +
                                 response.body().substr(0, 200));
}

// Reorders the caller's vector, which is why it is taken by reference and not const. The index is
// rounded down: for 48 values and 0.99 it is 46.53, so 46, the second largest. Microseconds come
// out as milliseconds.
double percentile(std::vector<std::uint32_t>& values, double fraction) {
    if (values.empty()) return 0;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at / 1000.0;
}

// The largest resident size seen while it lives.
class PeakSampler {
public:
    // The first reading is taken before the thread exists, so finish() has a value even if the
    // thread gets no turn.
    explicit PeakSampler(const ServerProcess& server) : server_(server), peak_(server.residentKiB()) {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                peak_ = std::max(peak_, server_.residentKiB());
                // Waits with the mutex released, so finish() can set stop_ and wake the thread at
                // once instead of sitting out the 20 ms. An early wake-up merely adds a sample.
                wake_.wait_for(lock, std::chrono::milliseconds(20));
            }
        });
    }
    ~PeakSampler() { finish(); }
    // Can be called twice, as benchmark() does by calling it and then letting the destructor run:
    // the second call finds nothing to join. The last sample catches growth since the thread's
    // final one.
    long finish() {
        {
            std::scoped_lock lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return std::max(peak_, server_.residentKiB());
    }

private:
    const ServerProcess& server_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    long peak_;
    std::thread thread_;
};

int benchmark(const std::string& binary) {
    ServerProcess server(binary);
    const int port = server.port();
    const std::string& target = server.endpoint();
    std::cout << "http_bench: " << binary << " (pid " << server.pid() << ") on 127.0.0.1:" << port << target
              << std::endl;
    // Taken before any session exists; the peak and the size after the deletes are both judged
    // against this idle server.
    const long before = server.residentKiB();
    const long anonBefore = server.residentKiB("RssAnon:"), fileBefore = server.residentKiB("RssFile:");
    // Declared after the server, so it is destroyed first and its thread is not left reading a
    // server object that is gone, even when a load throws.
    PeakSampler sampler(server);

    // Sized in advance so that each job writes its own element from whichever client thread it
    // runs on, without a lock and without the vector ever moving.
    std::vector<std::string> sessions(kSessions);
    // A session takes two requests, initialize and the notification, so the sessions/s figure
    // covers 2000 exchanges.
    Load open(kSessions, [&](std::size_t job, int step, const Response* previous) -> std::optional<Request> {
        switch (step) {
        case 0:
            return mcpRequest(http::verb::post, target, port, {},
                              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                                  std::string(kProtocolVersion) +
                                  R"(","capabilities":{},"clientInfo":{"name":"http-bench","version":"1"}}})");
        case 1:
            expect(*previous, 200, "initialize");
            sessions[job] = std::string((*previous)["Mcp-Session-Id"]);
            if (sessions[job].empty()) throw std::runtime_error("initialize: no Mcp-Session-Id");
            return mcpRequest(http::verb::post, target, port, sessions[job],
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        default:
            expect(*previous, 202, "notifications/initialized");
            return std::nullopt;
        }
    });
    const double openSeconds = run(open, port, kConnections);

    Load calls(kCalls, [&](std::size_t job, int step, const Response* previous) -> std::optional<Request> {
        if (step == 0) {
            // Ids run from 2 to 100001, one per job, which lets the answer be matched to its
            // request.
            const std::string id = std::to_string(job + 2);
            return mcpRequest(http::verb::post, target, port, sessions[job % kSessions],
                              R"({"jsonrpc":"2.0","id":)" + id +
                                  R"(,"method":"tools/call","params":{"name":"sftp_remove_guard","arguments":)"
                                  R"({"sftpHandle":"bench","path":"/tmp/bench/)" + id + R"("}}})");
        }
        expect(*previous, 200, "tools/call");
        // The comma closes the number: without it, the answer to id 123 would also pass for id 12.
        if (previous->body().find("\"id\":" + std::to_string(job + 2) + ",") == std::string::npos)
            throw std::runtime_error("tools/call: another answer: " + previous->body().substr(0, 200));
        return std::nullopt;
    });
    // CPU time is read right around the run, so opening and deleting sessions stay out of the cost
    // per call.
    const double cpuBefore = server.cpuSeconds();
    const double callSeconds = run(calls, port, kConnections);
    const double callCpu = server.cpuSeconds() - cpuBefore;
    // Stops the sampling before the deletes, so this peak covers the opening of the sessions and
    // the calls.
    const long peak = sampler.finish();

    Load close(kSessions, [&](std::size_t job, int step, const Response* previous) -> std::optional<Request> {
        if (step == 0) return mcpRequest(http::verb::delete_, target, port, sessions[job]);
        expect(*previous, 200, "DELETE");
        return std::nullopt;
    });
    run(close, port, kConnections);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // whatever the server ends after answering
    const long after = server.residentKiB();
    const long anonAfter = server.residentKiB("RssAnon:"), fileAfter = server.residentKiB("RssFile:");

    // Large messages, on a session of their own, after the figures above were taken.
    std::string largeSession;
    Load openLarge(1, [&](std::size_t, int step, const Response* previous) -> std::optional<Request> {
        if (step == 0)
            return mcpRequest(http::verb::post, target, port, {},
                              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                                  std::string(kProtocolVersion) +
                                  R"(","capabilities":{},"clientInfo":{"name":"http-bench","version":"1"}}})");
        expect(*previous, 200, "initialize");
        largeSession = std::string((*previous)["Mcp-Session-Id"]);
        return std::nullopt;
    });
    run(openLarge, port, 1);
    // Built once and copied into each request body, so its 4 MiB are not generated anew per call.
    const std::string largePath = "/tmp/" + std::string(kLargePathBytes, 'p');
    std::atomic<std::size_t> largeAnswer{0}; // the connections' threads set it
    Load large(kLargeCalls, [&](std::size_t job, int step, const Response* previous) -> std::optional<Request> {
        if (step == 0)
            return mcpRequest(http::verb::post, target, port, largeSession,
                              R"({"jsonrpc":"2.0","id":)" + std::to_string(job + 2) +
                                  R"(,"method":"tools/call","params":{"name":"sftp_remove_guard","arguments":)"
                                  R"({"sftpHandle":"bench","path":")" + largePath + R"("}}})");
        expect(*previous, 200, "large tools/call");
        // The tool echoes the path, so an answer smaller than the path would mean that the large
        // answer being measured was not sent.
        if (previous->body().size() < kLargePathBytes) throw std::runtime_error("large tools/call: a short answer");
        largeAnswer = previous->body().size();
        return std::nullopt;
    });
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the session's own trim, as after the calls
    const long largeBefore = server.residentKiB();
    PeakSampler largeSampler(server);
    const double largeCpuBefore = server.cpuSeconds();
    const double largeSeconds = run(large, port, kLargeConnections);
    const double largeCpu = server.cpuSeconds() - largeCpuBefore;
    const long largePeak = largeSampler.finish();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a trim waits up to a second after the one before
    const long largeAfter = server.residentKiB();

    // One argument of kArgumentBytes, alone on the session.
    const std::string argument(kArgumentBytes, 'd');
    Load wide(1, [&](std::size_t, int step, const Response* previous) -> std::optional<Request> {
        if (step == 0)
            return mcpRequest(http::verb::post, target, port, largeSession,
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"shell_write",)"
                              R"("arguments":{"shellHandle":"bench","data":")" + argument + R"("}}})");
        expect(*previous, 200, "wide tools/call");
        // This error shows that the call got as far as the handle lookup, so the whole argument
        // was taken in and not refused for its size.
        if (previous->body().find("Unknown shellHandle") == std::string::npos)
            throw std::runtime_error("wide tools/call: " + previous->body().substr(0, 200));
        return std::nullopt;
    });
    const long wideBefore = server.residentKiB();
    PeakSampler wideSampler(server);
    // Reset after wideBefore is read and just before the run. If the kernel refuses, VmHWM would
    // still hold the peak of earlier phases, so it is left out and the sampled peak stands alone.
    const bool exactPeak = server.resetPeak(); // the kernel's own peak, which no sampling misses
    run(wide, port, 1);
    const long widePeak = std::max(wideSampler.finish(), exactPeak ? server.residentKiB("VmHWM:") : 0L);
    // Twice the argument plus 16 MiB: 2 * 61440 + 16384 = 139264 KiB, or 136 MiB of growth.
    const long wideGoalKiB = 2 * static_cast<long>(kArgumentBytes >> 10) + 16 * 1024;

    const double callsPerSecond = kCalls / callSeconds;
    const double p50 = percentile(calls.latencies, 0.50);
    const double p99 = percentile(calls.latencies, 0.99);
    // From 20480 KiB before to 22528 KiB after is 10.0 %, which still meets the goal; a server
    // that shrank gives a negative figure and meets it too.
    const double regrowth = 100.0 * static_cast<double>(after - before) / static_cast<double>(before);
    // Only words for the report: a missed goal leaves the exit status at 0, and 1 is kept for a
    // run that broke off.
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("sessions: %zu in %.3f s = %.0f sessions/s\n", kSessions, openSeconds, kSessions / openSeconds);
    std::printf("calls:    %zu on %zu connections in %.3f s = %.0f calls/s (goal >= 30000: %s); %zu connects\n",
                kCalls, kConnections, callSeconds, callsPerSecond, verdict(callsPerSecond >= 30000),
                calls.connects.load());
    std::printf("server:   %.2f s of CPU for the calls, %.1f us a call\n", callCpu, callCpu * 1e6 / kCalls);
    std::printf("latency:  p50 %.3f ms, p99 %.3f ms (goal p99 < 5 ms: %s)\n", p50, p99, verdict(p99 < 5.0));
    std::printf("resident: before %.1f MiB, peak %.1f MiB, after deletes %.1f MiB (%+.1f%%; goal within 10%%: %s)\n",
                before / 1024.0, peak / 1024.0, after / 1024.0, regrowth, verdict(regrowth <= 10.0));
    std::printf("          of it anonymous %.1f then %.1f MiB, mapped from files %.1f then %.1f MiB\n",
                anonBefore / 1024.0, anonAfter / 1024.0, fileBefore / 1024.0, fileAfter / 1024.0);
    const double largeP99 = percentile(large.latencies, 0.99);
    std::printf("large:    %zu calls of %.1f MiB in, %.1f MiB out on %zu connections in %.3f s = %.1f calls/s, "
                "p99 %.1f ms, %.1f ms of server CPU a call\n",
                kLargeCalls, static_cast<double>(kLargePathBytes) / (1 << 20),
                static_cast<double>(largeAnswer.load()) / (1 << 20), kLargeConnections, largeSeconds,
                kLargeCalls / largeSeconds, largeP99, largeCpu * 1e3 / kLargeCalls);
    std::printf("resident: %.1f MiB before the large calls, peak %.1f MiB, %.1f MiB 2 s after them (%+.1f MiB; goal "
                "within %+.0f MiB: %s)\n",
                largeBefore / 1024.0, largePeak / 1024.0, largeAfter / 1024.0, (largeAfter - largeBefore) / 1024.0,
                kKeptGoalKiB / 1024.0, verdict(largeAfter - largeBefore <= kKeptGoalKiB));
    std::printf("argument: one of %.0f MiB: peak %+.1f MiB over %.1f MiB (goal at most %+.0f MiB: %s)\n",
                static_cast<double>(kArgumentBytes) / (1 << 20), (widePeak - wideBefore) / 1024.0, wideBefore / 1024.0,
                wideGoalKiB / 1024.0, verdict(widePeak - wideBefore <= wideGoalKiB));
    // Counts this process over all phases, the building of the large bodies included; the server
    // is a child and is not part of RUSAGE_SELF.
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    std::printf("client:   %zu threads, %.2f s of CPU in all\n", kClientThreads,
                static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                    static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A write to a socket the server has closed then comes back as an error, which retryOrFail()
    // can handle, instead of ending the process. An ignored signal stays ignored across fork and
    // execve, so the server starts with it as well.
    std::signal(SIGPIPE, SIG_IGN);
    std::string binary = ZENTROPE_MCP_BINARY;
    // The command line wins over the variable and the variable over the built-in path; an empty
    // variable counts as unset.
    if (const char* given = std::getenv("ZENTROPE_MCP_BIN"); given && *given) binary = given;
    if (argc > 1) binary = argv[1];
    try {
        return benchmark(binary);
    } catch (const std::exception& e) {
        std::cerr << "http_bench: " << e.what() << "\n";
        return 1;
    }
}
