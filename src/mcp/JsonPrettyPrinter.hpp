#pragma once
// The text form of tool results, resources and the request log: each object
// member on a line of its own, indented two spaces per level of object
// nesting, " : " between name and value; arrays on one line.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace mcp {

class JsonPrettyPrinter {
public:
    // No line feed after the last "}". Invalid UTF-8 inside a text is written
    // as U+FFFD. common::util::IllegalArgumentException for a value that is not
    // JSON data (binary, discarded); every parsed value writes.
    static std::string write(const nlohmann::ordered_json& value);
    // One text quoted and escaped as write does it, appended to out: for a
    // writer that makes the same form from data of its own.
    static void appendString(std::string& out, std::string_view text);

    JsonPrettyPrinter() = delete;
};

} // namespace mcp
