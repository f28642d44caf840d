#include "mcp/protocol/JsonRpc.hpp"

#include "mcp/protocol/JsonPlainText.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// Long string values of plain ASCII (a tool call's Base64 data, say) are cut
// out of the text before the parser sees it, which reads a string one byte at
// a time, and put back when it hands over the empty value left in their place.
// The rest of the text is parsed as it stands, so structure, order, limits and
// refusals stay the parser's own.
constexpr std::size_t kMinHole = 4096;

struct Hole {
    std::size_t ordinal; // among all the strings of the text, keys included
    std::size_t begin;   // the content, between the quotes
    std::size_t end;
};

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The holes in text order. Only string values qualify: a key is kept by the
// parser's own copy. Stops at an unterminated string, which the parser refuses.
std::vector<Hole> findHoles(std::string_view text) {
    std::vector<Hole> holes;
    const std::size_t size = text.size();
    std::size_t ordinal = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] != '"') continue;
        const std::size_t begin = i + 1;
        std::size_t j = begin;
        bool literal = true;
        for (;;) {
            j = plainRunEnd(text, j);
            if (j >= size || text[j] == '"') break;
            literal = false;
            j += text[j] == '\\' ? 2 : 1;
        }
        if (j >= size) break;
        std::size_t next = j + 1;
        while (next < size && isJsonSpace(text[next])) ++next;
        const bool key = next < size && text[next] == ':';
        if (literal && !key && j - begin >= kMinHole) holes.push_back({ordinal, begin, j});
        ++ordinal;
        i = j;
    }
    return holes;
}

void checkDepth(int depth, Json::parse_event_t event) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth >= kMaxDepth)
        throw TooDeep{};
}

Json parseWithoutHoles(std::string_view text) {
    // The parser itself is iterative, but dump() and the caller's walks recurse:
    // refuse deep input while reading it, before it is built.
    const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        checkDepth(depth, event);
        return true;
    };
    return Json::parse(text.begin(), text.end(), limitDepth, true, false);
}

// Nothing when the shortened text does not parse: the whole text is then
// parsed as it stands, for the parser's own words about it.
std::optional<Json> parseAroundHoles(std::string_view text, const std::vector<Hole>& holes) {
    std::size_t cut = 0;
    for (const Hole& hole : holes) cut += hole.end - hole.begin;
    std::string shortened;
    shortened.reserve(text.size() - cut);
    std::size_t from = 0;
    for (const Hole& hole : holes) {
        shortened.append(text, from, hole.begin - from);
        from = hole.end;
    }
    shortened.append(text, from);

    std::size_t ordinal = 0;
    std::size_t next = 0;
    const Json::parser_callback_t fill = [&](int depth, Json::parse_event_t event, Json& parsed) {
        checkDepth(depth, event);
        const bool string = event == Json::parse_event_t::key ||
                            (event == Json::parse_event_t::value && parsed.is_string());
        if (!string) return true;
        if (next < holes.size() && holes[next].ordinal == ordinal) {
            const Hole& hole = holes[next++];
            parsed = std::string(text.substr(hole.begin, hole.end - hole.begin));
        }
        ++ordinal;
        return true;
    };
    try {
        Json parsed = Json::parse(shortened.begin(), shortened.end(), fill, true, false);
        if (next == holes.size()) return parsed;
    } catch (const TooDeep&) {
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

} // namespace

Json parse(std::string_view text) {
    try {
        if (text.size() >= kMinHole) {
            if (const auto holes = findHoles(text); !holes.empty())
                if (auto parsed = parseAroundHoles(text, holes)) return std::move(*parsed);
        }
        return parseWithoutHoles(text);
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
//
// False, with out as it was, at the first byte above 0x7F.
bool writeAsciiString(std::string& out, const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = plainRunEnd(text, i);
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

std::size_t sizeHint(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t size = 2;
        for (auto it = value.begin(); it != value.end(); ++it) size += it.key().size() + 4 + sizeHint(it.value());
        return size;
    }
    case Json::value_t::array: {
        std::size_t size = 2;
        for (const auto& element : value) size += 1 + sizeHint(element);
        return size;
    }
    case Json::value_t::string: {
        const std::size_t size = value.get_ref<const std::string&>().size();
        return size + size / 16 + 2;
    }
    default: return 24;
    }
}

std::string serialize(const Json& message) {
    std::string out;
    out.reserve(sizeHint(message));
    writeValue(out, message);
    return out;
}

} // namespace JsonRpc
} // namespace mcp::protocol
