/*
 * Joins each row of the tool catalogue to the function that serves it and registers the result,
 * along with two read-only resources, on the MCP server. registerTools() rebuilds each row's
 * schema, looks its handler up by name and wraps it; a row without a handler stops the start. At
 * run time the wrapper sets up two cancellation guards, logs the request, checks names and hosts,
 * and only then runs the handler. Both guards live on the calling thread's stack, and the order in
 * which they are destroyed matters for a cancelled call. Handlers share ownership of the registry
 * and the service, so both live as long as the registered tools.
 */
#include "mcp/McpToolset.hpp"

#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "mcp/protocol/McpSession.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;
using Handler = std::function<CallToolResult(const Json& args)>;

constexpr const char* HANDLES_URI = "mcp://zentrope/handles";
constexpr const char* POLICY_URI = "mcp://zentrope/policy";

// Null means the key is absent; a key that holds JSON null still gives a pointer, so callers test
// for both. The pointer leads into the object and must not outlive it.
const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string lowerName(DestructivePolicy policy) {
    std::string name = policy.name();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

// Binds a fresh core cancellation to this thread for one handler's run,
// cancelled when the client cancels the call.
class CancellationBridge {
public:
    // The initialisers depend on the member order: scope_ is built from cancellation_, which must
    // therefore be declared before it.
    explicit CancellationBridge(std::shared_ptr<protocol::CallCancellation> call)
        : call_(std::move(call)), cancellation_(std::make_shared<common::util::Cancellation>()),
          scope_(cancellation_) {
        // The callback holds its own reference, so a cancel that arrives late still finds a live
        // object. Without a current call nothing is hooked up, and the handler runs under a
        // cancellation that no client triggers.
        if (call_) waker_ = call_->onCancel([c = cancellation_] { c->cancel(); });
    }
    ~CancellationBridge() {
        // Unhooked in the destructor's body, thus before scope_ and cancellation_ are destroyed.
        if (call_) call_->removeOnCancel(waker_);
    }
    CancellationBridge(const CancellationBridge&) = delete;
    CancellationBridge& operator=(const CancellationBridge&) = delete;

private:
    std::shared_ptr<protocol::CallCancellation> call_;
    std::shared_ptr<common::util::Cancellation> cancellation_;
    // Declared after cancellation_, so it is destroyed first and the binding ends while the object
    // still exists.
    common::util::Cancellation::Scope scope_;
    // Means something only when call_ is set.
    std::size_t waker_ = 0;
};

// Whatever a cancelled call registered is closed before the call ends: its
// client dropped the request and can never learn those ids. Settling the call
// here decides it for the server too, which then drops the answer.
class CancelledCallCleanup {
public:
    CancelledCallCleanup(std::shared_ptr<protocol::CallCancellation> call, HandleRegistry& registry)
        : call_(std::move(call)), registry_(registry) {}
    ~CancelledCallCleanup() {
        // settle() decides between finished and cancelled. True means the call completed and its
        // handles stay open for the client; false means the cancel came first and they are closed
        // below. A call that registered nothing leaves here without being settled.
        if (!call_ || record_.ids().empty() || call_->settle()) return;
        // An exception that left this destructor would end the process, so even unknown types are
        // caught.
        try {
            registry_.closeHandles(record_.ids());
        } catch (...) { // each close already ignores its own failure
        }
    }
    CancelledCallCleanup(const CancelledCallCleanup&) = delete;
    CancelledCallCleanup& operator=(const CancelledCallCleanup&) = delete;

private:
    std::shared_ptr<protocol::CallCancellation> call_;
    HandleRegistry& registry_;
    // Must exist for the handler's whole run, since its ids are what the destructor closes.
    handles::CallRecord record_;
};

// A close tool: reads its handle id and closes that handle of its kind.
Handler closeTool(const char* key, const char* kind, bool (HandleRegistry::*close)(const std::string&),
                  std::shared_ptr<HandleRegistry> registry) {
    // key and kind are kept as bare pointers, so callers must pass string literals or other text
    // that lives as long as the handler.
    return [key, kind, close, registry](const Json& args) {
        // The dereference relies on stringArg() never returning an empty optional for a required
        // argument.
        const std::string id = *McpToolset::stringArg(args, key, true);
        return McpToolset::closeResult(kind, ((*registry).*close)(id));
    };
}

std::unordered_map<std::string, Handler> handlers(const std::shared_ptr<HandleRegistry>& registry,
                                                  DestructivePolicy policy,
                                                  const std::shared_ptr<TorvaneService>& service) {
    using T = McpToolset;
    const auto r = registry;
    const auto s = service;
    // Turns a plain function that takes a registry reference into a Handler. Each one holds a copy
    // of the shared pointer, so the reference it passes on stays valid.
    auto onRegistry = [r](CallToolResult (*h)(const Json&, HandleRegistry&)) -> Handler {
        return [r, h](const Json& args) { return h(args, *r); };
    };
    auto onService = [s](CallToolResult (*h)(const Json&, TorvaneService&)) -> Handler {
        return [s, h](const Json& args) { return h(args, *s); };
    };
    // Names must match the catalogue exactly. A catalogue row missing here stops the start, while
    // an entry here without a catalogue row is never registered and raises no error. Tools that
    // need both objects, or the policy, have their own lambda.
    return {
        {"torvane_register", onService(&T::torvaneRegister)},
        {"torvane_status", onService(&T::torvaneStatus)},
        {"torvane_register_poll", onService(&T::torvaneRegisterPoll)},
        {"torvane_revoke_device", onService(&T::torvaneRevokeDevice)},
        {"ssh_connect", [r, s](const Json& args) { return T::sshConnect(args, *r, *s); }},
        {"ssh_status", onRegistry(&T::sshStatus)},
        {"ssh_close", closeTool("sshHandle", "ssh", &HandleRegistry::closeSsh, r)},
        {"socket_open", onRegistry(&T::socketOpen)},
        {"socket_status", onRegistry(&T::socketStatus)},
        {"socket_set_options", onRegistry(&T::socketSetOptions)},
        {"socket_write", onRegistry(&T::socketWrite)},
        {"socket_read", onRegistry(&T::socketRead)},
        {"socket_close", closeTool("socketHandle", "socket", &HandleRegistry::closeSocket, r)},
        {"socket_listen_open", onRegistry(&T::socketListenOpen)},
        {"socket_listen_accept", onRegistry(&T::socketListenAccept)},
        {"socket_listen_close",
         closeTool("socketListenerHandle", "socketlistener", &HandleRegistry::closeSocketListener, r)},
        {"shell_open", onRegistry(&T::shellOpen)},
        {"shell_write", onRegistry(&T::shellWrite)},
        {"shell_read", onRegistry(&T::shellRead)},
        {"shell_close", closeTool("shellHandle", "shell", &HandleRegistry::closeShell, r)},
        {"sftp_open", onRegistry(&T::sftpOpen)},
        {"sftp_close", closeTool("sftpHandle", "sftp", &HandleRegistry::closeSftp, r)},
        {"sftp_pwd", onRegistry(&T::sftpPwd)},
        {"sftp_cd", onRegistry(&T::sftpCd)},
        {"sftp_ls", onRegistry(&T::sftpLs)},
        {"sftp_stat", onRegistry(&T::sftpStat)},
        {"sftp_mkdir", onRegistry(&T::sftpMkdir)},
        {"sftp_rmdir", onRegistry(&T::sftpRmdir)},
        {"sftp_rm", onRegistry(&T::sftpRm)},
        {"sftp_rename", onRegistry(&T::sftpRename)},
        {"sftp_symlink", onRegistry(&T::sftpSymlink)},
        {"sftp_chmod", onRegistry(&T::sftpChmod)},
        {"sftp_chown", onRegistry(&T::sftpChown)},
        {"sftp_file_open", onRegistry(&T::sftpFileOpen)},
        {"sftp_file_read", onRegistry(&T::sftpFileRead)},
        {"sftp_file_write", onRegistry(&T::sftpFileWrite)},
        {"sftp_file_close", closeTool("sftpFileHandle", "sftpfile", &HandleRegistry::closeSftpFile, r)},
        {"tunnel_open_local", onRegistry(&T::tunnelOpenLocal)},
        {"tunnel_open_remote", onRegistry(&T::tunnelOpenRemote)},
        {"tunnel_close", closeTool("tunnelHandle", "tunnel", &HandleRegistry::closeTunnel, r)},
        {"scp_copy_to", onRegistry(&T::scpCopyTo)},
        {"scp_copy_from", onRegistry(&T::scpCopyFrom)},
        {"sftp_remove_guard", [policy](const Json& args) { return T::destructiveGuard(args, policy); }},
    };
}

} // namespace

