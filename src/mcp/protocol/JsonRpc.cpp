#include "mcp/protocol/JsonRpc.hpp"

#include <utility>

namespace mcp::protocol {

McpError::McpError(int code, const std::string& message, Json data)
    : std::runtime_error(message), code_(code), data_(std::move(data)) {}

namespace JsonRpc {
namespace {

constexpr std::size_t kMaxDetail = 160; // parse details may quote input: keep them short

struct TooDeep {};

std::string parseDetail(const nlohmann::json::exception& e) {
    std::string text = e.what();
    // Drop the "[json.exception.parse_error.101] " prefix: an implementation detail.
    if (const auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
        text.erase(0, close + 2);
    if (text.size() > kMaxDetail) text = text.substr(0, kMaxDetail) + "...";
    return text;
}

} // namespace

Json request(const Json& id, const std::string& method, Json params) {
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
}

Json notification(const std::string& method, Json params) {
    Json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
}

Json result(const Json& id, Json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json error(const Json& id, int code, const std::string& message, const Json& data) {
    Json body = {{"code", code}, {"message", message}};
    if (!data.is_null()) body["data"] = data;
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}};
}

Json parse(std::string_view text) {
    // The parser itself is iterative, but dump() and the caller's walks recurse:
    // refuse deep input while reading it, before it is built.
    const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
            && depth >= kMaxDepth)
            throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limitDepth, true, false);
    } catch (const TooDeep&) {
        throw McpError(ErrorCode::PARSE_ERROR, "Parse error",
                       "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    } catch (const nlohmann::json::exception& e) { // parse_error, or out_of_range for 1e999
        throw McpError(ErrorCode::PARSE_ERROR, "Parse error", parseDetail(e));
    }
}

std::string serialize(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace JsonRpc
} // namespace mcp::protocol
