// The SFTP session and directory tools: each drives the SftpClient of its sftp
// handle; paths go to the client as passed and are resolved there.
#include "mcp/McpToolset.hpp"

#include "client/sftp/SftpClient.hpp"
#include "client/sftp/SftpFile.hpp"
#include "common/sftp/PosixPermissions.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "mcp/LateTrim.hpp"
#include "mcp/SftpListingJson.hpp"
#include "mcp/protocol/JsonRpc.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;
using client::sftp::SftpClient;
using client::sftp::SftpFile;
using common::sftp::SftpFileAttributes;

// An answer past this leaves enough among the allocator's blocks to be worth a trim.
constexpr std::size_t LARGE_ANSWER = std::size_t{4} << 20;

// Dereferences the optional without a test, which holds only because stringArg, called with true,
// raises a missing argument itself instead of returning an empty optional. Use it for mandatory
// arguments only; an optional one has to stay an optional, as in sftpLs and sftpChown.
std::string required(const Json& args, const char* key) {
    return *McpToolset::stringArg(args, key, true);
}

// Starts the answer with the handle it belongs to. The JSON object keeps insertion order, so
// sftpHandle stays the first member and each handler appends its own members behind it.
Json withHandle(const std::string& id) {
    Json result = Json::object();
    result["sftpHandle"] = id;
    return result;
}

// The working directory as the server canonicalises it: one REALPATH each time.
std::string serverPwd(SftpClient& client) {
    // Both calls can throw, so this belongs inside a caught region, where a failure becomes the
    // tool's error result.
    return client.getAbsolutePath(client.pwd());
}

} // namespace

// Type and the three flags derived from it are written for every entry; the other members appear
// only when the matching has-test passes. A reader must therefore check for the key, since an
// absent attribute is left out and not sent as null.
Json McpToolset::sftpAttributesToMap(const SftpFileAttributes& attributes) {
    Json map = Json::object();
    // An ordered object is a vector of members: room for exactly those present,
    // where growing by doubling would keep up to half again per entry of a listing.
    const std::size_t present = 4 + attributes.hasSize() + attributes.hasPermissions() + attributes.hasUsername() +
                                attributes.hasGroup() + attributes.hasUid() + attributes.hasGid() +
                                attributes.hasLastModifiedTime() + attributes.hasLastAccessTime();
    // Each has-test adds 0 or 1 to the four fixed members: an entry with size, permissions, uid,
    // gid and both times reserves 4 + 6 = 10. A member added below needs its term in the sum too;
    // without it the result is still right, but the vector grows again.
    map.get_ref<Json::object_t&>().reserve(present);
    const int32_t type = attributes.type();
    map["type"] = type;
    // At most one of the three flags is true. For a type other than these three, all of them are
    // false and only the number in type tells what the entry is.
    map["directory"] = type == SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;
    map["file"] = type == SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR;
    map["link"] = type == SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK;
    // The unsigned size as a signed 64-bit number: 2^63 and above come out negative.
    if (attributes.hasSize()) map["size"] = attributes.size().longValue();
    // Goes out as the text form, not as the numeric mode bits.
    if (attributes.hasPermissions()) map["permissions"] = attributes.toPermissionsString();
    if (attributes.hasUsername()) map["username"] = *attributes.username();
    if (attributes.hasGroup()) map["group"] = *attributes.group();
    if (attributes.hasUid()) map["uid"] = *attributes.uid();
    if (attributes.hasGid()) map["gid"] = *attributes.gid();
    // Both times leave as milliseconds, so a client must not read them as seconds.
    if (attributes.hasLastModifiedTime()) map["lastModifiedTime"] = attributes.lastModifiedTime().toMillis();
    if (attributes.hasLastAccessTime()) map["lastAccessTime"] = attributes.lastAccessTime().toMillis();
    return map;
}

Json McpToolset::sftpFileToMap(const SftpFile& entry) {
    Json map = Json::object();
    map.get_ref<Json::object_t&>().reserve(4);
    map["filename"] = entry.getFilename();
    map["absolutePath"] = entry.getAbsolutePath();
    // Unlike the optional attributes, a missing long name is written as null, so the key is always
    // there and the four reserved members are exact. Both branches are wrapped in Json to give the
    // conditional one common type.
    map["longName"] = entry.getLongname() ? Json(*entry.getLongname()) : Json(nullptr);
    map["attributes"] = sftpAttributesToMap(entry.getAttributes());
    return map;
}

