// Feeds MCP message lines to the real server with the whole toolset registered,
// the way the stdio transport hands them over, on a session that initialize and
// notifications/initialized have set up, and that no earlier input has changed.
// An input is at most LINES lines: libFuzzer builds longer sessions out of many
// short inputs, and one long input cost as much as dozens of short ones. Every answer must be
// one line of valid JSON-RPC 2.0 that fits the message it answers; a notification
// or a response gets no answer. Only tools that can neither reach the network nor
// wait run: a call naming another registered tool is sent to a safe one instead.
#include "FuzzerFlags.hpp"
#include "mcp/DestructivePolicy.hpp"
#include "mcp/HandleRegistry.hpp"
#include "mcp/McpToolset.hpp"
#include "mcp/TorvaneDeviceStore.hpp"
#include "mcp/TorvaneService.hpp"
#include "mcp/protocol/JsonRpc.hpp"
#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/McpSession.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mcp::protocol::Json;
namespace JsonRpc = mcp::protocol::JsonRpc;
namespace ErrorCode = mcp::protocol::ErrorCode;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Every handle comes from ssh_connect, socket_open or socket_listen_open, which
// never run here, so the registry stays empty and each handle tool stops at its
// lookup. Left out with those three: the enrolment tools that talk to a server.
// torvane_status only reads a device store, one that does not exist.
constexpr std::string_view SAFE_TOOLS[] = {
    "torvane_status", "ssh_status", "ssh_close",
    "socket_status", "socket_set_options", "socket_write", "socket_read", "socket_close",
    "socket_listen_accept", "socket_listen_close",
    "shell_open", "shell_write", "shell_read", "shell_close",
    "sftp_open", "sftp_close", "sftp_pwd", "sftp_cd", "sftp_ls", "sftp_stat", "sftp_mkdir", "sftp_rmdir",
    "sftp_rm", "sftp_rename", "sftp_symlink", "sftp_chmod", "sftp_chown",
    "sftp_file_open", "sftp_file_read", "sftp_file_write", "sftp_file_close",
    "tunnel_open_local", "tunnel_open_remote", "tunnel_close", "scp_copy_to", "scp_copy_from",
    "sftp_remove_guard",
};

bool isSafe(std::string_view name) {
    return std::find(std::begin(SAFE_TOOLS), std::end(SAFE_TOOLS), name) != std::end(SAFE_TOOLS);
}

struct Stack {
    std::shared_ptr<mcp::HandleRegistry> registry = std::make_shared<mcp::HandleRegistry>();
    mcp::protocol::McpServer server{mcp::protocol::Implementation{"zentrope-mcp", "fuzz"}, "fuzz"};

    Stack() {
        mcp::McpToolset::registerTools(
            server, registry, mcp::DestructivePolicy::PROMPT,
            std::make_shared<mcp::TorvaneService>(mcp::TorvaneDeviceStore("/nonexistent/zentrope-fuzz")), false, true);
    }

    bool registered(const std::string& name) const {
        const auto& tools = server.tools();
        return std::any_of(tools.begin(), tools.end(), [&](const auto& tool) { return tool.name == name; });
    }
};

Stack& stack() {
    static Stack s; // built once: registration is read-only afterwards
    return s;
}

// A tools/call of a registered tool outside the safe list goes to a safe tool,
// picked from the name so that the choice is the same on every run.
bool redirectUnsafeCall(Json& message) {
    if (!message.is_object()) return false;
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string() || *method != "tools/call") return false;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return false;
    const auto name = params->find("name");
    if (name == params->end() || !name->is_string()) return false;
    const std::string& text = name->get_ref<const std::string&>();
    if (isSafe(text) || !stack().registered(text)) return false;
    *name = std::string(SAFE_TOOLS[text.size() % std::size(SAFE_TOOLS)]);
    return true;
}

bool isValidId(const Json& id) { return id.is_string() || id.is_number_integer(); }

void checkEnvelope(const Json& response) {
    check(response.is_object());
    const auto version = response.find("jsonrpc");
    check(version != response.end() && version->is_string() && *version == "2.0");
    check(response.contains("id"));
    const bool hasResult = response.contains("result");
    const auto error = response.find("error");
    check(hasResult != (error != response.end()));
    if (error != response.end()) {
        check(error->is_object());
        const auto code = error->find("code");
        const auto text = error->find("message");
        check(code != error->end() && code->is_number_integer());
        check(text != error->end() && text->is_string());
    }
}

// Answers up to this size are parsed back and checked; a larger one, which no
// echo of an input reaches (the tool list is 14 KB, on every tools/list), is
// checked for its syntax alone and its fields on the object it was written from:
// parsing it back cost more than all the rest of such an input.
constexpr std::size_t PARSED_BACK = 4096;

