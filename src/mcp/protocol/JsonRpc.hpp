#pragma once
// JSON-RPC 2.0 message building, parsing and serialization for the MCP module.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mcp::protocol {

using Json = nlohmann::ordered_json; // keeps member order

namespace ErrorCode {
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int RESOURCE_NOT_FOUND = -32002;
} // namespace ErrorCode

// Thrown by method and tool handlers to answer with a JSON-RPC error response.
class McpError : public std::runtime_error {
public:
    McpError(int code, const std::string& message, Json data = nullptr);
    int code() const noexcept { return code_; }
    const Json& data() const noexcept { return data_; }

private:
    int code_;
    Json data_;
};

namespace JsonRpc {

inline constexpr int kMaxDepth = 128;     // nested arrays/objects accepted in one message
inline constexpr int kMaxMembers = 10000; // members of one object, each one in the text counted

// Builders; a null params/data member is left out.
Json request(const Json& id, const std::string& method, Json params = nullptr);
Json notification(const std::string& method, Json params = nullptr);
Json result(const Json& id, Json result);
Json error(const Json& id, int code, const std::string& message, const Json& data = nullptr);

// Parses one message text. Throws McpError(PARSE_ERROR) on malformed JSON,
// nesting deeper than kMaxDepth or an object with more than kMaxMembers members;
// the error's data is a short detail, never the input. Otherwise the value is
// what Json::parse makes of the text, member order and repeated keys included.
Json parse(std::string_view text);
// The same without the throw, for a transport that answers the refusal: nothing,
// with the detail in refusal.
std::optional<Json> parse(std::string_view text, std::string& refusal);
// The answer to a text that parse refused: PARSE_ERROR with id null and the detail as data.
Json parseError(const std::string& refusal);

// Compact one-line text; invalid UTF-8 in strings is replaced, never thrown.
std::string serialize(const Json& message);
// The same between two texts of the transport's (an event's head and end), in one allocation.
std::string serialize(const Json& message, std::string_view before, std::string_view after);
// The same text, taking the message apart as it goes: each long string and raw
// text gives its pages back once written, so that an answer of many megabytes
// is not held twice over while it becomes the transport's text.
std::string serialize(Json&& message, std::string_view before = {}, std::string_view after = {});

// One text as serialize writes a string, quoted and escaped, appended to out:
// for a writer that makes the compact form from data of its own.
void appendString(std::string& out, std::string_view text);

// A value that serialize writes as the given text, as it stands: the compact
// form of a large value made straight from its data, without the tree of it
// (an SFTP listing's structured content). The text must be one JSON value as
// serialize writes it. Held as a binary value, which no parsed message has.
Json rawJson(std::vector<std::uint8_t> text);
bool isRawJson(const Json& value);

// At least the length of the value's text, so that it is built in one
// allocation: the strings' bytes with room for their escapes, a few bytes for
// the rest.
std::size_t sizeHint(const Json& value);

} // namespace JsonRpc
} // namespace mcp::protocol