// Every handler reads all its arguments before the look-up; reader failures leave it.

McpToolset::CallToolResult McpToolset::sftpOpen(const Json& args, HandleRegistry& registry) {
    const std::string sshId = required(args, "sshHandle");
    const std::string remotePath = McpToolset::stringArgOr(args, "remotePath", "/");
    const auto ssh = registry.ssh(sshId);
    if (!ssh) return unknownHandle("sshHandle", sshId);
    // The lambda captures by reference, so it may only run while this call's locals live; caught
    // runs it to obtain the result it returns. An exception thrown inside comes back as an error
    // result under the given tool name.
    return caught("sftp_open", [&]() -> CallToolResult {
        auto builder = SftpClient::SftpClientBuilder::create();
        builder.withClient(*ssh).withRemotePath(remotePath);
        std::shared_ptr<SftpClient> client = builder.build();
        Json result = Json::object();
        // Registered only after build has succeeded, so a failed open leaves no handle behind. The
        // pointer is moved in, and client must not be used after this line.
        result["sftpHandle"] = registry.registerSftp(std::move(client));
        result["sshHandle"] = sshId;
        // Echoes the path as requested, "/" when none was given; sftpPwd is the call that returns
        // the resolved one.
        result["remotePath"] = remotePath;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpPwd(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_pwd", [&]() -> CallToolResult {
        Json result = withHandle(id);
        result["pwd"] = serverPwd(*client);
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpCd(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_cd", [&]() -> CallToolResult {
        // The working directory belongs to the client behind the handle, so the change is seen by
        // later calls on the same handle. The new directory is asked for only afterwards, so that
        // the answer shows where the client really stands.
        client->cd(path);
        Json result = withHandle(id);
        result["pwd"] = serverPwd(*client);
        return ok(result);
    });
}

// Entries stream through a callback into one packed listing, from which the answer is written
// twice: as readable text and as structured content. Path, filter and limit are all optional.
McpToolset::CallToolResult McpToolset::sftpLs(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::optional<std::string> path = stringArg(args, "path", false);
    const std::optional<std::string> filter = stringArg(args, "filter", false);
    const bool regexFilter = boolArg(args, "regexFilter", false);
    const int32_t maximumFiles = intArg(args, "maximumFiles", 0);
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_ls", [&]() -> CallToolResult {
        // A blank filter lists everything; regexFilter and maximumFiles only
        // mean something to the filtered listing, where a limit below 1 is none
        // (the client would stop a negative one after the first page).
        // Entries are kept packed while the listing runs: a listing that fails
        // at its bound frees them, and one that succeeds writes both its text
        // and its structured content from them, never making a map per entry.
        SftpListingJson listing;
        const auto add = [&listing](SftpFile entry) { listing.add(entry); };
        try {
            // With filter "*.log" and maximumFiles 20 and no path, this lists "." with a limit of
            // 20. With a filter of only spaces the plain listing runs and the 20 has no effect. A
            // maximumFiles of -5 is raised to 0, meaning no limit.
            if (filter && !isBlank(*filter))
                client->ls(path.value_or("."), *filter, regexFilter, std::max(maximumFiles, 0), add);
            else
                client->ls(path ? *path : client->pwd(), add);
        } catch (...) {
            // Up to the listing's bound in blocks the allocator would keep.
            listing = SftpListingJson();
            ::malloc_trim(0);
            // The handler only gives memory back; the original exception goes on to caught, which
            // forms the error result.
            throw;
        }
        // Without a path the answer shows ".", even where the plain listing was given the client's
        // working directory.
        const std::string shownPath = path.value_or(".");
        CallToolResult answer = CallToolResult::text(listing.prettyText(id, shownPath), false);
        // The text is measured through a reference, as a copy would double several MiB. The limit
        // is 4 << 20 = 4194304 bytes, and only a text longer than that counts as large.
        const bool large = answer.content[0]["text"].get_ref<const std::string&>().size() > LARGE_ANSWER;
        // Last use of the listing: the pretty text has to be written before this call takes the
        // content. The finished JSON text is passed on raw, so no tree is built from it.
        answer.structuredContent = protocol::JsonRpc::rawJson(listing.takeCompactText(id, shownPath));
        if (large) LateTrim::schedule(); // what the answer held, once the transport has freed it
        return answer;
    });
}

