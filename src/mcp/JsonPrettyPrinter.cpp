#include "mcp/JsonPrettyPrinter.hpp"

#include "common/util/Errors.hpp"
#include "mcp/protocol/JsonPlainText.hpp"
#include "mcp/protocol/JsonRpc.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mcp {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

struct Utf8Step {
    std::size_t length; // bytes to consume
    bool valid;         // false: the bytes are one maximal ill-formed subpart
};

// Reads the UTF-8 sequence that starts at text[i] (a byte >= 0x80). An
// ill-formed one is consumed up to the first byte that cannot continue it,
// so each maximal subpart becomes one U+FFFD, as Unicode recommends.
Utf8Step utf8Step(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        if (lead == 0xF0) low = 0x90;  // no overlong forms
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t n = 1; n <= trailing; ++n) {
        if (n >= text.size() - i) return {n, false};
        const auto next = static_cast<unsigned char>(text[i + n]);
        if (next < low || next > high) return {n, false};
        low = 0x80;
        high = 0xBF;
    }
    return {trailing + 1, true};
}

void writeString(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // Runs of plain bytes (all of a Base64 text) go out in one append.
        const std::size_t run = protocol::plainRunEnd(text, i);
        if (run > i) {
            out.append(text, i, run - i);
            i = run;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const Utf8Step step = utf8Step(text, i);
            out += step.valid ? text.substr(i, step.length) : REPLACEMENT;
            i += step.length;
            continue;
        }
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += HEX[byte >> 4];
                out += HEX[byte & 0x0F];
            } else {
                out += static_cast<char>(byte);
            }
        }
        ++i;
    }
    out += '"';
}

void indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Recursion follows the value's nesting; every value written comes from input
// whose nesting the protocol layer's parser caps (128 levels), or from the
// handlers' own shallow maps, so the depth stays small.
void writeValue(std::string& out, const Json& value, int level);

// level: the object nesting of the line on which the object opens.
void writeObject(std::string& out, const Json& object, int level) {
    if (object.empty()) {
        out += "{ }";
        return;
    }
    out += "{\n";
    for (auto it = object.begin(); it != object.end();) {
        indent(out, level + 1);
        writeString(out, it.key());
        out += " : ";
        writeValue(out, it.value(), level + 1);
        out += ++it == object.end() ? "\n" : ",\n";
    }
    indent(out, level);
    out += '}';
}

// Arrays stay on one line and add no level.
void writeArray(std::string& out, const Json& array, int level) {
    if (array.empty()) {
        out += "[ ]";
        return;
    }
    out += "[ ";
    for (auto it = array.begin(); it != array.end(); ++it) {
        if (it != array.begin()) out += ", ";
        writeValue(out, *it, level);
    }
    out += " ]";
}

void writeValue(std::string& out, const Json& value, int level) {
    switch (value.type()) {
    case Json::value_t::object: writeObject(out, value, level); return;
    case Json::value_t::array: writeArray(out, value, level); return;
    case Json::value_t::string: writeString(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += value.dump(); return; // shortest text that reads back the same
    case Json::value_t::binary:
    case Json::value_t::discarded:
        throw common::util::IllegalArgumentException(std::string("Cannot write a JSON value of type ") +
                                                     value.type_name());
    }
}

} // namespace

void JsonPrettyPrinter::appendString(std::string& out, std::string_view text) {
    writeString(out, text);
}

std::string JsonPrettyPrinter::write(const nlohmann::ordered_json& value) {
    std::string out;
    out.reserve(protocol::JsonRpc::sizeHint(value)); // a file's data would be copied at each growth
    writeValue(out, value, 0);
    return out;
}

} // namespace mcp
