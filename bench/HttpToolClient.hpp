#pragma once
// zentrope-mcp in streamable HTTP mode for the tool benchmarks, and a small
// Boost.Beast client for it: the server a child process on a free loopback
// port (its endpoint read off its "MCP endpoint" line, its standard error
// drained, stopped by its PID), one MCP session shared by every connection of
// the client, and blocking calls, each connection one call at a time, so a
// caller keeps as many calls in flight as it has connections.
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench_support {

class HttpMcpServer {
public:
    HttpMcpServer(const std::string& binary, const std::vector<std::string>& settings,
                  const std::filesystem::path& home) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> args{binary};
        args.insert(args.end(), settings.begin(), settings.end());
        for (const char* a : {"--mode", "http", "--host", "127.0.0.1", "--port", "0"}) args.emplace_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string homeVar = "HOME=" + home.string();
        char* envp[] = {homeVar.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(err[1], STDERR_FILENO);
            ::execve(binary.c_str(), argv.data(), envp);
            ::_exit(127);
        }
        ::close(err[1]);
        errors_ = ::fdopen(err[0], "r");
        try {
            readEndpoint();
        } catch (...) {
            stop();
            throw;
        }
        drain_ = std::thread([this] {
            char line[4096];
            while (std::fgets(line, sizeof line, errors_)) {}
        });
    }
    ~HttpMcpServer() { stop(); }
    HttpMcpServer(const HttpMcpServer&) = delete;
    HttpMcpServer& operator=(const HttpMcpServer&) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& endpoint() const { return endpoint_; }

    // A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), -1 if missing.
    long statusKiB(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return -1;
    }

private:
    void readEndpoint() {
        static const std::string marker = "MCP endpoint http://";
        char line[4096];
        while (errors_ && std::fgets(line, sizeof line, errors_)) {
            const std::string text(line);
            const auto at = text.find(marker);
            if (at == std::string::npos) continue;
            const auto slash = text.find('/', at + marker.size());
            const auto colon = text.rfind(':', slash);
            port_ = std::stoi(text.substr(colon + 1, slash - colon - 1));
            endpoint_ = text.substr(slash, text.find_first_of(" \r\n", slash) - slash);
            return;
        }
        throw std::runtime_error("zentrope-mcp ended without an endpoint line");
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (drain_.joinable()) drain_.join();
        if (errors_) std::fclose(errors_);
        errors_ = nullptr;
    }

    pid_t pid_ = -1;
    FILE* errors_ = nullptr;
    std::thread drain_;
    int port_ = 0;
    std::string endpoint_;
};

// One kept-alive connection to the server; reopened when the server closes it.
class HttpMcpConnection {
public:
    using Json = nlohmann::json;

    HttpMcpConnection(int port, std::string target) : port_(port), target_(std::move(target)) {}

    // Sets the session every later request names.
    void setSession(std::string id) { session_ = std::move(id); }

    // One JSON-RPC request body posted; the answer's body, its status checked.
    const std::string& post(std::string body, unsigned expected = 200) {
        namespace http = boost::beast::http;
        http::request<http::string_body> request{http::verb::post, target_, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        request.set(http::field::accept, "application/json");
        request.set(http::field::content_type, "application/json");
        if (!session_.empty()) {
            request.set("Mcp-Session-Id", session_);
            request.set("MCP-Protocol-Version", PROTOCOL_VERSION);
        }
        request.body() = std::move(body);
        request.prepare_payload();
        exchange(request);
        if (response_.result_int() != expected)
            throw std::runtime_error("HTTP status " + std::to_string(response_.result_int()) + ": " +
                                     response_.body().substr(0, 300));
        if (sessionFromAnswer_.empty()) sessionFromAnswer_ = std::string(response_["Mcp-Session-Id"]);
        return response_.body();
    }
    const std::string& answeredSession() const { return sessionFromAnswer_; }

    static constexpr const char* PROTOCOL_VERSION = "2025-06-18";

private:
    template <class Request> void exchange(const Request& request) {
        namespace http = boost::beast::http;
        for (int attempt = 0;; ++attempt) {
            if (!open_) connect();
            boost::beast::error_code ec;
            http::write(socket_, request, ec);
            if (!ec) {
                response_ = {};
                // Beast reads no more than the buffer's free room (at least 512
                // bytes): an empty buffer would take a read answer in 512-byte
                // system calls, hundreds per call, and the client's CPU would
                // crowd out the server it measures.
                buffer_.reserve(READ_ROOM);
                http::read(socket_, buffer_, response_, ec);
            }
            if (!ec) {
                if (!response_.keep_alive()) disconnect();
                reused_ = open_;
                return;
            }
            disconnect();
            // A kept connection the server closed between two requests: once more on a new one.
            if (attempt > 0 || !reused_) throw std::runtime_error("HTTP exchange failed: " + ec.message());
        }
    }
    void connect() {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
        open_ = true;
        reused_ = false;
    }
    void disconnect() {
        boost::beast::error_code ignored;
        socket_.close(ignored);
        buffer_.clear();
        open_ = false;
    }

    static constexpr std::size_t READ_ROOM = 256 << 10;

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    boost::beast::flat_buffer buffer_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    const int port_;
    const std::string target_;
    std::string session_;
    std::string sessionFromAnswer_;
    bool open_ = false;
    bool reused_ = false; // it has answered before: the server may have closed it since
};

// The MCP session: initialised on its own connection, which then serves the
// plain calls; more connections for the same session come from connection().
class HttpToolClient {
public:
    using Json = nlohmann::json;

    explicit HttpToolClient(const HttpMcpServer& server)
        : port_(server.port()), target_(server.endpoint()), control_(port_, target_) {
        const Json init = {{"jsonrpc", "2.0"},
                           {"id", 0},
                           {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", HttpMcpConnection::PROTOCOL_VERSION},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "bench"}, {"version", "0"}}}}}};
        control_.post(init.dump());
        session_ = control_.answeredSession();
        if (session_.empty()) throw std::runtime_error("initialize: no Mcp-Session-Id");
        control_.setSession(session_);
        control_.post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump(), 202);
    }

    std::unique_ptr<HttpMcpConnection> connection() const {
        auto c = std::make_unique<HttpMcpConnection>(port_, target_);
        c->setSession(session_);
        return c;
    }

    // The structured content of a tool's answer; a tool error is raised with its text.
    Json callToolChecked(const std::string& name, const Json& arguments) {
        const Json request = {{"jsonrpc", "2.0"},
                              {"id", ++lastId_},
                              {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", arguments}}}};
        const Json answer = Json::parse(control_.post(request.dump()));
        if (!answer.contains("result")) throw std::runtime_error(name + ": " + answer.dump().substr(0, 300));
        const Json& result = answer["result"];
        if (result.value("isError", false)) throw std::runtime_error(name + ": " + result.dump().substr(0, 300));
        return result.at("structuredContent");
    }

private:
    const int port_;
    const std::string target_;
    HttpMcpConnection control_;
    std::string session_;
    int lastId_ = 0;
};

} // namespace bench_support
