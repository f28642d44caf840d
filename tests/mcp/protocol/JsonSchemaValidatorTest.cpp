/*
 * Pins down two static calls: validate, which checks an instance against a schema, and
 * checkSchema, which decides whether a schema can be used at all. Both give back something that
 * tests false when there is no objection and otherwise holds a text starting with a path such as
 * $.port. Most tests are tables of JSON texts that runCases parses and passes to validate,
 * comparing the whole text, so rewording a message means changing the tables too. The tests on
 * echoed values and on nesting build their input in code and check just parts of the text. The
 * tests share constant schemas but no mutable state, so their order does not matter.
 */
#include "mcp/protocol/JsonSchemaValidator.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mcp::protocol {
namespace {

// One row of a table. The tables fill it by position, so a reordered or inserted field would shift
// the meaning of the rows without a compile error, as all four have the same type. It holds bare
// pointers, so the texts must outlive the run; string literals do.
struct Case {
    const char* name;
    const char* schema;
    const char* instance;
    const char* failure; // nullptr: valid; else the whole account
};

// Takes a pointer range so that the loop is compiled once, whatever the table's length; the
// template below turns an array into such a range. Schema and instance are parsed afresh for each
// row, so no row can affect the next.
void runCases(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        const auto failure = JsonSchemaValidator::validate(Json::parse(c->schema), Json::parse(c->instance));
        // A null expectation has to be split off before the comparison below, which would
        // otherwise read a string from a null pointer. Streaming *failure is sound here because
        // gtest evaluates the message when the expectation fails, which is just when there is a
        // text to show.
        if (c->failure == nullptr) {
            EXPECT_FALSE(failure) << *failure;
        } else {
            // Must be an ASSERT, since the next line dereferences the result. It returns from
            // runCases, so a row wrongly accepted also hides the results of the rows after it,
            // while a wrong text is reported and the loop goes on.
            ASSERT_TRUE(failure);
            EXPECT_EQ(*failure, c->failure);
        }
    }
}

// N is deduced from the array, so adding a row needs no count to be kept in step. It takes real
// arrays, not pointers: an empty table would not compile.
template <std::size_t N> void runCases(const Case (&cases)[N]) {
    runCases(cases, cases + N);
}

// Integer is judged by value, not by how the number is spelled: 3.0 and 1e3 pass, though the JSON
// library holds them as doubles, while 3.5 is refused and named a number. 18446744073709551615 is
// the largest unsigned 64-bit value and would not fit a signed one. Nothing is coerced, so "3" is
// no integer and 1 is no boolean. A list of types is worded with commas and a final "or", as in
// "string, integer or null".
TEST(JsonSchemaValidatorTest, ChecksTypePerKind) {
    const Case CASES[] = {
        {"StringOk", R"({"type":"string"})", R"("x")", nullptr},
        {"StringGotInteger", R"({"type":"string"})", "5", "$: expected string, got integer"},
        {"IntegerOk", R"({"type":"integer"})", "3", nullptr},
        {"IntegerNegative", R"({"type":"integer"})", "-3", nullptr},
        {"IntegerLargestUnsigned", R"({"type":"integer"})", "18446744073709551615", nullptr},
        {"IntegerWholeDouble", R"({"type":"integer"})", "3.0", nullptr},
        {"IntegerExponent", R"({"type":"integer"})", "1e3", nullptr},
        {"IntegerFraction", R"({"type":"integer"})", "3.5", "$: expected integer, got number"},
        {"IntegerGotString", R"({"type":"integer"})", R"("3")", "$: expected integer, got string"},
        {"IntegerGotBoolean", R"({"type":"integer"})", "true", "$: expected integer, got boolean"},
        {"NumberInteger", R"({"type":"number"})", "3", nullptr},
        {"NumberFraction", R"({"type":"number"})", "-3.5", nullptr},
        {"NumberGotString", R"({"type":"number"})", R"("3.5")", "$: expected number, got string"},
        {"BooleanOk", R"({"type":"boolean"})", "false", nullptr},
        {"BooleanGotStringTrue", R"({"type":"boolean"})", R"("true")", "$: expected boolean, got string"},
        {"BooleanGotOne", R"({"type":"boolean"})", "1", "$: expected boolean, got integer"},
        {"NullOk", R"({"type":"null"})", "null", nullptr},
        {"NullGotEmptyString", R"({"type":"null"})", R"("")", "$: expected null, got string"},
        {"StringGotNull", R"({"type":"string"})", "null", "$: expected string, got null"},
        {"ObjectGotArray", R"({"type":"object"})", "[]", "$: expected object, got array"},
        {"ArrayGotObject", R"({"type":"array"})", "{}", "$: expected array, got object"},
        {"ListAllowsNull", R"({"type":["string","null"]})", "null", nullptr},
        {"ListAllowsString", R"({"type":["string","null"]})", R"("x")", nullptr},
        {"ListRefusesOther", R"({"type":["string","null"]})", "5", "$: expected string or null, got integer"},
        {"ListOfThree", R"({"type":["string","integer","null"]})", "true",
         "$: expected string, integer or null, got boolean"},
        {"NoTypeAcceptsAnything", R"({})", R"([1,"a",{}])", nullptr},
    };
    runCases(CASES);
}

