#include "mcp/protocol/JsonRpc.hpp"

#include "JsonRpcParseSupport.hpp"

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp::protocol {
namespace {

using parse_test::expectParsedAsTheParserDoes;
using parse_test::expectRefusedWith;

constexpr const char* kTooManyMembers = "an object with more than 10000 members";

// "k0":0,"k1":1,... : count members, keys from first on.
std::string members(std::size_t count, std::size_t first = 0, const std::string& prefix = "k") {
    std::string text;
    for (std::size_t i = first; i < first + count; ++i) {
        if (i != first) text += ',';
        text += '"' + prefix + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text;
}

std::string object(const std::string& inside) { return "{" + inside + "}"; }

// For a text in the compact form with no repeated key, which dump() writes back
// as it stands: the parser's own parse of objects this large is quadratic, too
// slow for a test under the sanitizers.
void expectParsedToItsCompactForm(const std::string& text) {
    std::string refusal;
    const auto parsed = JsonRpc::parse(text, refusal);
    ASSERT_TRUE(parsed) << refusal;
    EXPECT_TRUE(parsed->dump() == text) << "value, member order or number types differ";
}

// Refused with the bound's detail, thrown or handed back, though the parser takes it.
void expectRefusedForMembers(const std::string& text) {
    ASSERT_TRUE(Json::accept(text)) << "the parser itself takes it";
    expectRefusedWith(text, kTooManyMembers);
}

struct NamedText {
    const char* name;
    std::string text;
};

// Each object is counted on its own, every member of the text in it, a repeated
// key too: the bound is on what the text makes the parser look up.
TEST(JsonRpcTest, BoundsTheMembersOfEachObject) {
    const std::string atBound = members(JsonRpc::kMaxMembers);
    const std::string longValue(10000, 'L'); // the long-string way through the parser
    const NamedText accepted[] = {
        {"atTheBound", object(atBound)},
        {"nestedEachAtTheBound", object(members(JsonRpc::kMaxMembers - 1) + ",\"inner\":" + object(atBound))},
        {"siblingsEachAtTheBound", "[" + object(atBound) + "," + object(atBound) + "]"},
        {"afterAFullSiblingClosed", object("\"a\":" + object(atBound) + "," + members(JsonRpc::kMaxMembers - 1))},
        {"inParamsWithALongString",
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"s":")" + longValue +
             "\"," + members(JsonRpc::kMaxMembers - 1) + "}}}"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        expectParsedToItsCompactForm(c.text);
    }

    std::string repeated;
    for (int i = 0; i <= JsonRpc::kMaxMembers; ++i) repeated += i == 0 ? "\"k\":1" : ",\"k\":1";
    const NamedText refused[] = {
        {"onePast", object(members(JsonRpc::kMaxMembers + 1))},
        {"onePastInANestedObject", object("\"a\":1,\"inner\":" + object(members(JsonRpc::kMaxMembers + 1)) + ",\"b\":2")},
        {"onePastInAnArray", "[1,[" + object(members(JsonRpc::kMaxMembers + 1)) + "]]"},
        {"repeatedKeysCount", object(repeated)},
        {"withALongString", object("\"s\":\"" + longValue + "\"," + members(JsonRpc::kMaxMembers))},
        {"inParams", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + object(members(20000)) + "}"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expectRefusedForMembers(c.text);
    }
}

// A bound text that is also malformed later on is refused for the first fault met.
TEST(JsonRpcTest, RefusesForWhicheverFaultComesFirst) {
    std::string refusal;
    EXPECT_FALSE(JsonRpc::parse(object(members(JsonRpc::kMaxMembers + 1)) + " x", refusal));
    EXPECT_EQ(refusal, kTooManyMembers);
    EXPECT_FALSE(JsonRpc::parse("{\"a\":[1,]," + members(JsonRpc::kMaxMembers + 1) + "}", refusal));
    EXPECT_NE(refusal, kTooManyMembers);
    EXPECT_NE(refusal.find("syntax error"), std::string::npos) << refusal;
    EXPECT_FALSE(JsonRpc::parse(object("\"deep\":" + std::string(JsonRpc::kMaxDepth, '[') + "]," +
                                       members(JsonRpc::kMaxMembers + 1)),
                                refusal));
    EXPECT_EQ(refusal, "nesting deeper than 128 levels");
}

// Large objects find their keys another way than small ones: a repeated key
// must still leave the last value in the first one's place.
TEST(JsonRpcTest, RepeatedKeysOfLargeObjectsParseAsTheParserDoes) {
    const std::string many = members(2000);
    const NamedText cases[] = {
        {"repeatsOfFirstMiddleAndLast", object(many + ",\"k0\":\"first\",\"k1000\":\"middle\",\"k1999\":\"last\"")},
        {"repeatedAfterEveryKey", object(many + "," + members(2000))},
        {"repeatJustPastTheSmallScan", object(members(40) + ",\"k31\":\"a\",\"k32\":\"b\",\"k0\":\"c\"")},
        {"repeatAtTheSmallScansEnd", object(members(31) + ",\"k30\":\"a\",\"k31\":\"b\",\"k30\":\"c\"")},
        {"containerReplacedByARepeat", object(many + ",\"k5\":{\"a\":[1,2]},\"k7\":[{}],\"k5\":[3]")},
        {"prefixesAndTheEmptyKey", object(many + ",\"\":1,\"k\":2,\"k1\":3,\"k10\":4,\"\":5,\"k\":6")},
        {"escapedSpellingsOfOneKey", object(many + ",\"A\\u00e9\":1,\"A\xC3\xA9\":2,\"\\u0041\\u00E9\":3")},
        {"nestedLargeObjectsApart",
         object(members(100) + ",\"in\":" + object(members(100)) + ",\"k3\":\"outer\"," + members(100, 50))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectParsedAsTheParserDoes(c.text);
    }
    const Json parsed = JsonRpc::parse(object(many + ",\"k1000\":\"again\""));
    EXPECT_EQ(parsed.size(), 2000u);
    EXPECT_EQ(std::next(parsed.begin(), 1000).key(), "k1000");
    EXPECT_EQ(std::next(parsed.begin(), 1000).value(), "again");
}

// What the bound must leave alone: large tool arguments of other shapes.
TEST(JsonRpcTest, LargeArgumentsOfOtherShapesStillParse) {
    std::string numbers = "[";
    for (int i = 0; i < 100000; ++i) numbers += (i == 0 ? "" : ",") + std::to_string(i * 7 - 3);
    numbers += "]";
    std::string smallObjects = "[";
    for (int i = 0; i < 20000; ++i) smallObjects += std::string(i == 0 ? "" : ",") + object(members(3, i));
    smallObjects += "]";
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":)";
    const NamedText cases[] = {
        {"tenMiBString", call + "{\"data\":\"" + std::string(10 << 20, 'Q') + "\"}}}"},
        {"hundredThousandNumbers", call + "{\"values\":" + numbers + "}}}"},
        {"manySmallObjects", call + "{\"rows\":" + smallObjects + "}}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectParsedToItsCompactForm(c.text);
    }
}

} // namespace
} // namespace mcp::protocol
