/*
 * Turns one incoming message into at most one response. handleText parses the text, handleMessage
 * sorts it into response, notification or request, serveRequest ties a request to its
 * cancellation, and handleRequest turns whatever dispatch throws into an error response. Tools and
 * resources live in vectors in the order they were added, with maps from name or uri to index.
 * Register them before serving: callTool and readResource hold references into those vectors while
 * a handler runs, and growth would leave them dangling. State of one client is kept in the
 * McpSession, while the count of running calls is shared by the whole server.
 */
#include "mcp/protocol/McpServer.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "mcp/protocol/JsonSchemaValidator.hpp"
#include "mcp/protocol/McpSession.hpp"

namespace mcp::protocol {
namespace {

constexpr std::array<std::string_view, 8> kLogLevels = {"debug", "info",     "notice", "warning",
                                                        "error", "critical", "alert",  "emergency"};

bool isValidId(const Json& id) {
    return id.is_string() || id.is_number_integer(); // includes unsigned; never null, bool or fractional
}

// The version must be the string "2.0"; the number 2.0 does not count.
bool hasJsonRpcVersion(const Json& message) {
    const auto version = message.find("jsonrpc");
    return version != message.end() && version->is_string() && version->get_ref<const std::string&>() == "2.0";
}

Json invalidRequest(const Json& id, const std::string& why) {
    return JsonRpc::error(id, ErrorCode::INVALID_REQUEST, "Invalid Request: " + why);
}

// A static object lets callers take a reference that outlives the request, and keeps the choice
// between it and *params free of a copy.
const Json& emptyObject() {
    static const Json empty = Json::object();
    return empty;
}

// The named member as a string, or INVALID_PARAMS naming it.
const std::string& requireString(const Json& params, const char* member, const char* what) {
    // The reference returned below points into params and is valid only as long as params is.
    const auto value = params.find(member);
    if (value == params.end() || !value->is_string())
        throw McpError(ErrorCode::INVALID_PARAMS, std::string(what) + " must be a string");
    return value->get_ref<const std::string&>();
}

// A tool's answer may carry megabytes. An ordered object is a vector whose
// elements are copied, not moved, when it grows: room for all three first.
Json toJson(CallToolResult result) {
    Json json = Json::object();
    json.get_ref<Json::object_t&>().reserve(3);
    json["content"] = std::move(result.content);
    // A null structuredContent means the tool gave none, and the member is left out.
    if (!result.structuredContent.is_null()) json["structuredContent"] = std::move(result.structuredContent);
    json["isError"] = result.isError;
    return json;
}

} // namespace

// Wraps plain text as a result with a single text block. With isError set, a failed tool call is
// still a successful JSON-RPC response, which is how callTool reports refused arguments.
CallToolResult CallToolResult::text(std::string text, bool isError) {
    CallToolResult result;
    result.content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    result.isError = isError;
    return result;
}

// Keep the newest version last: latestProtocolVersion takes the back of this list.
const std::vector<std::string>& McpServer::supportedProtocolVersions() {
    static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
    return versions;
}

const std::string& McpServer::latestProtocolVersion() {
    return supportedProtocolVersions().back();
}

McpServer::McpServer(Implementation serverInfo, std::string instructions, ServerCapabilities capabilities)
    : serverInfo_(std::move(serverInfo)), instructions_(std::move(instructions)), capabilities_(capabilities) {}

// All checks come before the first change, so a refused tool leaves the server as it was. A bad
// schema is caught here, at registration, and not at the first call.
void McpServer::addTool(Tool tool) {
    if (!tool.handler) throw std::invalid_argument("Tool has no handler: " + tool.name);
    if (toolIndex_.count(tool.name) != 0) throw std::invalid_argument("Duplicate tool name: " + tool.name);
    if (auto problem = JsonSchemaValidator::checkSchema(tool.inputSchema))
        throw std::invalid_argument("Tool " + tool.name + " has an unusable input schema: " + *problem);
    // The size before push_back is the index the tool is about to get. The name must be copied
    // into the map before the tool is moved from.
    toolIndex_.emplace(tool.name, tools_.size());
    tools_.push_back(std::move(tool));
}

void McpServer::addResource(Resource resource) {
    if (!resource.reader) throw std::invalid_argument("Resource has no reader: " + resource.uri);
    if (resourceIndex_.count(resource.uri) != 0)
        throw std::invalid_argument("Duplicate resource uri: " + resource.uri);
    // Index first, then move, for the same reason as in addTool.
    resourceIndex_.emplace(resource.uri, resources_.size());
    resources_.push_back(std::move(resource));
}

// A validator set here replaces the schema check in callTool entirely; with an empty one the
// schema check applies.
void McpServer::setArgumentValidator(ArgumentValidator validator) {
    validator_ = std::move(validator);
}

// Nothing is returned when there is nothing to send: for a notification, a response from the
// client or a cancelled request. A text that does not parse is still answered, with a null id.
std::optional<std::string> McpServer::handleText(McpSession& session, std::string_view text) {
    std::string refusal;
    const auto message = JsonRpc::parse(text, refusal);
    if (!message) return JsonRpc::serialize(JsonRpc::parseError(refusal));
    auto response = handleMessage(session, *message);
    if (!response) return std::nullopt;
    return JsonRpc::serialize(*response);
}

std::optional<Json> McpServer::handleMessage(McpSession& session, const Json& message,
                                             std::shared_ptr<CallCancellation> call) {
    // This also refuses a JSON array, so batches are not served.
    if (!message.is_object()) return invalidRequest(nullptr, "a message must be a JSON object");

    const auto id = message.find("id");
    const auto method = message.find("method");
    const auto params = message.find("params");
    const bool hasId = id != message.end();
    const bool hasMethod = method != message.end();

    // A response to one of our requests. Never answered: answering a response could loop.
    if (!hasMethod && hasId && (message.contains("result") || message.contains("error"))) {
        if (hasJsonRpcVersion(message)) session.completeRequest(message);
        return std::nullopt;
    }

    const bool paramsOk = params == message.end() || params->is_object(); // MCP params are objects
    if (hasMethod && !hasId) { // a notification: nothing answers one, even a bad one
        // The order of the tests matters: get_ref may run only once method is known to be a
        // string.
        if (hasJsonRpcVersion(message) && method->is_string() && paramsOk)
            handleNotification(session, method->get_ref<const std::string&>(),
                               params == message.end() ? emptyObject() : *params);
        return std::nullopt;
    }

    // Refusals echo the id when it is usable and carry null otherwise. So {"id": 7} alone is
    // answered under id 7, while an id of 1.5 is answered under null.
    const Json replyId = hasId && isValidId(*id) ? *id : Json();
    if (!hasJsonRpcVersion(message)) return invalidRequest(replyId, "jsonrpc must be \"2.0\"");
    if (!hasMethod) return invalidRequest(replyId, "method is missing");
    // Only an id that is present but of the wrong type gets here, since a message without one has
    // already returned.
    if (replyId.is_null()) return invalidRequest(replyId, "id must be a string or an integer");
    if (!method->is_string()) return invalidRequest(replyId, "method must be a string");
    if (!paramsOk) return invalidRequest(replyId, "params must be an object");
    return serveRequest(session, replyId, method->get_ref<const std::string&>(),
                        params == message.end() ? emptyObject() : *params, std::move(call));
}

std::optional<Json> McpServer::serveRequest(McpSession& session, const Json& id, const std::string& method,
                                            const Json& params, std::shared_ptr<CallCancellation> call) {
    // Its destructor calls endCall on each way out, exceptions included. It holds a call only if
    // this function began it; for one passed in, call stays null and ending it is left to the
    // caller.
    struct Registration { // a call begun here ends here, whatever the handler does
        McpSession& session;
        const Json& id;
        std::shared_ptr<CallCancellation> call;
        ~Registration() {
            if (call) session.endCall(id, call);
        }
    } own{session, id, nullptr};
    if (!call) call = own.call = session.beginCall(id);
    if (call->isCancelled()) return std::nullopt; // cancelled while it waited its turn

    Json response;
    {
        // The inner block ends the scope as soon as the handler is done, before settle is asked
        // whether the answer may still go out.
        CallCancellation::Scope bound(call);
        response = handleRequest(session, id, method, params);
    }
    // The client gave up on it and expects no answer, whatever the handler made
    // of it; a tool that settled the call first has already decided the same.
    if (!call->settle()) return std::nullopt;
    return response;
}

Json McpServer::handleRequest(McpSession& session, const Json& id, const std::string& method, const Json& params) {
    // Every handler failure becomes this request's error response; the server goes on.
    try {
        // McpError must be caught before the general case, or its code and data would be lost and
        // the client would see INTERNAL_ERROR.
        return JsonRpc::result(id, dispatch(session, method, params));
    } catch (const McpError& e) {
        return JsonRpc::error(id, e.code(), e.what(), e.data());
    } catch (...) {
        return internalError(id);
    }
}

// Call this only from inside a catch block: the bare throw rethrows the exception being handled,
// and without one the program terminates.
Json McpServer::internalError(const Json& id) {
    std::string text = "Internal error";
    try {
        throw;
    } catch (const std::exception& e) {
        // An exception with an empty message keeps the default text, as does one not derived from
        // std::exception.
        if (*e.what() != '\0') text = e.what();
    } catch (...) {
    }
    return JsonRpc::error(id, ErrorCode::INTERNAL_ERROR, text);
}

// Other notifications are ignored silently, because a notification has no response to carry an
// error.
void McpServer::handleNotification(McpSession& session, const std::string& method, const Json& params) {
    if (method == "notifications/initialized") {
        session.markClientInitialized();
    } else if (method == "notifications/cancelled") {
        // An unknown or finished request is no error: the answer may have crossed the notification.
        if (const auto id = params.find("requestId"); id != params.end()) session.cancelCall(*id);
    }
}

Json McpServer::dispatch(McpSession& session, const std::string& method, const Json& params) {
    // Ping and initialize are answered ahead of the session check; otherwise no session could ever
    // be initialized. Before that, even an unknown method gets INVALID_REQUEST rather than
    // METHOD_NOT_FOUND.
    if (method == "ping") return Json::object();
    if (method == "initialize") return initialize(session, params);
    if (!session.isInitialized()) throw McpError(ErrorCode::INVALID_REQUEST, "Server not initialized");

    if (capabilities_.logging && method == "logging/setLevel") return setLogLevel(session, params);
    // With a capability switched off its methods fall through to the end, so "tools/call" is then
    // answered with -32601 like an unknown name.
    if (capabilities_.tools) {
        if (method == "tools/list") return listTools();
        if (method == "tools/call") return callTool(session, params);
    }
    if (capabilities_.resources) {
        if (method == "resources/list") return listResources();
        if (method == "resources/read") return readResource(session, params);
        if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
    }
    throw McpError(ErrorCode::METHOD_NOT_FOUND, "Method not found: " + method);
}

Json McpServer::initialize(McpSession& session, const Json& params) {
    const std::string& asked = requireString(params, "protocolVersion", "protocolVersion");
    const auto& supported = supportedProtocolVersions();
    // A supported version is echoed. For any other, such as "1.0", the newest one is offered
    // instead of an error, and the client decides whether to go on.
    const std::string version =
        std::find(supported.begin(), supported.end(), asked) != supported.end() ? asked : latestProtocolVersion();
    // From here on dispatch lets this session's other methods through; it does not wait for
    // notifications/initialized. A missing clientInfo is passed on as null.
    session.markInitialized(version, params.value("clientInfo", Json()),
                            params.value("capabilities", Json::object()));

    Json result = {{"protocolVersion", version},
                   {"capabilities", capabilitiesJson()},
                   {"serverInfo", {{"name", serverInfo_.name}, {"version", serverInfo_.version}}}};
    if (!instructions_.empty()) result["instructions"] = instructions_;
    return result;
}

// An empty object announces a capability and a missing member denies it. The flags are those
// dispatch tests, so what is announced is what is served.
Json McpServer::capabilitiesJson() const {
    Json capabilities = Json::object();
    if (capabilities_.logging) capabilities["logging"] = Json::object();
    if (capabilities_.resources) capabilities["resources"] = {{"subscribe", false}, {"listChanged", false}};
    if (capabilities_.tools) capabilities["tools"] = {{"listChanged", false}};
    return capabilities;
}

Json McpServer::setLogLevel(McpSession& session, const Json& params) {
    const std::string& level = requireString(params, "level", "level");
    // The match is exact and case-sensitive: "Warning" is refused.
    if (std::find(kLogLevels.begin(), kLogLevels.end(), level) == kLogLevels.end())
        throw McpError(ErrorCode::INVALID_PARAMS, "Unknown log level: " + level);
    session.setLogLevel(level);
    return Json::object();
}

Json McpServer::listTools() const {
    // One page: a "cursor" parameter is accepted and ignored.
    Json list = Json::array();
    for (const Tool& tool : tools_)
        list.push_back({{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}});
    return {{"tools", std::move(list)}};
}

Json McpServer::callTool(McpSession& session, const Json& params) {
    const std::string& name = requireString(params, "name", "Tool name");
    const auto found = toolIndex_.find(name);
    // An unknown tool is a protocol error, whereas arguments that fail validation come back as a
    // result with isError set.
    if (found == toolIndex_.end()) throw McpError(ErrorCode::INVALID_PARAMS, "Unknown tool: " + name);
    const Tool& tool = tools_[found->second];

    // Missing arguments count as an empty object, so required properties are still checked. An
    // explicit null is refused, as it is not an object.
    const auto given = params.find("arguments");
    if (given != params.end() && !given->is_object())
        throw McpError(ErrorCode::INVALID_PARAMS, "Tool arguments must be an object");
    const Json& arguments = given == params.end() ? emptyObject() : *given;

    if (validator_) {
        // A custom validator's text becomes the whole answer, without the prefix used for schema
        // failures.
        if (auto problem = validator_(tool, arguments)) return toJson(CallToolResult::text(std::move(*problem), true));
    } else if (auto problem = JsonSchemaValidator::validate(tool.inputSchema, arguments)) {
        // The handler never sees arguments its schema refuses.
        return toJson(CallToolResult::text("Tool (" + name + ") input validation failed: " + *problem, true));
    }
    // A place among the running calls, taken only while one is free.
    const std::size_t cap = maxRunningCalls_.load();
    std::size_t running = runningCalls_.load();
    do {
        // A cap of 0 means no limit. The test is repeated on each round because a failed exchange
        // reloads running: with a cap of 4, a call that read 3 but lost the race sees 4 and is
        // refused.
        if (cap != 0 && running >= cap)
            return toJson(CallToolResult::text(name + " failed: Too many calls in progress (" + std::to_string(cap) +
                                                   "): try again when one has ended",
                                               true));
    } while (!runningCalls_.compare_exchange_weak(running, running + 1));
    // Created only after the count was raised, so the refusals above do not lower it. The
    // destructor gives the place back even when the handler throws.
    struct Place {
        std::atomic<std::size_t>& count;
        ~Place() { count.fetch_sub(1); }
    } place{runningCalls_};
    return toJson(tool.handler(arguments, session));
}

Json McpServer::listResources() const {
    Json list = Json::array();
    for (const Resource& resource : resources_) {
        Json entry = {{"uri", resource.uri}, {"name", resource.name}};
        if (!resource.description.empty()) entry["description"] = resource.description;
        if (!resource.mimeType.empty()) entry["mimeType"] = resource.mimeType;
        list.push_back(std::move(entry));
    }
    return {{"resources", std::move(list)}};
}

// The uri must match a registered one exactly. The error repeats it as data, so the client can
// tell which resource was missing.
Json McpServer::readResource(McpSession& session, const Json& params) {
    const std::string& uri = requireString(params, "uri", "Resource uri");
    const auto found = resourceIndex_.find(uri);
    if (found == resourceIndex_.end())
        throw McpError(ErrorCode::RESOURCE_NOT_FOUND, "Resource not found: " + uri, Json{{"uri", uri}});
    const Resource& resource = resources_[found->second];

    Json content = {{"uri", uri}};
    if (!resource.mimeType.empty()) content["mimeType"] = resource.mimeType;
    // The reader runs during the request, and what it throws becomes the error response in
    // handleRequest.
    content["text"] = resource.reader(uri, session);
    // Built with push_back because a braced list of one element can be taken for a copy of that
    // element instead of an array around it.
    Json contents = Json::array();
    contents.push_back(std::move(content));
    return {{"contents", std::move(contents)}};
}

} // namespace mcp::protocol
