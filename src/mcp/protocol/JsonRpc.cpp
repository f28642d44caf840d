#include "mcp/protocol/JsonRpc.hpp"

#include <array>
#include <string>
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

namespace {

// The compact form dump() writes, with strings of ASCII escaped here in runs:
// dump() looks at every byte on its own, which is most of a tool call's time
// when the answer carries a large Base64 text twice. A string with any other
// byte is left to dump(), so the text stays the same.
constexpr auto PLAIN = [] {
    std::array<bool, 256> plain{};
    for (int b = 0x20; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
    return plain;
}();

// False, with out as it was, at the first byte above 0x7F.
bool writeAsciiString(std::string& out, const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && PLAIN[bytes[run]]) ++run;
        out.append(text, i, run - i);
        if (run == text.size()) break;
        const unsigned char byte = bytes[run];
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte >= 0x80) {
                out.resize(start);
                return false;
            }
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
        i = run + 1;
    }
    out += '"';
    return true;
}

void writeString(std::string& out, const std::string& text) {
    if (!writeAsciiString(out, text)) out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Depth as the parser and the handlers' maps allow (kMaxDepth).
void writeValue(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!std::exchange(first, false)) out += ',';
            writeString(out, it.key());
            out += ':';
            writeValue(out, it.value());
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!std::exchange(first, false)) out += ',';
            writeValue(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::string: writeString(out, value.get_ref<const std::string&>()); return;
    default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace); return;
    }
}

} // namespace

std::string serialize(const Json& message) {
    std::string out;
    writeValue(out, message);
    return out;
}

} // namespace JsonRpc
} // namespace mcp::protocol
