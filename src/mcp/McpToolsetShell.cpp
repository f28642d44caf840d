// The shell tools. Session channels are the SSH client's, which comes in a later
// change; until then the tools read their arguments and fail where they would use one.
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

constexpr const char* SSH_MISSING = "SSH client is not available in this build";

// The caught region of a tool whose next step is on the session channel.
CallToolResult channelWork(const char* tool) {
    return McpToolset::caught(tool, []() -> CallToolResult { throw common::util::IllegalStateException(SSH_MISSING); });
}

// What shell_open asks of its new session channel, in the order it reads them.
struct SessionRequest {
    int32_t timeoutMs; // for each of the three waits
    bool pty;
    std::string term;
    int32_t cols;
    int32_t rows;
    std::optional<std::string> command; // absent or blank: a shell
};

SessionRequest readSessionRequest(const Json& args) {
    using T = McpToolset;
    return {
        .timeoutMs = T::intArg(args, "timeoutMs", 30000),
        .pty = T::boolArg(args, "pty", true),
        .term = McpToolset::stringArgOr(args, "term", "xterm"),
        .cols = T::intArg(args, "cols", 120),
        .rows = T::intArg(args, "rows", 40),
        .command = T::stringArg(args, "command", false),
    };
}

} // namespace

McpToolset::CallToolResult McpToolset::shellOpen(const Json& args, HandleRegistry& registry) {
    const std::string sshId = *stringArg(args, "sshHandle", true);
    if (!registry.ssh(sshId)) return unknownHandle("sshHandle", sshId);
    const SessionRequest request = readSessionRequest(args); // outside the caught region
    return channelWork("shell_open");
}

McpToolset::CallToolResult McpToolset::shellWrite(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "shellHandle", true);
    const std::string data = *stringArg(args, "data", true);
    [[maybe_unused]] const bool appendNewline = boolArg(args, "appendNewline", true);
    if (!registry.shell(id)) return unknownHandle("shellHandle", id);
    return channelWork("shell_write");
}

McpToolset::CallToolResult McpToolset::shellRead(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "shellHandle", true);
    [[maybe_unused]] const int32_t maxBytes = intArg(args, "maxBytes", 8192); // below 1 reads 1 byte
    [[maybe_unused]] const bool base64 = boolArg(args, "base64", false);
    if (!registry.shell(id)) return unknownHandle("shellHandle", id);
    return channelWork("shell_read");
}

} // namespace mcp
