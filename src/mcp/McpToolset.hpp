#pragma once
// The 43 tools and 2 resources that the server shows its clients, with the
// argument readers, results and request log that every handler shares.
#include "mcp/DestructivePolicy.hpp"
#include "mcp/HandleRegistry.hpp"
#include "mcp/TorvaneService.hpp"
#include "mcp/protocol/McpServer.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::sftp { class SftpFileAttributes; }
namespace client::sftp { class SftpFile; }

namespace mcp {

// No instances: class-level operations over process-wide state that
// registerTools sets once, before the server serves anything.
class McpToolset {
public:
    using Json = nlohmann::ordered_json;
    using CallToolResult = protocol::CallToolResult;

    // One row of the catalogue, in registration (and listing) order.
    struct CatalogueEntry {
        const char* name;
        const char* description;
        const char* schema; // JSON text of the input schema
    };
    static const std::vector<CatalogueEntry>& catalogue();

    // Registers every tool of the catalogue, then the handles and policy resources.
    // ("register" itself is a reserved word in C++.)
    static void registerTools(protocol::McpServer& server, std::shared_ptr<HandleRegistry> registry,
                              DestructivePolicy policy, std::shared_ptr<TorvaneService> service, bool debugRequests,
                              bool stdio);

    // Schema handling.
    static protocol::Tool tool(const std::string& name, const std::string& description, const std::string& schemaText);
    // {"type", "properties", "required", "additionalProperties", "$defs", "definitions"}
    // as the listing shows them; IllegalArgumentException for a bad text.
    static Json jsonSchema(const std::string& schemaText);
    static Json asMap(const Json* value);          // absent/null: {}; object: itself; else refused
    static Json asStringList(const Json* value);   // absent/null: []; array: itself; else refused
    static std::optional<bool> asBoolean(const Json* value);

    // Arguments, results and the request log.
    static const Json& toolArgs(const std::string& toolName, const Json& arguments); // logs the request
    static void debugToolRequest(const std::string& toolName, const Json& arguments);
    static Json redacted(const Json& arguments);
    static bool isSensitiveKey(const std::string& key);
    static std::optional<std::string> stringArg(const Json& args, const std::string& key, bool required);
    // A required text argument as stringArg reads it, lent from the arguments
    // when it is a string (a write's data can be megabytes); held in converted otherwise.
    static const std::string& requiredText(const Json& args, const std::string& key, std::string& converted);
    static int32_t intArg(const Json& args, const std::string& key, int32_t defaultValue);
    static int64_t longArg(const Json& args, const std::string& key, int64_t defaultValue);
    static bool boolArg(const Json& args, const std::string& key, bool defaultValue);
    static Json mapArg(const Json& args, const std::string& key);
    // The optional text argument, or the fallback when it is absent or blank.
    static std::string stringArgOr(const Json& args, const std::string& key, const std::string& fallback);
    // Empty or only white space (ASCII and Unicode blanks).
    static bool isBlank(std::string_view text);
    static CallToolResult ok(const Json& map);
    // As above, the map moved into the structured content rather than copied.
    static CallToolResult ok(Json&& map);
    static CallToolResult error(const std::string& message);
    static std::string asJson(const Json& value);
    static CallToolResult closeResult(const std::string& kind, bool closed);
    // "<tool> failed: <message>", "null" for an empty message: a caught failure's result.
    static CallToolResult failure(const std::string& toolName, const std::exception& e);

    // A handler's caught region: an ordinary failure of body becomes the
    // tool's failure text; running out of memory is not ordinary and leaves.
    template <class Body>
    static CallToolResult caught(const std::string& toolName, const Body& body) {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            return failure(toolName, e);
        }
    }

