// The SCP tools. The SCP client comes in a later change; until then the tools
// read their arguments and fail where they would make one.
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"

#include <exception>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

constexpr const char* SCP_MISSING = "SCP is not available in this build";

// The caught region, which begins where the handle's client is taken.
CallToolResult copyWork(const char* tool) {
    return McpToolset::caught(tool, []() -> CallToolResult { throw common::util::IllegalStateException(SCP_MISSING); });
}

} // namespace

// The handle is looked up before the paths are read, so an unknown one wins over a blank path.

McpToolset::CallToolResult McpToolset::scpCopyTo(const Json& args, HandleRegistry& registry) {
    const std::string sshId = *stringArg(args, "sshHandle", true);
    if (!registry.ssh(sshId)) return unknownHandle("sshHandle", sshId);
    const std::string localPath = *stringArg(args, "localPath", true);
    const std::string remotePath = *stringArg(args, "remotePath", true);
    [[maybe_unused]] const bool recursive = boolArg(args, "recursive", false);
    return copyWork("scp_copy_to");
}

McpToolset::CallToolResult McpToolset::scpCopyFrom(const Json& args, HandleRegistry& registry) {
    const std::string sshId = *stringArg(args, "sshHandle", true);
    if (!registry.ssh(sshId)) return unknownHandle("sshHandle", sshId);
    const std::string remotePath = *stringArg(args, "remotePath", true);
    const std::string localPath = *stringArg(args, "localPath", true);
    [[maybe_unused]] const bool recursive = boolArg(args, "recursive", false);
    return copyWork("scp_copy_from");
}

} // namespace mcp
