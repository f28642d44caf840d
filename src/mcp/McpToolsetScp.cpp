// The SCP tools: one copy per call on a fresh SCP client over the handle's
// SSH connection; local paths below the home directory of the server's user.
#include "mcp/McpToolset.hpp"

#include "client/SshClient.hpp"
#include "client/scp/ScpClient.hpp"

#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;

Json copied(const char* direction, const std::string& localPath, const std::string& remotePath) {
    Json result;
    result["direction"] = direction;
    result["localPath"] = localPath;
    result["remotePath"] = remotePath;
    return result;
}

} // namespace

// The handle is looked up before the paths are read, so an unknown one wins over a blank path.

McpToolset::CallToolResult McpToolset::scpCopyTo(const Json& args, HandleRegistry& registry) {
    const std::string sshId = *stringArg(args, "sshHandle", true);
    const auto ssh = registry.ssh(sshId);
    if (!ssh) return unknownHandle("sshHandle", sshId);
    const std::string localPath = *stringArg(args, "localPath", true);
    const std::string remotePath = *stringArg(args, "remotePath", true);
    const bool recursive = boolArg(args, "recursive", false);
    return caught("scp_copy_to", [&]() -> CallToolResult {
        client::scp::ScpClient(ssh).put(localPath, remotePath, recursive);
        return ok(copied("upload", localPath, remotePath));
    });
}

McpToolset::CallToolResult McpToolset::scpCopyFrom(const Json& args, HandleRegistry& registry) {
    const std::string sshId = *stringArg(args, "sshHandle", true);
    const auto ssh = registry.ssh(sshId);
    if (!ssh) return unknownHandle("sshHandle", sshId);
    const std::string remotePath = *stringArg(args, "remotePath", true);
    const std::string localPath = *stringArg(args, "localPath", true);
    const bool recursive = boolArg(args, "recursive", false);
    return caught("scp_copy_from", [&]() -> CallToolResult {
        client::scp::ScpClient(ssh).get(localPath, remotePath, recursive);
        return ok(copied("download", localPath, remotePath));
    });
}

} // namespace mcp