// What each answer parsed back to, its envelope checked: the same answers come
// again and again (the same refusals, the same results), and parsing one back
// under the sanitizers cost more than the server took to make it. Emptied when
// full, so that a long run stays small.
constexpr std::size_t REMEMBERED = 4096;

const Json& parsedAnswer(const std::string& answer) {
    static auto* seen = new std::unordered_map<std::string, Json>;
    if (const auto found = seen->find(answer); found != seen->end()) return found->second;
    if (seen->size() >= REMEMBERED) seen->clear();
    Json response = JsonRpc::parse(answer);
    checkEnvelope(response);
    return seen->emplace(answer, std::move(response)).first->second;
}

// A large answer's syntax; the same one (every tools/list) is checked once.
void checkLargeAnswer(const std::string& answer) {
    static auto* seen = new std::unordered_set<std::string>;
    if (seen->count(answer) != 0) return;
    check(Json::accept(answer));
    if (seen->size() >= 64) seen->clear();
    seen->insert(answer);
}

// What every answer to a line that is not JSON starts with, up to the parser's
// detail: taken once from the server's answer to one such line, checked in full.
const std::string& parseErrorStart() {
    static const auto* start = [] {
        mcp::protocol::McpSession scratch([](const Json&) { check(false); });
        const auto answer = stack().server.handleText(scratch, "{");
        check(answer.has_value());
        const Json response = JsonRpc::parse(*answer);
        checkEnvelope(response);
        check(response["id"].is_null());
        const Json& error = response["error"];
        check(error["code"] == ErrorCode::PARSE_ERROR && error["message"] == "Parse error");
        check(error.contains("data") && error["data"].is_string());
        const std::string end = JsonRpc::serialize(error["data"]) + "}}"; // the detail closes both objects
        check(answer->size() > end.size() && answer->ends_with(end));
        return new std::string(*answer, 0, answer->size() - end.size());
    }();
    return *start;
}

// An answer with that start needs no parsing back: the rest must be one JSON
// string, the detail, and the ends of the two objects. The same refusals come
// again and again, so each is checked once, as parsedAnswer does.
bool isParseError(const std::string& answer) {
    static auto* seen = new std::unordered_set<std::string>;
    const std::string& start = parseErrorStart();
    if (!answer.starts_with(start)) return false;
    if (seen->count(answer) != 0) return true;
    check(answer.find('\n') == std::string::npos);
    check(answer.size() >= start.size() + 2 && answer.ends_with("}}"));
    const std::string_view detail = std::string_view(answer).substr(start.size(), answer.size() - start.size() - 2);
    check(!detail.empty() && detail.front() == '"' && Json::accept(detail));
    if (seen->size() >= REMEMBERED) seen->clear();
    seen->insert(answer);
    return true;
}

// The answer to one line: present exactly when the line is a request (or not a
// message at all), with the request's id when that id is a usable one.
// written: what the answer was serialised from, when the server gave an object.
void checkAnswer(const std::optional<Json>& message, const std::optional<std::string>& answer,
                 const std::optional<Json>& written) {
    if (!message) { // not JSON: a parse error, id null
        check(answer.has_value());
        if (isParseError(*answer)) return;
        const Json& response = parsedAnswer(*answer);
        check(response["id"].is_null());
        check(response.contains("error") && response["error"]["code"] == ErrorCode::PARSE_ERROR);
        return;
    }
    const bool object = message->is_object();
    const bool hasId = object && message->contains("id");
    const bool hasMethod = object && message->contains("method");
    const bool isResponse = object && !hasMethod && hasId && (message->contains("result") || message->contains("error"));
    if ((hasMethod && !hasId) || isResponse) {
        check(!answer.has_value());
        return;
    }
    check(answer.has_value());
    check(answer->find('\n') == std::string::npos); // one stdio line
    const Json expected = hasId && isValidId((*message)["id"]) ? (*message)["id"] : Json();
    if (answer->size() <= PARSED_BACK || !written) {
        check(parsedAnswer(*answer)["id"] == expected);
        return;
    }
    checkLargeAnswer(*answer);
    checkEnvelope(*written);
    check((*written)["id"] == expected);
}

// Only a message can reach a tool: after an input of refused lines alone the
// registry is as it was.
void checkRegistryEmpty() {
    const Json snapshot = stack().registry->snapshot();
    for (const auto& handles : snapshot) check(handles.empty());
}

std::optional<Json> parsedOrNothing(const std::string& line) {
    std::string refusal;
    return JsonRpc::parse(line, refusal);
}

