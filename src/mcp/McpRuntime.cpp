#include "mcp/McpRuntime.hpp"

#include "common/util/Errors.hpp"
#include "mcp/McpToolset.hpp"
#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/StdioServerTransport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace mcp {
namespace {

std::optional<std::string> environment(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

} // namespace

McpRuntime::McpRuntime(DestructivePolicy policy, Mode mode, std::string host, int32_t port, std::string endpoint,
                       bool debugRequests)
    : McpRuntime(policy, mode, std::move(host), port, std::move(endpoint), environment("MCP_TOKEN"),
                 debugRequests) {}

McpRuntime::McpRuntime(DestructivePolicy policy, Mode mode, std::string host, int32_t port, std::string endpoint,
                       std::optional<std::string> token, bool debugRequests)
    : registry_(std::make_shared<HandleRegistry>()),
      policy_(policy),
      mode_(mode),
      host_(std::move(host)),
      endpoint_(std::move(endpoint)),
      port_(port),
      debugRequests_(debugRequests) {
    auto store = TorvaneDeviceStore::defaultStore();
    TorvaneService::ensureBouncyCastleProvider();
    torvaneService_ = std::make_shared<TorvaneService>(std::move(store));
    bearerToken_ = emptyToNull(token);
}

McpRuntime::~McpRuntime() {
    close();
    if (stdioOut_ >= 0) ::close(stdioOut_);
}

std::optional<std::string> McpRuntime::emptyToNull(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    size_t first = 0, last = text->size();
    while (first < last && isBlankOrControl((*text)[first])) ++first;
    while (last > first && isBlankOrControl((*text)[last - 1])) --last;
    if (first == last) return std::nullopt;
    return text->substr(first, last - first);
}

std::string McpRuntime::normalizedEndpoint() const {
    const bool blank = std::all_of(endpoint_.begin(), endpoint_.end(),
                                   [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (blank) return "/mcp";
    if (endpoint_.front() == '/') return endpoint_;
    return "/" + endpoint_;
}

std::unique_ptr<protocol::McpServer> McpRuntime::buildServer() {
    auto server = std::make_unique<protocol::McpServer>(protocol::Implementation{SERVER_NAME, SERVER_VERSION},
                                                        INSTRUCTIONS);
    McpToolset::registerTools(*server, registry_, policy_, torvaneService_, debugRequests_, mode_ == Mode::STDIO);
    server->setRequestTimeout(std::chrono::seconds(60));
    return server;
}

void McpRuntime::start() {
    switch (mode_) {
    case Mode::STDIO:
        startStdio();
        return;
    case Mode::HTTP:
        throw common::util::IllegalStateException("HTTP mode is not available in this build");
    }
}

void McpRuntime::startStdio() {
    // The transport writes to a private copy of standard output, and descriptor 1
    // then points at standard error: nothing else can reach the protocol stream.
    stdioOut_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stdioOut_ < 0) throw common::util::IOException("Cannot duplicate standard output");
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw common::util::IOException("Cannot redirect standard output");
    server_ = buildServer();
    stdioTransport_ = std::make_unique<protocol::StdioServerTransport>(*server_, STDIN_FILENO, stdioOut_);
    stdioTransport_->start();
}

void McpRuntime::blockUntilStopped() {
    // stdio: the end of standard input does not end the run; only a signal does.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
}

void McpRuntime::close() {
    try {
        registry_->close();
    } catch (const std::exception&) {
    }
    try {
        if (stdioTransport_) stdioTransport_->close();
    } catch (const std::exception&) {
    }
}

} // namespace mcp
