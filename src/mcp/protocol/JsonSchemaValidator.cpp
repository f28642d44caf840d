/*
 * Two recursive walks over a schema share one depth limit and one way of writing paths. checkNode
 * looks at the schema alone and refuses malformed keywords, while check walks a schema and an
 * instance side by side and tests the values. Both return nothing on success and stop at the first
 * failure, whose text is handed up unchanged, so each level builds the path of a child before
 * descending into it. Run checkSchema first: check passes over misshapen keywords, such as a
 * numeric "type", instead of reporting them.
 */
#include "mcp/protocol/JsonSchemaValidator.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace mcp::protocol {
namespace {

using Failure = std::optional<std::string>;

// Keep in step with hasType: a name listed here without a branch there would pass checkSchema and
// then refuse every value.
constexpr std::array<std::string_view, 7> kTypeNames = {"object",  "string", "integer", "number",
                                                        "boolean", "array",  "null"};
constexpr std::size_t kMaxNameInPath = 48; // member names come from the client: keep accounts short
constexpr std::size_t kMaxEnumText = 80;

// The string test comes first because get_ref throws on a value of another type.
bool isKnownType(const Json& name) {
    if (!name.is_string()) return false;
    const auto& text = name.get_ref<const std::string&>();
    for (std::string_view known : kTypeNames)
        if (text == known) return true;
    return false;
}

// The JSON type of a value, as accounts name it instead of the value itself.
const char* typeOf(const Json& value) {
    // A float is reported as "number" even when it is whole, so 3.5 against "integer" reads
    // "expected integer, got number".
    switch (value.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::null: return "null";
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
    }
    return "unknown";
}

bool hasType(const std::string& type, const Json& value) {
    if (type == "integer") {
        if (value.is_number_integer()) return true; // signed and unsigned
        if (!value.is_number_float()) return false;
        const double d = value.get<double>();
        // Infinity equals its own floor, so without the isfinite test it would pass as an integer.
        return std::isfinite(d) && std::floor(d) == d; // 3.0 is an integer, as JSON Schema has it
    }
    // Integers count as numbers too: is_number covers signed, unsigned and float.
    if (type == "number") return value.is_number();
    if (type == "object") return value.is_object();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "array") return value.is_array();
    if (type == "null") return value.is_null();
    // An unknown type name matches no value, so it refuses rather than accepts.
    return false;
}

// Decides whether a member name can follow a dot in a path. Only ASCII letters, digits, "_", "$"
// and "-" qualify, and a leading digit does not, so "9p" is written in brackets.
bool isIdentifier(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                        || c == '$' || c == '-';
        if (!ok) return false;
    }
    return !(name[0] >= '0' && name[0] <= '9');
}

// Counts bytes, not characters: 48 pass unchanged, and a longer name keeps its first 48 plus
// "...". The cut can fall inside a UTF-8 sequence.
std::string shortName(const std::string& name) {
    return name.size() <= kMaxNameInPath ? name : name.substr(0, kMaxNameInPath) + "...";
}

// Extends a path by one member: "port" under "$" gives $.port, while "a b" gives $["a b"]. The
// quoted form goes through dump so that quotes and control characters are escaped; the replace
// handler is needed because dump would otherwise throw on invalid UTF-8, which shortName's cut can
// produce.
std::string memberPath(const std::string& path, const std::string& name) {
    if (isIdentifier(name) && name.size() <= kMaxNameInPath) return path + "." + name;
    return path + "[" + Json(shortName(name)).dump(-1, ' ', false, Json::error_handler_t::replace) + "]";
}

// Integers of either signedness and doubles compare by value; the library's
// own == converts unsigned to signed and would find -1 equal to 2^64-1.
bool numbersEqual(const Json& a, const Json& b) {
    if (a.is_number_float() || b.is_number_float())
        return a.get<long double>() == b.get<long double>(); // exact for 64-bit integers on x86
    // With the same signedness on both sides nothing is converted, so the library's comparison is
    // right here.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& signedOne = a.is_number_unsigned() ? b : a;
    const Json& unsignedOne = a.is_number_unsigned() ? a : b;
    const auto s = signedOne.get<std::int64_t>();
    // The sign test must precede the cast, which would turn -1 into 2^64-1.
    return s >= 0 && static_cast<std::uint64_t>(s) == unsignedOne.get<std::uint64_t>();
}