void McpToolset::registerTools(protocol::McpServer& server, std::shared_ptr<HandleRegistry> registry,
                               DestructivePolicy policy, std::shared_ptr<TorvaneService> service,
                               bool debugRequests, bool stdio) {
    // Comes first because the request log reads these flags as soon as a handler can run.
    setFlags(debugRequests, stdio);
    auto bound = handlers(registry, policy, service);
    for (const auto& entry : catalogue()) {
        // The handler is still null at this point and is filled in below, before the tool is
        // handed over.
        protocol::Tool t = tool(entry.name, entry.description, entry.schema);
        const auto it = bound.find(entry.name);
        if (it == bound.end()) throw std::logic_error(std::string("No handler for tool ") + entry.name);
        // Builds the table of names and hosts: a string argument it does not know stops the start here.
        (void)checkNames(entry.name, Json::object());
        // The request log comes first, before any argument is read; then the
        // names and hosts are checked, before the handler does anything. The
        // call's cancellation reaches the SSH stack's waits through the core's own.
        t.handler = [name = t.name, handler = it->second, registry](const Json& arguments, protocol::McpSession&) {
            // Looked up inside the handler, as it belongs to the call being served and not to the
            // registration.
            const auto call = protocol::CallCancellation::current();
            // Declared before the bridge and so destroyed after it: the bridge first unhooks from
            // the call and ends its binding, and only then is the call settled and its handles
            // closed. Swapped, the closing would run while the cancelled cancellation was still
            // bound to this thread.
            const CancelledCallCleanup cleanup(call, *registry);
            const CancellationBridge bridge(call);
            const Json& args = toolArgs(name, arguments);
            NameCheck checked = checkNames(name, args);
            if (checked.refusal) return std::move(*checked.refusal);
            // checkNames() fills arguments only when it rewrote a host, such as "[::1]" to "::1";
            // otherwise the originals are used and large payloads are not copied.
            return handler(checked.arguments ? *checked.arguments : args);
        };
        server.addTool(std::move(t));
    }

    // The snapshot is taken at each read, so the client sees the handles of that moment.
    server.addResource({HANDLES_URI, "Zentrope Handle Registry", "Current SSH/SFTP/shell/tunnel handles and status",
                        "application/json",
                        [registry](const std::string&, protocol::McpSession&) { return asJson(registry->snapshot()); }});
    // The policy is captured by value and stays what it was at registration.
    server.addResource({POLICY_URI, "Destructive Policy", "Current destructive-operation policy", "application/json",
                        [policy](const std::string&, protocol::McpSession&) {
                            Json body = Json::object();
                            body["policy"] = lowerName(policy);
                            body["requiresConfirmation"] = policy == DestructivePolicy::PROMPT;
                            return asJson(body);
                        }});
}

