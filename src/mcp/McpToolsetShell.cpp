// The shell tools: a session channel of an SSH connection under a shell
// handle, written in turns and read without waiting.
#include "mcp/McpToolset.hpp"

#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"
#include "orvanta/util/EncodingUtils.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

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

bool granted(const std::shared_ptr<common::ssh::ChannelRequestFuture>& future, int32_t timeoutMs) {
    future->waitFor(std::chrono::milliseconds(std::max<int32_t>(timeoutMs, 0)));
    return future->isDone() && future->isSuccess();
}

std::string text(const std::vector<uint8_t>& bytes, bool base64) {
    return base64 ? common::util::Base64::encodeBytes(bytes, true) : orvanta::util::EncodingUtils::getUTF8String(bytes);
}

// One stream's share of a shell_read: the bytes it gave, or why it failed.
struct StreamRead {
    std::vector<uint8_t> bytes;
    std::exception_ptr failure;
};

template <class Stream>
StreamRead readStream(Stream stream, int32_t maxBytes) {
    try {
        return {McpToolset::readAvailable(*stream(), maxBytes), nullptr};
    } catch (...) {
        return {{}, std::current_exception()};
    }
}

} // namespace

McpToolset::CallToolResult McpToolset::shellOpen(const Json& args, HandleRegistry& registry) {
    const std::string sshId = *stringArg(args, "sshHandle", true);
    const auto ssh = registry.ssh(sshId);
    if (!ssh) return unknownHandle("sshHandle", sshId);
    const SessionRequest request = readSessionRequest(args); // outside the caught region
    return caught("shell_open", [&]() -> CallToolResult {
        // Every way out before the handle is registered closes the channel: a
        // refused request, a time-out, a cancellation, the connection's end.
        orvanta::ssh::ChannelCloseGuard<client::SessionChannelNG> opened(ssh->openSessionChannel(request.timeoutMs));
        const auto& channel = opened.get();
        if (request.pty && !granted(channel->allocatePseudoTerminal(request.term, request.cols, request.rows),
                                    request.timeoutMs))
            return error("PTY request failed.");
        const bool exec = request.command && !isBlank(*request.command);
        const auto started = exec ? channel->executeCommand(*request.command) : channel->startShell();
        if (!granted(started, request.timeoutMs)) return error("Shell/exec start request failed.");
        Json result;
        result["shellHandle"] = registry.registerShell(channel);
        opened.keep();
        result["sshHandle"] = sshId;
        result["mode"] = exec ? "exec" : "shell";
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::shellWrite(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "shellHandle", true);
    std::string converted;
    const std::string& data = requiredText(args, "data", converted);
    const bool appendNewline = boolArg(args, "appendNewline", true);
    const auto channel = registry.shell(id);
    if (!channel) return unknownHandle("shellHandle", id);
    return caught("shell_write", [&]() -> CallToolResult {
        // The JSON parser lets only valid UTF-8 through: the text is its bytes.
        std::vector<uint8_t> bytes;
        bytes.reserve(data.size() + 1); // a push past a full vector would double it
        bytes.assign(data.begin(), data.end());
        if (appendNewline) bytes.push_back('\n');
        const auto out = channel->getOutputStream();
        try {
            out->write(bytes, 0, bytes.size());
        } catch (const orvanta::ssh::WindowSpaceTimeoutException& e) {
            // The shell stays open: the caller needs to know how much of its input it got.
            return error(std::string("shell_write failed: ") + e.what() + "; " + std::to_string(e.bytesSent()) +
                         " of " + std::to_string(e.bytesTotal()) + " bytes were sent");
        }
        out->flush();
        Json result;
        result["shellHandle"] = id;
        result["bytesWritten"] = bytes.size();
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::shellRead(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "shellHandle", true);
    const int32_t maxBytes = intArg(args, "maxBytes", 8192); // below 1 reads 1 byte
    const bool base64 = boolArg(args, "base64", false);
    const auto channel = registry.shell(id);
    if (!channel) return unknownHandle("shellHandle", id);
    return caught("shell_read", [&]() -> CallToolResult {
        const auto [out, outFailure] = readStream([&] { return channel->getInputStream(); }, maxBytes);
        const auto [err, errFailure] = readStream([&] { return channel->getStderrInputStream(); }, maxBytes);
        // Bytes once taken are answered: after a close without EOF the stream
        // drained first fails while the other still holds bytes, and failing
        // the call would lose what the first read took. Once both are drained
        // the failure stands.
        if (out.empty() && err.empty()) {
            if (outFailure) std::rethrow_exception(outFailure);
            if (errFailure) std::rethrow_exception(errFailure);
        }
        Json result = Json::object();
        result.get_ref<Json::object_t&>().reserve(6); // growing would copy the output
        result["shellHandle"] = id;
        result["stdoutBytes"] = out.size();
        result["stderrBytes"] = err.size();
        result["stdout"] = text(out, base64);
        result["stderr"] = text(err, base64);
        result["encoding"] = base64 ? "base64" : "utf-8";
        return ok(std::move(result));
    });
}

std::vector<uint8_t> McpToolset::readAvailable(orvanta::ssh::ChannelNG::ChannelInputStream& stream, int32_t maxBytes) {
    const int64_t available = stream.available();
    if (available < 1) return {};
    std::vector<uint8_t> bytes(static_cast<std::size_t>(std::clamp<int64_t>(maxBytes, 1, available)));
    // Another read of the same handle may have taken some meanwhile: only what is still cached.
    bytes.resize(stream.readCached(bytes));
    return bytes;
}

} // namespace mcp
