// The SFTP file tools. The SFTP client comes in a later change; until then the
// tools read their arguments, make their own checks and fail where they would call it.
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

constexpr const char* SFTP_MISSING = "SFTP is not available in this build";

// SFTP version 3 open flags.
constexpr int32_t FXF_READ = 0x01;
constexpr int32_t FXF_WRITE = 0x02;
constexpr int32_t FXF_APPEND = 0x04;
constexpr int32_t FXF_CREAT = 0x08;
constexpr int32_t FXF_TRUNC = 0x10;

[[noreturn]] void sftpMissing() {
    throw common::util::IllegalStateException(SFTP_MISSING);
}

// SFTP offsets are unsigned and a buffer cannot have a negative size: refused
// here rather than wrapped into a huge value further down.
void refuseNegative(const char* what, int64_t value) {
    if (value < 0)
        throw common::util::IllegalArgumentException(std::string("Negative ") + what + ": " + std::to_string(value));
}

int32_t openFlags(const Json& args) {
    using T = McpToolset;
    int32_t flags = 0;
    if (T::boolArg(args, "read", true)) flags |= FXF_READ;
    if (T::boolArg(args, "write", false)) flags |= FXF_WRITE;
    if (T::boolArg(args, "create", false)) flags |= FXF_CREAT;
    if (T::boolArg(args, "truncate", false)) flags |= FXF_TRUNC;
    if (T::boolArg(args, "append", false)) flags |= FXF_APPEND;
    return flags;
}

} // namespace

// Every handler reads all its arguments before the look-up; reader failures leave it.

McpToolset::CallToolResult McpToolset::sftpFileOpen(const Json& args, HandleRegistry& registry) {
    const std::string sftpId = *stringArg(args, "sftpHandle", true);
    const std::string path = *stringArg(args, "path", true);
    const int32_t flags = openFlags(args);
    if (!registry.sftp(sftpId)) return unknownHandle("sftpHandle", sftpId);
    if (flags == 0) return error("sftp_file_open requires at least one of read/write/create/truncate/append");
    return McpToolset::caught("sftp_file_open", []() -> CallToolResult { sftpMissing(); });
}

McpToolset::CallToolResult McpToolset::sftpFileRead(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "sftpFileHandle", true);
    const int64_t offset = longArg(args, "offset", 0);
    const int32_t length = intArg(args, "length", 8192);
    [[maybe_unused]] const bool base64 = boolArg(args, "base64", false);
    if (!registry.sftpFile(id)) return unknownHandle("sftpFileHandle", id);
    return McpToolset::caught("sftp_file_read", [&]() -> CallToolResult {
        refuseNegative("offset", offset);
        refuseNegative("length", length);
        sftpMissing();
    });
}

McpToolset::CallToolResult McpToolset::sftpFileWrite(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "sftpFileHandle", true);
    const int64_t offset = longArg(args, "offset", 0);
    const std::string data = *stringArg(args, "data", true);
    [[maybe_unused]] const bool base64 = boolArg(args, "base64", true);
    if (!registry.sftpFile(id)) return unknownHandle("sftpFileHandle", id);
    return McpToolset::caught("sftp_file_write", [&]() -> CallToolResult {
        refuseNegative("offset", offset);
        sftpMissing(); // data is decoded here once a Base64 decoder exists
    });
}

} // namespace mcp