protocol::Tool McpToolset::tool(const std::string& name, const std::string& description,
                                const std::string& schemaText) {
    return protocol::Tool{name, description, jsonSchema(schemaText), nullptr};
}

// Builds a new object from the six known keys instead of passing the text through, so any other
// top-level key is dropped. What lies inside properties or the definitions is copied unchanged.
Json McpToolset::jsonSchema(const std::string& schemaText) {
    Json parsed;
    try {
        parsed = Json::parse(schemaText);
    } catch (const Json::exception&) {
        // Nested, so that the parser's own message with its position stays reachable from the
        // exception.
        std::throw_with_nested(common::util::IllegalArgumentException("Invalid tool schema JSON."));
    }
    // Valid JSON is not enough: "[]" parses but is refused here.
    if (!parsed.is_object()) throw common::util::IllegalArgumentException("Invalid tool schema JSON.");

    Json schema = Json::object();
    // A type that is not a string is listed as its JSON text: the array ["object","null"] becomes
    // one string. An absent or null type leaves the key out.
    if (const Json* type = member(parsed, "type"); type && !type->is_null())
        schema["type"] = type->is_string() ? type->get<std::string>() : type->dump();
    // These two keys are always present: a schema without them gets {} and [].
    schema["properties"] = asMap(member(parsed, "properties"));
    schema["required"] = asStringList(member(parsed, "required"));
    // Tests whether there is a value, not whether it is true, so an explicit false still reaches
    // the listing.
    if (const auto additional = asBoolean(member(parsed, "additionalProperties")))
        schema["additionalProperties"] = *additional;
    // Empty maps stay out of the listing.
    if (Json defs = asMap(member(parsed, "$defs")); !defs.empty()) schema["$defs"] = std::move(defs);
    if (Json definitions = asMap(member(parsed, "definitions")); !definitions.empty())
        schema["definitions"] = std::move(definitions);
    return schema;
}

Json McpToolset::asMap(const Json* value) {
    if (!value || value->is_null()) return Json::object();
    if (value->is_object()) return *value;
    throw common::util::IllegalArgumentException("Schema field must be an object.");
}

// Only the container is checked; the elements may be of any type.
Json McpToolset::asStringList(const Json* value) {
    if (!value || value->is_null()) return Json::array();
    if (value->is_array()) return *value;
    throw common::util::IllegalArgumentException("Schema field must be an array.");
}

std::optional<bool> McpToolset::asBoolean(const Json* value) {
    if (!value || value->is_null()) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    // Any other value counts as true only when its text is "true" in any case: "TRUE" gives true,
    // while the number 1 or an object gives false.
    std::string text = value->is_string() ? value->get<std::string>() : value->dump();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true";
}

// Nothing is remembered between calls: a refused caller repeats the call with confirm=true and
// then takes the first branch. The answer is a normal result either way, so clients must read
// approved.
McpToolset::CallToolResult McpToolset::destructiveGuard(const Json& args, DestructivePolicy policy) {
    const std::string path = *stringArg(args, "path", true);
    const bool recursive = boolArg(args, "recursive", false);
    const bool confirm = boolArg(args, "confirm", false);
    Json out = Json::object();
    if (policy == DestructivePolicy::ALLOW || confirm) {
        out["approved"] = true;
        // The configured policy is reported even when confirm alone gave the approval.
        out["policy"] = lowerName(policy);
        out["path"] = path;
        out["recursive"] = recursive;
    } else {
        out["approved"] = false;
        // This branch is reached only when the policy is not ALLOW and confirm is false.
        out["policy"] = "prompt";
        out["message"] = "Confirmation required for destructive operation.";
        out["path"] = path;
        out["recursive"] = recursive;
        out["next"] = "Call again with confirm=true to continue.";
    }
    return ok(out);
}

} // namespace mcp