// Shaped like ssh_connect's and socket_open's schemas.
constexpr const char* kConnect = R"({"type":"object","properties":{
    "host":{"type":"string"},
    "port":{"type":"integer","default":22},
    "sshHandle":{"type":"string"},
    "options":{"type":"object","properties":{"tcpNoDelay":{"type":"boolean"},"soTimeoutMs":{"type":"integer"}}}},
  "required":["host","sshHandle"]})";

// Required names are looked up in the order the schema lists them, so {} is refused for 'host'
// although 'sshHandle' is absent too. A member that is null counts as present: it gets past
// required and then fails, or passes, by its type. Object keywords say nothing about other kinds
// of value, which is why 7 passes a schema that has properties and required but no type.
TEST(JsonSchemaValidatorTest, ChecksRequiredAndNestedProperties) {
    const Case CASES[] = {
        {"AllGiven", kConnect, R"({"host":"h","sshHandle":"s","port":22,"options":{"tcpNoDelay":true}})", nullptr},
        {"OptionalAbsent", kConnect, R"({"host":"h","sshHandle":"s"})", nullptr},
        {"RequiredMissing", kConnect, R"({"host":"h"})", "$: required property 'sshHandle' not found"},
        {"FirstRequiredNamedFirst", kConnect, R"({})", "$: required property 'host' not found"},
        {"RequiredNullIsPresentButNotAString", kConnect, R"({"host":"h","sshHandle":null})",
         "$.sshHandle: expected string, got null"},
        {"RequiredNullAllowedByType",
         R"({"type":"object","properties":{"a":{"type":["string","null"]}},"required":["a"]})", R"({"a":null})",
         nullptr},
        {"RequiredWithoutPropertySchema", R"({"type":"object","required":["x"]})", R"({"x":[1]})", nullptr},
        {"PortAsString", kConnect, R"({"host":"h","sshHandle":"s","port":"22"})",
         "$.port: expected integer, got string"},
        {"PortWholeDouble", kConnect, R"({"host":"h","sshHandle":"s","port":22.0})", nullptr},
        {"OptionalNull", kConnect, R"({"host":"h","sshHandle":"s","port":null})",
         "$.port: expected integer, got null"},
        {"OptionsNotAnObject", kConnect, R"({"host":"h","sshHandle":"s","options":"fast"})",
         "$.options: expected object, got string"},
        {"NestedBooleanAsString", kConnect, R"({"host":"h","sshHandle":"s","options":{"tcpNoDelay":"true"}})",
         "$.options.tcpNoDelay: expected boolean, got string"},
        {"NestedIntegerFraction", kConnect, R"({"host":"h","sshHandle":"s","options":{"soTimeoutMs":1.5}})",
         "$.options.soTimeoutMs: expected integer, got number"},
        {"NestedUnnamedAllowed", kConnect, R"({"host":"h","sshHandle":"s","options":{"other":[1]}})", nullptr},
        {"UnnamedAllowed", kConnect, R"({"host":"h","sshHandle":"s","extra":{"deep":[null]}})", nullptr},
        {"PropertiesIgnoredForNonObject", R"({"properties":{"a":{"type":"string"}},"required":["a"]})", "7",
         nullptr},
    };
    runCases(CASES);
}

