// The SFTP session and directory tools. The SFTP client comes in a later change;
// until then the tools read their arguments, look their handle up and fail where
// they would call the client.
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

constexpr const char* SFTP_MISSING = "SFTP is not available in this build";

// The caught region of a tool, which begins at the SFTP client's first call.
CallToolResult sftpWork(const char* tool) {
    return McpToolset::caught(tool, []() -> CallToolResult { throw common::util::IllegalStateException(SFTP_MISSING); });
}

std::string required(const Json& args, const char* key) {
    return *McpToolset::stringArg(args, key, true);
}

} // namespace

// Every handler reads all its arguments before the look-up; reader failures leave it.

McpToolset::CallToolResult McpToolset::sftpOpen(const Json& args, HandleRegistry& registry) {
    const std::string sshId = required(args, "sshHandle");
    const std::string remotePath = McpToolset::stringArgOr(args, "remotePath", "/");
    if (!registry.ssh(sshId)) return unknownHandle("sshHandle", sshId);
    return sftpWork("sftp_open");
}

McpToolset::CallToolResult McpToolset::sftpPwd(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_pwd");
}

McpToolset::CallToolResult McpToolset::sftpCd(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_cd");
}

McpToolset::CallToolResult McpToolset::sftpLs(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::optional<std::string> path = stringArg(args, "path", false);
    const std::optional<std::string> filter = stringArg(args, "filter", false);
    [[maybe_unused]] const bool regexFilter = boolArg(args, "regexFilter", false);
    [[maybe_unused]] const int32_t maximumFiles = intArg(args, "maximumFiles", 0);
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_ls");
}

McpToolset::CallToolResult McpToolset::sftpStat(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    [[maybe_unused]] const bool followLink = boolArg(args, "followLink", true);
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_stat");
}

McpToolset::CallToolResult McpToolset::sftpMkdir(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    [[maybe_unused]] const bool parents = boolArg(args, "parents", false);
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_mkdir");
}

McpToolset::CallToolResult McpToolset::sftpRmdir(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_rmdir");
}

McpToolset::CallToolResult McpToolset::sftpRm(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    [[maybe_unused]] const bool recursive = boolArg(args, "recursive", false);
    [[maybe_unused]] const bool force = boolArg(args, "force", false);
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_rm");
}

McpToolset::CallToolResult McpToolset::sftpRename(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string oldPath = required(args, "oldPath");
    const std::string newPath = required(args, "newPath");
    [[maybe_unused]] const bool posix = boolArg(args, "posix", false);
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_rename");
}

McpToolset::CallToolResult McpToolset::sftpSymlink(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string target = required(args, "target");
    const std::string linkPath = required(args, "linkPath");
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_symlink");
}

McpToolset::CallToolResult McpToolset::sftpChmod(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const std::string permissions = required(args, "permissions"); // parsed in the caught region
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    return sftpWork("sftp_chmod");
}

McpToolset::CallToolResult McpToolset::sftpChown(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const std::optional<std::string> owner = stringArg(args, "owner", false); // blank counts as given
    const std::optional<std::string> group = stringArg(args, "group", false);
    if (!registry.sftp(id)) return unknownHandle("sftpHandle", id);
    if (!owner) return error("sftp_chown requires owner or both owner and group");
    return sftpWork("sftp_chown");
}

} // namespace mcp
