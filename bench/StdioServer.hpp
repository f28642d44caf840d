/*
 * Runs a server as a child process and exchanges newline-delimited JSON-RPC messages with it over
 * its standard input and output. The constructor spawns the process and completes the MCP
 * handshake, so callTool can be used as soon as the object exists. Each call writes one line and
 * blocks until the answer with its id arrives. Nothing is locked, so one thread at a time may use
 * an object.
 */
#pragma once
// One zentrope-mcp process over pipes for the tool benchmarks: initialised at
// start, one request line out and lines in until its answer; stopped by its
// PID at the end.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_support {

// zentrope-mcp over pipes: one request line out, lines in until its answer.
class StdioServer {
public:
    StdioServer(const std::vector<std::string>& args, const std::filesystem::path& home) {
        int in[2], out[2];
        // O_CLOEXEC keeps the original pipe ends out of the child, while the dup2 copies on 0 and
        // 1 lose the flag and survive. Otherwise the child would hold the write end of its own
        // input and never see it close.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv{const_cast<char*>(ZENTROPE_MCP_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string homeVar = "HOME=" + home.string();
        // The child gets only these two variables, so nothing else in the bench's environment can
        // change its behaviour.
        char* envp[] = {const_cast<char*>(homeVar.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        const int spawned = posix_spawn(&pid_, ZENTROPE_MCP_BINARY, &actions, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // With the child's ends closed here, reading reports end of file once the process exits,
        // instead of blocking.
        to_ = in[1];
        from_ = ::fdopen(out[0], "r");
        if (spawned != 0 || !from_) throw std::runtime_error("cannot start zentrope-mcp");
        request("initialize", {{"protocolVersion", "2025-06-18"},
                               {"capabilities", nlohmann::json::object()},
                               {"clientInfo", {{"name", "bench"}, {"version", "0"}}}});
        // MCP wants this notification after the initialize answer, which request has waited for.
        // It has no id and gets no answer.
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    ~StdioServer() {
        ::close(to_);
        if (from_) std::fclose(from_);
        // kill with -1 would signal every process it may reach, hence the test. waitpid then reaps
        // the child so that no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    StdioServer(const StdioServer&) = delete;
    StdioServer& operator=(const StdioServer&) = delete;

    nlohmann::json callTool(const std::string& name, const nlohmann::json& arguments) {
        // A JSON-RPC error answer has no "result", so at() throws. A tool's own failure arrives as
        // a normal result with isError set.
        return request("tools/call", {{"name", name}, {"arguments", arguments}}).at("result");
    }
    // The same, a tool error raised with the whole result.
    nlohmann::json callToolChecked(const std::string& name, const nlohmann::json& arguments) {
        nlohmann::json result = callTool(name, arguments);
        if (result.value("isError", false)) throw std::runtime_error(name + ": " + result.dump());
        return result;
    }

    pid_t pid() const noexcept { return pid_; }

private:
    void send(const nlohmann::json& message) {
        // dump() without indentation escapes line breaks inside strings, so a message always fills
        // exactly one line.
        const std::string line = message.dump() + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to zentrope-mcp failed");
    }
    // Ids count up from 1: initialize takes 1 and the first tool call 2. Lines read before the
    // matching answer are dropped.
    nlohmann::json request(const std::string& method, const nlohmann::json& params) {
        const int id = ++lastId_;
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        // getline allocates and grows this buffer, so each way out of the loop frees it.
        char* line = nullptr;
        size_t size = 0;
        for (;;) {
            if (::getline(&line, &size, from_) < 0) {
                std::free(line);
                throw std::runtime_error("zentrope-mcp closed its output");
            }
            // With exceptions off, a line that is not JSON yields a discarded value, which is no
            // object and is skipped. A message without an id reads as -1 and never matches.
            nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
            if (answer.is_object() && answer.value("id", -1) == id) {
                std::free(line);
                return answer;
            }
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    int lastId_ = 0;
};

} // namespace bench_support
