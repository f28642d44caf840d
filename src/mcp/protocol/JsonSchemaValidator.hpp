#pragma once
// Checks tool arguments against a tool's input schema: the subset of JSON
// Schema that our tools use (type, properties, required, enum,
// additionalProperties, items). Other keywords (description, default, format,
// $defs...) are ignored. No JSON Schema library is packaged here.
#include <optional>
#include <string>

#include "mcp/protocol/JsonRpc.hpp"

namespace mcp::protocol {

// Stateless; safe from any thread.
class JsonSchemaValidator {
public:
    // Schemas nested deeper than this are refused; instances are bounded by the
    // parser (JsonRpc::kMaxDepth) and the walk never goes deeper than the schema.
    static constexpr int kMaxSchemaDepth = 32;

    // Nothing when the instance conforms, else an account of the first failure
    // naming its path ("$.port: expected integer, got string"). The account
    // names JSON types, never the argument's value, which may be a secret.
    // The schema is expected to have passed checkSchema; a keyword of the wrong
    // shape is ignored.
    static std::optional<std::string> validate(const Json& schema, const Json& instance);

    // Nothing when the schema is usable as a tool's input schema, else why: the
    // root is an object with "type" "object", and every keyword of the subset
    // has its proper shape, in nested schemas too.
    static std::optional<std::string> checkSchema(const Json& schema);

    JsonSchemaValidator() = delete;
};

} // namespace mcp::protocol