    // What a string argument is to the check that every call passes before
    // its handler: a handle id, a value that may hold any byte, a name or path
    // that must not hold a NUL, or a host (a name or an address; a tunnel's
    // bind address may also be "*").
    enum class ArgumentKind { HANDLE, PAYLOAD, NAME, HOST, BIND_HOST };
    // The kind of a string argument of the tool; nothing when the table does not know it.
    static std::optional<ArgumentKind> argumentKind(std::string_view toolName, std::string_view key);
    // The check's outcome: its refusal, or else the arguments with every host
    // in its one form (empty when each host was in it already).
    struct NameCheck {
        std::optional<CallToolResult> refusal;
        std::optional<Json> arguments;
    };
    // Refuses a name or path that holds a NUL ("<tool> failed: <key> must not
    // hold a NUL character") and a host that is neither a name nor an address
    // ("<tool> failed: <key> is not a host name or address: <value>"). Blank
    // values are left to the handler's readers.
    static NameCheck checkNames(const std::string& toolName, const Json& args);
    // A host in its one form: brackets removed, an IPv6 address as inet_ntop
    // writes it (its zone kept), a name lower-cased without its trailing dot;
    // nothing for a text that is neither an address nor a name.
    static std::optional<std::string> normalisedHost(std::string_view host);

    // "Unknown <key>: <id>" for a handle id that is not registered.
    static CallToolResult unknownHandle(const std::string& key, const std::string& id);

    // The two process-wide flags, written once by registerTools (release) and
    // read by the request log from any thread (acquire).
    static void setFlags(bool debugRequests, bool stdio);
    static bool requestLogEnabled();
    static bool stdioTransport();

    // The guard of destructive operations; reports only, touches nothing.
    static CallToolResult destructiveGuard(const Json& args, DestructivePolicy policy);

    // Handlers, by family.
    static CallToolResult torvaneRegister(const Json& args, TorvaneService& service);
    static CallToolResult torvaneStatus(const Json& args, TorvaneService& service);
    static CallToolResult torvaneRegisterPoll(const Json& args, TorvaneService& service);
    static CallToolResult torvaneRevokeDevice(const Json& args, TorvaneService& service);

    static CallToolResult sshConnect(const Json& args, HandleRegistry& registry, TorvaneService& service);
    static CallToolResult sshStatus(const Json& args, HandleRegistry& registry);

    static CallToolResult socketOpen(const Json& args, HandleRegistry& registry);
    static CallToolResult socketStatus(const Json& args, HandleRegistry& registry);
    static CallToolResult socketSetOptions(const Json& args, HandleRegistry& registry);
    static CallToolResult socketWrite(const Json& args, HandleRegistry& registry);
    static CallToolResult socketRead(const Json& args, HandleRegistry& registry);
    static CallToolResult socketListenOpen(const Json& args, HandleRegistry& registry);
    static CallToolResult socketListenAccept(const Json& args, HandleRegistry& registry);

    static CallToolResult shellOpen(const Json& args, HandleRegistry& registry);
    static CallToolResult shellWrite(const Json& args, HandleRegistry& registry);
    static CallToolResult shellRead(const Json& args, HandleRegistry& registry);
    // What the stream holds now, at most maxBytes (at least 1); never waits.
    static std::vector<uint8_t> readAvailable(orvanta::ssh::ChannelNG::ChannelInputStream& stream, int32_t maxBytes);

    static CallToolResult sftpOpen(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpPwd(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpCd(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpLs(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpStat(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpMkdir(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpRmdir(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpRm(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpRename(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpSymlink(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpChmod(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpChown(const Json& args, HandleRegistry& registry);

    // The attribute map (keys only for the values present) and the entry map of a listing.
    static Json sftpAttributesToMap(const common::sftp::SftpFileAttributes& attributes);
    static Json sftpFileToMap(const client::sftp::SftpFile& entry);

    static CallToolResult sftpFileOpen(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpFileRead(const Json& args, HandleRegistry& registry);
    static CallToolResult sftpFileWrite(const Json& args, HandleRegistry& registry);

    static CallToolResult tunnelOpenLocal(const Json& args, HandleRegistry& registry);
    static CallToolResult tunnelOpenRemote(const Json& args, HandleRegistry& registry);

    static CallToolResult scpCopyTo(const Json& args, HandleRegistry& registry);
    static CallToolResult scpCopyFrom(const Json& args, HandleRegistry& registry);

    McpToolset() = delete;
};

} // namespace mcp