// Has both a type and an enum on one member, so that a wrong type can show which check speaks
// first. It leaves out additionalProperties, which a later test relies on.
constexpr const char* kTunnel =
    R"({"type":"object","properties":{"protocol":{"type":"string","enum":["tcp","unix"],"default":"tcp"}}})";

// Equality here is of JSON values: 2.0 matches 2, objects match in any member order, arrays need
// the same order, and true is not 1. The pair -1 and 18446744073709551615 guards against comparing
// through a cast, since the unsigned value wrapped to 64 signed bits is exactly -1. For protocol 1
// the type account wins, so enum is not reported for a value of the wrong type.
TEST(JsonSchemaValidatorTest, ChecksEnumByDeepEquality) {
    const Case CASES[] = {
        {"Tcp", kTunnel, R"({"protocol":"tcp"})", nullptr},
        {"Unix", kTunnel, R"({"protocol":"unix"})", nullptr},
        {"Other", kTunnel, R"({"protocol":"udp"})", R"($.protocol: string value not among ["tcp","unix"])"},
        {"CaseMatters", kTunnel, R"({"protocol":"TCP"})", R"($.protocol: string value not among ["tcp","unix"])"},
        {"TypeBeforeEnum", kTunnel, R"({"protocol":1})", "$.protocol: expected string, got integer"},
        {"IntegerEqualsWholeDouble", R"({"enum":[1,2]})", "2.0", nullptr},
        {"FractionDiffers", R"({"enum":[1,2]})", "2.5", "$: number value not among [1,2]"},
        {"SignedAndUnsignedDiffer", R"({"enum":[-1]})", "18446744073709551615", "$: integer value not among [-1]"},
        {"ObjectMemberOrderIgnored", R"({"enum":[{"a":1,"b":[true]}]})", R"({"b":[true],"a":1})", nullptr},
        {"ObjectExtraMemberDiffers", R"({"enum":[{"a":1}]})", R"({"a":1,"b":2})",
         R"($: object value not among [{"a":1}])"},
        {"ArrayOrderMatters", R"({"enum":[[1,2]]})", "[2,1]", "$: array value not among [[1,2]]"},
        {"Null", R"({"enum":[null,"x"]})", "null", nullptr},
        {"BooleanIsNotInteger", R"({"enum":[1]})", "true", "$: boolean value not among [1]"},
    };
    runCases(CASES);
}

// Members named in properties are checked by their own schema, and additionalProperties governs
// the rest. With typed, a string "a" passes although the schema for other members wants an
// integer. Leaving the keyword out behaves like true.
TEST(JsonSchemaValidatorTest, ChecksAdditionalProperties) {
    const char* closed = R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})";
    const char* typed = R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})";
    const char* open = R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":true})";
    // Closes the inner object alone. The keyword is not handed up or down: "y" inside options is
    // refused, while "z" beside it is allowed.
    const char* nestedClosed =
        R"({"type":"object","properties":{"options":{"type":"object","properties":{"x":{"type":"boolean"}},"additionalProperties":false}}})";
    const Case CASES[] = {
        {"FalseNamedOnly", closed, R"({"a":"x"})", nullptr},
        {"FalseEmpty", closed, R"({})", nullptr},
        {"FalseRefusesUnnamed", closed, R"({"a":"x","b":1})", "$.b: property not allowed"},
        {"FalseOddNameQuoted", closed, R"({"a b":1})", R"($["a b"]: property not allowed)"},
        {"FalseNamedStillTyped", closed, R"({"a":1})", "$.a: expected string, got integer"},
        {"SchemaChecksUnnamed", typed, R"({"a":"x","n":3})", nullptr},
        {"SchemaRefusesUnnamed", typed, R"({"n":"3"})", "$.n: expected integer, got string"},
        {"SchemaNotAppliedToNamed", typed, R"({"a":"x"})", nullptr},
        {"TrueAllowsUnnamed", open, R"({"b":[1]})", nullptr},
        {"AbsentAllowsUnnamed", kTunnel, R"({"b":{}})", nullptr},
        {"NestedFalse", nestedClosed, R"({"options":{"x":true,"y":false}})", "$.options.y: property not allowed"},
        {"NestedFalseOuterOpen", nestedClosed, R"({"options":{"x":true},"z":0})", nullptr},
    };
    runCases(CASES);
}