McpToolset::CallToolResult McpToolset::sftpStat(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const bool followLink = boolArg(args, "followLink", true);
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_stat", [&]() -> CallToolResult {
        // With followLink, the default, a symbolic link is described by its target; statLink
        // describes the link itself, so the link flag can be expected only with followLink false.
        const SftpFileAttributes attributes = followLink ? client->stat(path) : client->statLink(path);
        Json result = withHandle(id);
        result["path"] = path;
        result["attributes"] = sftpAttributesToMap(attributes);
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpMkdir(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const bool parents = boolArg(args, "parents", false);
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_mkdir", [&]() -> CallToolResult {
        if (parents) client->mkdirs(path);
        else client->mkdir(path);
        Json result = withHandle(id);
        result["path"] = path;
        result["parents"] = parents;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpRmdir(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_rmdir", [&]() -> CallToolResult {
        client->rmdir(path);
        Json result = withHandle(id);
        result["path"] = path;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpRm(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const bool recursive = boolArg(args, "recursive", false);
    const bool force = boolArg(args, "force", false);
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_rm", [&]() -> CallToolResult {
        // The client takes force before recursive, the reverse of the order in which they are read
        // and answered. Both are bool, so a swap would compile unnoticed.
        client->rm(path, force, recursive);
        Json result = withHandle(id);
        result["path"] = path;
        result["recursive"] = recursive;
        result["force"] = force;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpRename(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string oldPath = required(args, "oldPath");
    const std::string newPath = required(args, "newPath");
    const bool posix = boolArg(args, "posix", false);
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_rename", [&]() -> CallToolResult {
        // The posix choice goes to the client but is not repeated in the answer.
        client->rename(oldPath, newPath, posix);
        Json result = withHandle(id);
        result["oldPath"] = oldPath;
        result["newPath"] = newPath;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpSymlink(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string target = required(args, "target");
    const std::string linkPath = required(args, "linkPath");
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_symlink", [&]() -> CallToolResult {
        // Target first, then the link to create: both are strings, so the compiler cannot catch a
        // swap.
        client->symlink(target, linkPath);
        Json result = withHandle(id);
        result["target"] = target;
        result["linkPath"] = linkPath;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpChmod(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const std::string permissions = required(args, "permissions"); // parsed in the caught region
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    return caught("sftp_chmod", [&]() -> CallToolResult {
        common::sftp::PosixPermissions::PosixPermissionsBuilder builder;
        // Parsing comes before the request, so a mode string that the builder rejects by throwing
        // ends as this tool's error with no chmod issued. The answer repeats the string as passed,
        // not the parsed form.
        builder.fromFileModeString(permissions);
        client->chmod(common::sftp::PosixPermissions(builder), path);
        Json result = withHandle(id);
        result["path"] = path;
        result["permissions"] = permissions;
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::sftpChown(const Json& args, HandleRegistry& registry) {
    const std::string id = required(args, "sftpHandle");
    const std::string path = required(args, "path");
    const std::optional<std::string> owner = stringArg(args, "owner", false); // blank counts as given
    const std::optional<std::string> group = stringArg(args, "group", false);
    const auto client = registry.sftp(id);
    if (!client) return unknownHandle("sftpHandle", id);
    // Tested after the look-up, so an unknown handle wins over a missing owner. A group alone, say
    // "staff" with no owner, ends here; past this line owner can be dereferenced.
    if (!owner) return error("sftp_chown requires owner or both owner and group");
    return caught("sftp_chown", [&]() -> CallToolResult {
        if (group) client->chown(*owner, *group, path);
        else client->chown(*owner, path);
        Json result = withHandle(id);
        result["path"] = path;
        result["owner"] = *owner;
        // Null tells the caller that no group was passed and the owner-only overload ran; an empty
        // string means a blank group was given.
        result["group"] = group ? Json(*group) : Json(nullptr);
        return ok(result);
    });
}

} // namespace mcp
