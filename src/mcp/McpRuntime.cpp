/*
 * Assembles the MCP server, joins it to standard input and output or to an HTTP listener, and
 * takes it all down again. The constructor only gathers state: the handle registry, the service
 * and the trimmed token. start() picks the mode, and both paths build the protocol server first
 * because each transport takes a reference to it. In HTTP mode the settings are checked before
 * anything is built, and the token filter and transport are in place before the port is bound.
 * close() goes through handles, transports and HTTP server in that order, and the destructor runs
 * it once more before it gives up the duplicated output descriptor.
 */
#include "mcp/McpRuntime.hpp"

#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "mcp/McpToolset.hpp"
#include "mcp/protocol/HttpMessage.hpp"
#include "mcp/protocol/HttpServer.hpp"
#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/StdioServerTransport.hpp"
#include "mcp/protocol/StreamableHttpServerTransport.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

namespace mcp {
namespace {

std::optional<std::string> environment(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// Counts the bytes 0x00 to 0x20. The cast matters where char is signed: a UTF-8 byte such as 0xC3
// would be negative there and pass for a blank.
bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

constexpr auto KEEP_ALIVE_INTERVAL = std::chrono::seconds(15);

using protocol::StreamableHttpServerTransport;

// Splits the setting at commas, trims spaces and tabs and drops empty items: "a, ,b" gives "a" and
// "b". An unset setting gives an empty list.
std::vector<std::string> allowedOrigins() {
    std::vector<std::string> origins;
    const std::string text = common::util::ProcessSettings::get(McpRuntime::ALLOWED_ORIGINS, "");
    for (std::size_t start = 0; start <= text.size();) {
        // Without a further comma the item runs to the end of the text, and start then becomes
        // size + 1, which ends the loop.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string item = text.substr(start, comma - start);
        // For an item of blanks alone the search gives npos, so everything is erased here; on the
        // next line npos + 1 wraps to 0, which is a valid position in the empty string.
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) origins.push_back(std::move(item));
        start = comma + 1;
    }
    return origins;
}

// The endpoint itself and every path below it.
bool underEndpoint(const std::string& path, const std::string& endpoint) {
    if (path == endpoint) return true;
    // The closing slash keeps siblings out: with "/mcp", the path "/mcp/x" matches and "/mcpx"
    // does not. back() needs a non-empty endpoint, which normalizedEndpoint() guarantees.
    const std::string prefix = endpoint.back() == '/' ? endpoint : endpoint + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The connection limit is the server's own, not the descriptor limit a shell handed down.
void raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    // Best effort: a failure here or in setrlimit is ignored, and a limit that is already high
    // enough is never lowered.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    // The soft limit may not pass the hard one: 5000 wanted under a hard limit of 4096 gives 4096.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// "[::1]" gives "::1", the form that is bound and tested for loopback. The size check keeps a lone
// "[" from matching as both ends.
std::string unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The reverse, for the printed URL: the colons of an IPv6 address would otherwise run into the one
// before the port.
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

} // namespace

McpRuntime::BearerTokenFilter::BearerTokenFilter(const std::string& token) : expectedHeader_("Bearer " + token) {}

McpRuntime::BearerTokenFilter::~BearerTokenFilter() {
    // OPENSSL_cleanse rather than a plain fill, which the optimiser may drop because the string is
    // about to die.
    OPENSSL_cleanse(expectedHeader_.data(), expectedHeader_.size());
}

bool McpRuntime::BearerTokenFilter::doFilter(const protocol::HttpRequest& request,
                                             protocol::HttpResponse& response) const {
    if (request.hasHeader("Authorization")) {
        std::string given = request.header("Authorization"); // the first one
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
        // much of a guess was right. It compares one length only, hence the size check first.
        const bool match = given.size() == expectedHeader_.size() &&
                           CRYPTO_memcmp(given.data(), expectedHeader_.data(), given.size()) == 0;
        // Wiped before the result is looked at, so that the copy is gone on both ways out.
        OPENSSL_cleanse(given.data(), given.size());
        if (match) return true;
    }
    response.status = 401;
    response.setHeader("WWW-Authenticate", "Bearer");
    // The body is not read: the connection must not carry another request.
    response.setHeader("Connection", "close");
    response.setContent("Unauthorized", "text/plain;charset=UTF-8");
    return false;
}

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
    // A token of blanks alone becomes no token, so refuseUnauthenticatedExposure() treats an empty
    // MCP_TOKEN like an unset one.
    bearerToken_ = emptyToNull(token);
}

McpRuntime::~McpRuntime() {
    // Comes before the descriptor is closed, since the stdio transport writes to stdioOut_.
    close();
    if (stdioOut_ >= 0) ::close(stdioOut_);
}

std::size_t McpRuntime::maxRunningCalls() {
    const auto text = common::util::ProcessSettings::get(MAX_RUNNING_CALLS);
    if (!text) return DEFAULT_MAX_RUNNING_CALLS;
    std::size_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // from_chars skips no blanks and takes no sign here, so " 5" and "-1" fail; "12x" stops at the
    // x, which the ptr test catches, and a number too big for size_t is reported in ec.
    if (ec != std::errc() || ptr != end || value == 0 || value > MOST_RUNNING_CALLS)
        throw common::util::IllegalArgumentException(std::string("Invalid ") + MAX_RUNNING_CALLS + ": " + *text +
                                                     " (a whole number from 1 to " +
                                                     std::to_string(MOST_RUNNING_CALLS) + ")");
    return value;
}

std::optional<std::string> McpRuntime::emptyToNull(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    size_t first = 0, last = text->size();
    while (first < last && isBlankOrControl((*text)[first])) ++first;
    while (last > first && isBlankOrControl((*text)[last - 1])) --last;
    // Covers both an empty text and one trimmed away entirely. Otherwise "  a b\n" has first 2 and
    // last 5 and gives "a b": inner blanks stay.
    if (first == last) return std::nullopt;
    return text->substr(first, last - first);
}

std::string McpRuntime::normalizedEndpoint() const {
    // all_of is true for an empty string too, so front() below is reached only when there is a
    // character.
    const bool blank = std::all_of(endpoint_.begin(), endpoint_.end(),
                                   [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (blank) return "/mcp";
    if (endpoint_.front() == '/') return endpoint_;
    return "/" + endpoint_;
}

std::unique_ptr<protocol::McpServer> McpRuntime::buildServer() {
    auto server = std::make_unique<protocol::McpServer>(protocol::Implementation{SERVER_NAME, SERVER_VERSION},
                                                        INSTRUCTIONS);
    // Registration throws on a bad catalogue entry, so that failure comes before a transport
    // exists to serve anything.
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
        startHttp();
        return;
    }
}

void McpRuntime::refuseUnauthenticatedExposure() const {
    // Brackets go first, so that "[::1]" is judged as the address it holds.
    if (bearerToken_ || StreamableHttpServerTransport::isLoopbackHost(unbracketed(host_))) return;
    // Only the exact text "true" opts in; "TRUE" or "1" still ends in the exception below.
    if (common::util::ProcessSettings::get(ALLOW_UNAUTHENTICATED) == "true") {
        std::cerr << "zentrope-mcp: warning: serving " << host_ << " without authentication ("
                  << ALLOW_UNAUTHENTICATED << "=true)" << std::endl;
        return;
    }
    throw common::util::IllegalStateException(
        "Refusing to serve HTTP on " + host_ +
        " without authentication: set MCP_TOKEN, or use --host 127.0.0.1 to serve this machine only");
}

void McpRuntime::startHttp() {
    refuseUnauthenticatedExposure();
    if (port_ < 0 || port_ > 65535)
        throw common::util::IllegalArgumentException("HTTP port out of range: " + std::to_string(port_));
    const std::string endpoint = normalizedEndpoint();
    const std::string bindHost = unbracketed(host_);
    // Read before the server is built, so that an invalid setting throws with nothing to undo.
    const std::size_t runningCalls = maxRunningCalls();
    server_ = buildServer();
    server_->setMaxRunningCalls(runningCalls);

    StreamableHttpServerTransport::Options options;
    options.endpoint = endpoint;
    options.keepAliveInterval = KEEP_ALIVE_INTERVAL;
    options.allowedOrigins = allowedOrigins();
    options.loopbackOnlyHost = StreamableHttpServerTransport::isLoopbackHost(bindHost);
    httpTransport_ = std::make_unique<StreamableHttpServerTransport>(*server_, std::move(options));

    protocol::HttpServer::Limits limits;
    // With the default setting this is 256 + 16 = 272 workers.
    limits.maxWorkers = runningCalls + SPARE_WORKERS;
    raiseDescriptorLimit(limits.maxConnections + 1024); // and room for the tools' own sockets and files
    httpServer_ = std::make_unique<protocol::HttpServer>(limits);
    // Set before the port is bound, so that the first request already meets the filter.
    if (bearerToken_) {
        tokenFilter_ = std::make_unique<BearerTokenFilter>(*bearerToken_);
        // The lambda keeps a bare pointer, so tokenFilter_ must not be replaced or reset while the
        // HTTP server exists. Paths outside the endpoint are passed on without asking for the
        // token.
        httpServer_->setFilter([filter = tokenFilter_.get(), endpoint](const protocol::HttpRequest& request,
                                                                       protocol::HttpResponse& response) {
            return !underEndpoint(request.path, endpoint) || filter->doFilter(request, response);
        });
    }
    httpTransport_->mount(*httpServer_);
    int port = 0;
    try {
        // The port printed below is the one returned here, not port_, which may be 0.
        port = httpServer_->bind(bindHost, port_);
    } catch (const std::system_error& e) {
        throw common::util::IOException(e.what());
    }
    httpServer_->start();
    std::cerr << "zentrope-mcp: MCP endpoint http://" << bracketed(bindHost) << ":" << port << endpoint
              << std::endl;
}

void McpRuntime::startStdio() {
    // The transport writes to a private copy of standard output, and descriptor 1
    // then points at standard error: nothing else can reach the protocol stream.
    stdioOut_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stdioOut_ < 0) throw common::util::IOException("Cannot duplicate standard output");
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw common::util::IOException("Cannot redirect standard output");
    // Built after the redirection, so that anything printed during registration lands on standard
    // error.
    server_ = buildServer();
    stdioTransport_ = std::make_unique<protocol::StdioServerTransport>(*server_, STDIN_FILENO, stdioOut_);
    stdioTransport_->start();
}

void McpRuntime::blockUntilStopped() {
    if (mode_ == Mode::HTTP && httpServer_) httpServer_->waitUntilStopped();
    // stdio: the end of standard input ends the run once the requests read are served.
    if (mode_ == Mode::STDIO && stdioTransport_) stdioTransport_->waitUntilDone();
    // Stopped by the hook of a signal: the signal's exit status must win the
    // race with this thread's own exit, so this thread waits for it.
    if (!common::util::ShutdownHooks::isShuttingDown()) return;
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wake-up goes back to waiting; only the end of
    // the process ends this.
    never.wait(lock, [] { return false; });
}

// Each step has its own try, so that one failure does not skip the later ones. Transports are null
// before start() or in the other mode. The pointers are tested but never reset, because another
// thread may be using the same objects in close() or blockUntilStopped().
void McpRuntime::close() {
    try {
        registry_->close();
    } catch (const std::exception&) {
    }
    try {
        if (stdioTransport_) stdioTransport_->close();
    } catch (const std::exception&) {
    }
    try {
        if (httpTransport_) httpTransport_->close();
    } catch (const std::exception&) {
    }
    try {
        stopHttpServer();
    } catch (const std::exception&) {
    }
}

void McpRuntime::stopHttpServer() {
    if (httpServer_) httpServer_->stop(); // waits for a stop already under way
}

} // namespace mcp