// Indexes in paths count from zero and follow the nesting: in [[1],[2,2.5]] the fault is the
// second element of the second array, hence $[1][1].
TEST(JsonSchemaValidatorTest, ChecksItems) {
    const char* strings = R"({"type":"array","items":{"type":"string"}})";
    const Case CASES[] = {
        {"Empty", strings, "[]", nullptr},
        {"AllStrings", strings, R"(["a","b"])", nullptr},
        {"SecondWrong", strings, R"(["a",3])", "$[1]: expected string, got integer"},
        {"ObjectsRequired", R"({"type":"array","items":{"type":"object","required":["id"]}})", R"([{"id":1},{}])",
         "$[1]: required property 'id' not found"},
        {"InsideMember", R"({"type":"object","properties":{"files":{"type":"array","items":{"type":"string"}}}})",
         R"({"files":["a",null]})", "$.files[1]: expected string, got null"},
        {"ArraysOfArrays", R"({"items":{"items":{"type":"integer"}}})", "[[1],[2,2.5]]",
         "$[1][1]: expected integer, got number"},
        {"NotAppliedToObjects", strings, R"({"0":1})", "$: expected array, got object"},
    };
    runCases(CASES);
}

// The instances would fail if these keywords were honoured: "ab" is shorter than minLength 9 and
// does not match ^z$, and $ref leads to an unknown type. Ignored keywords are not checked for
// shape either, as definitions is an array here.
TEST(JsonSchemaValidatorTest, IgnoresUnknownKeywords) {
    const Case CASES[] = {
        {"Annotations",
         R"({"type":"string","title":"t","description":"d","default":5,"format":"uri","minLength":9,"pattern":"^z$"})",
         R"("ab")", nullptr},
        {"Definitions",
         R"({"type":"object","$defs":{"x":{"type":"bogus"}},"definitions":[],"$ref":"#/$defs/x","properties":{}})",
         R"({"a":1})", nullptr},
    };
    runCases(CASES);
}

TEST(JsonSchemaValidatorTest, AccountsNeverEchoValues) {
    const Json schema = Json::parse(
        R"({"type":"object","properties":{"password":{"type":"string"},"mode":{"enum":["a","b"]}},"additionalProperties":false})");
    // The rows reach different accounts: a scalar, an array and an object where a string is due,
    // and a string outside an enum. In the third, the inner braces make an object with the secret
    // as both key and value, so a leaked key would be caught as well.
    const Json INSTANCES[] = {
        Json{{"password", 987654321}},
        Json{{"password", Json::array({"hunter2-secret"})}},
        Json{{"password", {{"hunter2-secret", "hunter2-secret"}}}},
        Json{{"mode", "hunter2-secret"}},
    };
    for (const Json& instance : INSTANCES) {
        SCOPED_TRACE(instance.dump());
        const auto failure = JsonSchemaValidator::validate(schema, instance);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->find("987654321"), std::string::npos) << *failure;
        // Looks for the first part of the secret, so that an echo cut short after it is still
        // noticed.
        EXPECT_EQ(failure->find("hunter2"), std::string::npos) << *failure;
    }
    // An unnamed member's name is shown, but cut short.
    const auto failure = JsonSchemaValidator::validate(schema, Json{{std::string(100000, 'k'), 1}});
    ASSERT_TRUE(failure);
    EXPECT_LT(failure->size(), 100u) << *failure;
    // rfind from position 0 tests for a prefix. It shows that the overlong name still appears, in
    // the quoted bracket form, so the bound above is not met by dropping it.
    EXPECT_EQ(failure->rfind(R"($["kkkk)", 0), 0u) << *failure;
}