// A line goes to the server as text, as the transport hands it over, when no
// call in it can need sending elsewhere: it names no tool outside the safe
// list and has no escape that could spell one. Most lines a run makes are not
// JSON, and parsing each here as well as in the server cost a fifth of the
// time. A tools/list goes as a message: its answer, the catalogue, is checked
// on the object it was written from (PARSED_BACK).
bool goesAsText(std::string_view line) {
    static const auto* unsafe = [] {
        auto* names = new std::vector<std::string>;
        for (const auto& tool : stack().server.tools())
            if (!isSafe(tool.name)) names->push_back(tool.name);
        return names;
    }();
    if (line.find('\\') != std::string_view::npos || line.find("tools/list") != std::string_view::npos) return false;
    return std::none_of(unsafe->begin(), unsafe->end(),
                        [&](const std::string& name) { return line.find(name) != std::string_view::npos; });
}

// One line as the stdio transport takes it: a trailing CR dropped, blank lines
// skipped. True when it was JSON.
bool handleLine(mcp::protocol::McpSession& session, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) return false;

    // The server never throws for what a client sent: an escaped exception is a finding.
    std::optional<Json> message;
    std::optional<std::string> answer;
    std::optional<Json> response; // what the answer was written from, on the message way
    if (goesAsText(line)) {
        answer = stack().server.handleText(session, line);
        // The answer tells whether the line was JSON; only then is it parsed here, for the checks.
        if (!answer || !answer->starts_with(parseErrorStart())) message = parsedOrNothing(line);
    } else {
        // Parsed here, to send a call elsewhere, and handed on as handleText hands on
        // what it parsed. A line that is not JSON goes in as text, so that the
        // server's own refusal runs.
        message = parsedOrNothing(line);
        if (message) {
            redirectUnsafeCall(*message);
            response = stack().server.handleMessage(session, *message);
            if (response) answer = JsonRpc::serialize(*response);
        } else {
            answer = stack().server.handleText(session, line);
        }
    }
    checkAnswer(message, answer, response);
    return message.has_value();
}

// The session every input starts on, as initialize and notifications/initialized
// left it.
constexpr const char* PROTOCOL_VERSION = "2025-06-18";

const Json& clientInfo() {
    static const auto* made = new Json{{"name", "fuzz"}, {"version", "1"}};
    return *made;
}

std::unique_ptr<mcp::protocol::McpSession> newSession() {
    // What the server sends on its own (notifications, requests) is checked too.
    auto session = std::make_unique<mcp::protocol::McpSession>([](const Json& sent) {
        check(sent.is_object() && sent.contains("method") && sent["method"].is_string());
        check(sent.contains("jsonrpc") && sent["jsonrpc"] == "2.0");
    });
    const Json initialize = JsonRpc::request(
        1, "initialize",
        {{"protocolVersion", PROTOCOL_VERSION}, {"capabilities", Json::object()}, {"clientInfo", clientInfo()}});
    const auto initialized = stack().server.handleMessage(*session, initialize);
    check(initialized && initialized->contains("result"));
    check(!stack().server.handleMessage(*session, JsonRpc::notification("notifications/initialized")));
    return session;
}

// Still as newSession made it: what a session holds is all in its getters (it
// sends no requests of its own on stdio, so it has none pending).
bool asSetUp(const mcp::protocol::McpSession& session) {
    return !session.isClosed() && session.isInitialized() && session.clientInitializedNotified() &&
           session.protocolVersion() == PROTOCOL_VERSION && session.logLevel() == "info" &&
           session.clientInfo() == clientInfo() && session.clientCapabilities() == Json::object();
}

// The set-up session, made again only after an input that changed it:
// making one cost more than most inputs. Only a message can change it, so
// after an input of refused lines alone it is not even looked at.
mcp::protocol::McpSession& sessionForInput(bool afterMessages) {
    static auto* held = new std::unique_ptr<mcp::protocol::McpSession>;
    if (!*held || (afterMessages && !asSetUp(**held))) {
        if (*held) (*held)->close();
        *held = newSession();
    }
    return **held;
}

constexpr std::size_t LINES = 8;

} // namespace

// Without libFuzzer's leak check after each input: the answers remembered
// above outlive the input that made them by design, and the heap scan that
// caused took a sixteenth of the time (the leak check at the exit stays).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return fuzz_support::startWithFlags(argc, argv, {"-detect_leaks=0"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool messagesBefore = true; // in the input before this one
    auto& session = sessionForInput(messagesBefore);
    // The transport splits its input at line ends; so does this target.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t from = 0;
    bool messages = false;
    for (std::size_t line = 0; line < LINES && from <= input.size(); ++line) {
        const std::size_t end = std::min(input.find('\n', from), input.size());
        messages |= handleLine(session, std::string(input.substr(from, end - from)));
        from = end + 1;
    }
    if (messages) checkRegistryEmpty();
    messagesBefore = messages;
    return 0;
}