// JSON equality: member order does not matter (ordered_json's == says it does).
// Recursion stops at the shallower side; enum values are ours.
bool deepEqual(const Json& a, const Json& b) {
    // Numbers are compared before the type test because 1 can be stored as signed, unsigned or
    // float, and those are different value types.
    if (a.is_number() && b.is_number()) return numbersEqual(a, b);
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!deepEqual(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each key of a in b also proves that b has no
        // extra ones.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !deepEqual(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Joins the names for an account: ["string", "integer", "null"] becomes "string, integer or null".
// Expects a string or an array, which checkType makes sure of.
std::string describeTypes(const Json& type) {
    if (type.is_string()) return type.get<std::string>();
    std::string text;
    for (std::size_t i = 0; i < type.size(); ++i) {
        if (i > 0) text += i + 1 == type.size() ? " or " : ", ";
        text += type[i].is_string() ? type[i].get<std::string>() : "?";
    }
    return text;
}

// A value passes when at least one listed type fits. Entries that are not strings are skipped, and
// an empty array lets nothing through.
Failure checkType(const Json& type, const Json& value, const std::string& path) {
    bool allowed = false;
    if (type.is_string()) {
        allowed = hasType(type.get_ref<const std::string&>(), value);
    } else if (type.is_array()) {
        for (const Json& one : type)
            allowed = allowed || (one.is_string() && hasType(one.get_ref<const std::string&>(), value));
    } else {
        return std::nullopt; // not of the subset's shape: ignored
    }
    if (allowed) return std::nullopt;
    return path + ": expected " + describeTypes(type) + ", got " + typeOf(value);
}

Failure checkEnum(const Json& allowed, const Json& value, const std::string& path) {
    for (const Json& one : allowed)
        if (deepEqual(one, value)) return std::nullopt;
    // The allowed values are the schema's, safe to show; the given one is not.
    std::string list = allowed.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The cut is by bytes and may end the list in the middle of a value.
    if (list.size() > kMaxEnumText) list = list.substr(0, kMaxEnumText) + "...";
    return path + ": " + typeOf(value) + " value not among " + list;
}

// One step per schema level: the depth is that of the schema, whatever the
// instance; instances are capped by the parser besides.
Failure check(const Json& schema, const Json& value, const std::string& path, int depth) {
    // Boolean schemas get here through "additionalProperties": true, for instance. checkNode
    // accepts a boolean for that keyword but for no other subschema.
    if (schema.is_boolean()) {
        if (schema.get<bool>()) return std::nullopt;
        return path + ": no value is allowed here";
    }
    if (!schema.is_object()) return std::nullopt;
    // The root has depth 0, so depth 32 still passes and 33 fails. checkNode counts in the same
    // way, so a schema it accepted does not fail here.
    if (depth > JsonSchemaValidator::kMaxSchemaDepth) return path + ": schema nested too deep";

    // Type goes before enum, so a value of the wrong type is reported as such and not as missing
    // from the list.
    if (const auto type = schema.find("type"); type != schema.end())
        if (auto failure = checkType(*type, value, path)) return failure;
    if (const auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array())
        if (auto failure = checkEnum(*allowed, value, path)) return failure;

    // Object keywords apply to objects alone: without a "type", a schema with "required" still
    // accepts a string.
    if (value.is_object()) {
        if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
            // Missing names are looked for before any member is checked, so an absent property is
            // reported ahead of a badly typed one.
            for (const Json& name : *required) {
                if (name.is_string() && !value.contains(name.get_ref<const std::string&>()))
                    return path + ": required property '" + shortName(name.get<std::string>()) + "' not found";
            }
        }
        const auto properties = schema.find("properties");
        const bool haveProperties = properties != schema.end() && properties->is_object();
        const auto additional = schema.find("additionalProperties");
        // Members are visited in the instance's order, which decides the failure that is reported
        // when several are wrong.
        for (const auto& [name, member] : value.items()) {
            const std::string at = memberPath(path, name);
            if (haveProperties) {
                // A member named in properties is judged by that subschema alone; the continue
                // keeps additionalProperties from applying to it as well.
                if (const auto sub = properties->find(name); sub != properties->end()) {
                    if (auto failure = check(*sub, member, at, depth + 1)) return failure;
                    continue;
                }
            }
            if (additional == schema.end()) continue; // unnamed members are allowed
            // Handled here and not in check to give the clearer "property not allowed".
            if (additional->is_boolean() && !additional->get<bool>()) return at + ": property not allowed";
            if (auto failure = check(*additional, member, at, depth + 1)) return failure;
        }
    }

    // One schema serves all elements, and the index goes into the path, as in $.hosts[2]. An empty
    // array passes.
    if (value.is_array()) {
        if (const auto items = schema.find("items"); items != schema.end()) {
            for (std::size_t i = 0; i < value.size(); ++i)
                if (auto failure = check(*items, value[i], path + "[" + std::to_string(i) + "]", depth + 1))
                    return failure;
        }
    }
    return std::nullopt;
}

Failure checkTypeKeyword(const Json& type, const std::string& at) {
    if (type.is_string()) {
        if (!isKnownType(type)) return at + ": unknown type '" + type.get<std::string>() + "'";
        return std::nullopt;
    }
    // An empty list is refused because no value could match it.
    if (!type.is_array() || type.empty()) return at + ": must be a type name or a non-empty array of them";
    for (const Json& one : type) {
        if (!one.is_string()) return at + ": must be a type name or a non-empty array of them";
        if (!isKnownType(one)) return at + ": unknown type '" + one.get<std::string>() + "'";
    }
    return std::nullopt;
}

// Checks one schema and, through properties, additionalProperties and items, those nested in it.
// Paths name the keywords passed on the way, such as $.properties.port.type, unlike the instance
// paths that check builds.
Failure checkNode(const Json& schema, const std::string& path, int depth) {
    if (!schema.is_object()) return path + ": a schema must be an object, got " + typeOf(schema);
    if (depth > JsonSchemaValidator::kMaxSchemaDepth)
        return path + ": nested deeper than " + std::to_string(JsonSchemaValidator::kMaxSchemaDepth) + " levels";

    if (const auto type = schema.find("type"); type != schema.end())
        if (auto failure = checkTypeKeyword(*type, path + ".type")) return failure;

    if (const auto properties = schema.find("properties"); properties != schema.end()) {
        if (!properties->is_object()) return path + ".properties: must be an object, got " + typeOf(*properties);
        for (const auto& [name, sub] : properties->items())
            if (auto failure = checkNode(sub, memberPath(path + ".properties", name), depth + 1)) return failure;
    }

    // Only the shape is checked: a required name need not appear in properties.
    if (const auto required = schema.find("required"); required != schema.end()) {
        if (!required->is_array()) return path + ".required: must be an array, got " + typeOf(*required);
        for (const Json& name : *required)
            if (!name.is_string()) return path + ".required: names must be strings, got " + typeOf(name);
    }

    if (const auto allowed = schema.find("enum"); allowed != schema.end()) {
        if (!allowed->is_array() || allowed->empty())
            return path + ".enum: must be a non-empty array"; // an empty one would refuse every value
    }

    if (const auto additional = schema.find("additionalProperties"); additional != schema.end()) {
        // Either boolean is complete in itself; anything else must be a schema and is walked like
        // one.
        if (!additional->is_boolean()) {
            if (!additional->is_object())
                return path + ".additionalProperties: must be a boolean or a schema, got " + typeOf(*additional);
            if (auto failure = checkNode(*additional, path + ".additionalProperties", depth + 1)) return failure;
        }
    }

    // Items must be a single schema: checkNode refuses an array of schemas as not an object.
    if (const auto items = schema.find("items"); items != schema.end())
        if (auto failure = checkNode(*items, path + ".items", depth + 1)) return failure;
    return std::nullopt;
}

} // namespace

std::optional<std::string> JsonSchemaValidator::validate(const Json& schema, const Json& instance) {
    return check(schema, instance, "$", 0);
}

std::optional<std::string> JsonSchemaValidator::checkSchema(const Json& schema) {
    if (!schema.is_object()) return std::string("$: a schema must be an object, got ") + typeOf(schema);
    // The root rule is stricter than checkNode's: "type" must be the plain string, so even
    // ["object"] is refused.
    const auto type = schema.find("type");
    if (type == schema.end() || !type->is_string() || type->get_ref<const std::string&>() != "object")
        return std::string("$.type: the root must have type \"object\"");
    return checkNode(schema, "$", 0);
}

} // namespace mcp::protocol