// Builds {"type":"object","properties":{"a":{...}}} nested the given number of times.
Json nestedSchema(int levels) {
    Json schema = {{"type", "object"}};
    // Each round makes the schema so far the "a" property of a new root. Zero levels give
    // {"type":"object"} alone, so n levels hold n + 1 schemas. The move spares copying the growing
    // tree each round, and the right side is complete before schema is assigned.
    for (int i = 0; i < levels; ++i) schema = {{"type", "object"}, {"properties", {{"a", std::move(schema)}}}};
    return schema;
}

// The matching value: two levels give {"a":{"a":{}}}, so a schema of the same level count has an
// object to meet at each step.
Json nestedInstance(int levels) {
    Json instance = Json::object();
    for (int i = 0; i < levels; ++i) instance = {{"a", std::move(instance)}};
    return instance;
}

// Tests both sides of the limit: kMaxSchemaDepth levels below the root are accepted and one more
// is refused, so an off-by-one in either call shows up.
TEST(JsonSchemaValidatorTest, BoundsNesting) {
    const int limit = JsonSchemaValidator::kMaxSchemaDepth;
    EXPECT_FALSE(JsonSchemaValidator::checkSchema(nestedSchema(limit)));
    EXPECT_FALSE(JsonSchemaValidator::validate(nestedSchema(limit), nestedInstance(limit)));

    const auto refused = JsonSchemaValidator::checkSchema(nestedSchema(limit + 1));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("nested deeper than"), std::string::npos) << *refused;
    // An unchecked schema too deep fails the call rather than walking on.
    EXPECT_TRUE(JsonSchemaValidator::validate(nestedSchema(limit + 1), nestedInstance(limit + 1)));
    // The instance's own depth costs nothing past the schema's.
    EXPECT_FALSE(JsonSchemaValidator::validate(nestedSchema(1), nestedInstance(JsonRpc::kMaxDepth)));
}

// Marks how lenient checkSchema must stay: a required name need not appear in properties ("b"), a
// nested schema may be empty or lack a type, and enum may mix kinds of value.
TEST(JsonSchemaValidatorTest, CheckSchemaAcceptsTheSubset) {
    const char* GOOD[] = {
        R"({"type":"object"})",
        R"({"type":"object","properties":{},"required":[],"$defs":{},"definitions":{}})",
        kConnect,
        kTunnel,
        R"({"type":"object","properties":{"a":{"type":["string","null"]},"l":{"type":"array","items":{"type":"number"}}},
            "required":["a","b"],"additionalProperties":{"type":"boolean"},"description":"d"})",
        R"({"type":"object","additionalProperties":false,"properties":{"o":{"additionalProperties":true}}})",
        R"({"type":"object","properties":{"e":{"enum":[1,"x",null,{"k":[]}]},"any":{}}})",
    };
    for (const char* text : GOOD) {
        SCOPED_TRACE(text);
        const auto problem = JsonSchemaValidator::checkSchema(Json::parse(text));
        EXPECT_FALSE(problem) << *problem;
    }
}

