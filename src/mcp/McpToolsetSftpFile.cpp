// The SFTP file tools: random access to one remote file, each call naming its
// own offset, the bytes carried as UTF-8 text or Base64.
#include "mcp/McpToolset.hpp"

#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpClient.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/util/EncodingUtils.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

// SFTP version 3 open flags.
constexpr int32_t FXF_READ = 0x01;
constexpr int32_t FXF_WRITE = 0x02;
constexpr int32_t FXF_APPEND = 0x04;
constexpr int32_t FXF_CREAT = 0x08;
constexpr int32_t FXF_TRUNC = 0x10;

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
    const auto client = registry.sftp(sftpId);
    if (!client) return unknownHandle("sftpHandle", sftpId);
    if (flags == 0) return error("sftp_file_open requires at least one of read/write/create/truncate/append");
    return McpToolset::caught("sftp_file_open", [&]() -> CallToolResult {
        std::shared_ptr<client::sftp::SftpHandle> file = client->openFile(path, flags);
        Json result = Json::object();
        result["sftpFileHandle"] = registry.registerSftpFile(std::move(file));
        result["sftpHandle"] = sftpId;
        result["path"] = path;
        result["flags"] = flags;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpFileRead(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "sftpFileHandle", true);
    const int64_t offset = longArg(args, "offset", 0);
    const int32_t length = intArg(args, "length", 8192);
    const bool base64 = boolArg(args, "base64", false);
    const auto file = registry.sftpFile(id);
    if (!file) return unknownHandle("sftpFileHandle", id);
    return McpToolset::caught("sftp_file_read", [&]() -> CallToolResult {
        refuseNegative("offset", offset);
        refuseNegative("length", length);
        // One READ of at most what the server hands out at once, so a huge
        // length costs no more memory than one piece.
        const std::size_t piece = file->getSftpChannel()->getReadPieceSize();
        const auto capped = static_cast<int32_t>(std::min(static_cast<std::size_t>(length), piece));
        // Left uninitialised: the read fills what it answers, and clearing a
        // piece of several hundred KiB first costs as much as a copy of it.
        const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(capped));
        const int32_t count =
            file->read(offset, std::span<uint8_t>(buffer.get(), static_cast<std::size_t>(capped)), 0, capped);
        Json result = Json::object();
        // Growing an ordered object copies its members: the data would be copied.
        result.get_ref<Json::object_t&>().reserve(5);
        result["sftpFileHandle"] = id;
        result["offset"] = offset;
        result["bytesRead"] = count;
        if (count < 1) {
            result["data"] = "";
            result["encoding"] = "utf-8";
        } else {
            const std::span<const uint8_t> bytes(buffer.get(), static_cast<std::size_t>(count));
            // Malformed UTF-8 becomes U+FFFD.
            result["data"] = base64 ? common::util::Base64::encodeBytes(bytes, true)
                                    : orvanta::util::EncodingUtils::getUTF8String(bytes);
            result["encoding"] = base64 ? "base64" : "utf-8";
        }
        return ok(std::move(result)); // the data is large: moved, not copied
    });
}

McpToolset::CallToolResult McpToolset::sftpFileWrite(const Json& args, HandleRegistry& registry) {
    const std::string id = *stringArg(args, "sftpFileHandle", true);
    const int64_t offset = longArg(args, "offset", 0);
    std::string converted;
    const std::string& data = requiredText(args, "data", converted);
    const bool base64 = boolArg(args, "base64", true);
    const auto file = registry.sftpFile(id);
    if (!file) return unknownHandle("sftpFileHandle", id);
    return McpToolset::caught("sftp_file_write", [&]() -> CallToolResult {
        refuseNegative("offset", offset);
        // The JSON parser lets only valid UTF-8 through: the text is its bytes.
        const std::vector<uint8_t> bytes =
            base64 ? common::util::Base64::decodeStrict(data) : std::vector<uint8_t>(data.begin(), data.end());
        if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            throw common::util::IllegalArgumentException("Too much data for one write: " +
                                                         std::to_string(bytes.size()) + " bytes");
        // The handle splits what the server takes in one WRITE into pieces.
        file->write(offset, bytes, 0, static_cast<int32_t>(bytes.size()));
        Json result = Json::object();
        result["sftpFileHandle"] = id;
        result["offset"] = offset;
        result["bytesWritten"] = bytes.size();
        return ok(result);
    });
}

} // namespace mcp