// Paths here walk the schema, keywords included, as in $.properties.a.type, whereas validate's
// walk the instance. The root is held to more than nested schemas: it must have the type "object"
// itself, and a list containing it is refused. A boolean is taken for additionalProperties but not
// where a property's schema stands. A name with a dot is bracketed, so "a.b" cannot be read as two
// steps.
TEST(JsonSchemaValidatorTest, CheckSchemaRefusesWhatItCannotUse) {
    const struct {
        const char* name;
        const char* schema;
        const char* problem;
    } CASES[] = {
        {"RootArray", "[]", "$: a schema must be an object, got array"},
        {"RootBoolean", "true", "$: a schema must be an object, got boolean"},
        {"RootWithoutType", "{}", R"($.type: the root must have type "object")"},
        {"RootString", R"({"type":"string"})", R"($.type: the root must have type "object")"},
        {"RootTypeList", R"({"type":["object","null"]})", R"($.type: the root must have type "object")"},
        {"PropertiesArray", R"({"type":"object","properties":[]})", "$.properties: must be an object, got array"},
        {"PropertySchemaString", R"({"type":"object","properties":{"a":"string"}})",
         "$.properties.a: a schema must be an object, got string"},
        {"PropertySchemaBoolean", R"({"type":"object","properties":{"a":true}})",
         "$.properties.a: a schema must be an object, got boolean"},
        {"UnknownTypeName", R"({"type":"object","properties":{"a":{"type":"int"}}})",
         "$.properties.a.type: unknown type 'int'"},
        {"TypeNumber", R"({"type":"object","properties":{"a":{"type":5}}})",
         "$.properties.a.type: must be a type name or a non-empty array of them"},
        {"TypeEmptyList", R"({"type":"object","properties":{"a":{"type":[]}}})",
         "$.properties.a.type: must be a type name or a non-empty array of them"},
        {"TypeListWithUnknown", R"({"type":"object","properties":{"a":{"type":["string","text"]}}})",
         "$.properties.a.type: unknown type 'text'"},
        {"TypeListWithNumber", R"({"type":"object","properties":{"a":{"type":["string",1]}}})",
         "$.properties.a.type: must be a type name or a non-empty array of them"},
        {"RequiredString", R"({"type":"object","required":"a"})", "$.required: must be an array, got string"},
        {"RequiredNumbers", R"({"type":"object","required":["a",1]})",
         "$.required: names must be strings, got integer"},
        {"EnumString", R"({"type":"object","properties":{"p":{"enum":"tcp"}}})",
         "$.properties.p.enum: must be a non-empty array"},
        {"EnumEmpty", R"({"type":"object","properties":{"p":{"enum":[]}}})",
         "$.properties.p.enum: must be a non-empty array"},
        {"AdditionalString", R"({"type":"object","additionalProperties":"no"})",
         "$.additionalProperties: must be a boolean or a schema, got string"},
        {"AdditionalNull", R"({"type":"object","additionalProperties":null})",
         "$.additionalProperties: must be a boolean or a schema, got null"},
        {"AdditionalBadSchema", R"({"type":"object","additionalProperties":{"type":"bogus"}})",
         "$.additionalProperties.type: unknown type 'bogus'"},
        {"ItemsString", R"({"type":"object","properties":{"l":{"type":"array","items":"string"}}})",
         "$.properties.l.items: a schema must be an object, got string"},
        {"ItemsTuple", R"({"type":"object","properties":{"l":{"items":[{"type":"string"}]}}})",
         "$.properties.l.items: a schema must be an object, got array"},
        {"DeepInOptions",
         R"({"type":"object","properties":{"options":{"type":"object","properties":{"tcpNoDelay":{"type":"bool"}}}}})",
         "$.properties.options.properties.tcpNoDelay.type: unknown type 'bool'"},
        {"OddPropertyName", R"({"type":"object","properties":{"a.b":{"type":"int"}}})",
         R"($.properties["a.b"].type: unknown type 'int')"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto problem = JsonSchemaValidator::checkSchema(Json::parse(c.schema));
        // Guards the dereference below. Being in the test body, it ends the whole test at the
        // first schema wrongly accepted.
        ASSERT_TRUE(problem);
        EXPECT_EQ(*problem, c.problem);
    }
}

} // namespace
} // namespace mcp::protocol
