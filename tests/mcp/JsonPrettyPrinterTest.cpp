/*
 * Pins the exact text that JsonPrettyPrinter::write returns: whole strings are compared, so one
 * changed space fails a test. Values are built by hand or parsed into ordered_json, which keeps
 * insertion order, so the expected member order is the order of building. The tests go from layout
 * through string escapes and UTF-8 repair to numbers, and end with the values that write refuses
 * by throwing. Most are tables run in one loop under SCOPED_TRACE, so a mismatch names its row and
 * the later rows still run.
 */
#include "mcp/JsonPrettyPrinter.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace mcp {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonPrettyPrinterTest, WritesTheReferenceExampleByteForByte) {
    Json value = Json::object();
    // Each inner list is a pair that starts with a string, so nlohmann takes the braces as an
    // object; Json::array then makes an array of that one object.
    value["ssh"] = Json::array({Json{{"id", "x"}, {"port", 22}}});
    value["shell"] = Json::array();
    EXPECT_EQ(JsonPrettyPrinter::write(value), "{\n"
                                               "  \"ssh\" : [ {\n"
                                               "    \"id\" : \"x\",\n"
                                               "    \"port\" : 22\n"
                                               "  } ],\n"
                                               "  \"shell\" : [ ]\n"
                                               "}");
}

// Only an object adds two spaces of indent; an array opens and closes on the line it is on. In the
// first row "c" stands after six spaces because three objects surround it, while the two arrays in
// between add nothing.
TEST(JsonPrettyPrinterTest, IndentsByObjectNestingOnly) {
    const struct {
        const char* name;
        const char* input; // parsed, so member order is the text's
        const char* expected;
    } cases[] = {
        {"objectsInArraysInObjects", R"({"a":[{"b":[{"c":1}],"d":{}}]})",
         "{\n"
         "  \"a\" : [ {\n"
         "    \"b\" : [ {\n"
         "      \"c\" : 1\n"
         "    } ],\n"
         "    \"d\" : { }\n"
         "  } ]\n"
         "}"},
        {"objectsInObjects", R"({"outer":{"inner":{"x":[1,"two",null]}},"last":false})",
         "{\n"
         "  \"outer\" : {\n"
         "    \"inner\" : {\n"
         "      \"x\" : [ 1, \"two\", null ]\n"
         "    }\n"
         "  },\n"
         "  \"last\" : false\n"
         "}"},
        {"twoObjectsInOneArray", R"({"l":[{"a":1},{},{"b":2}]})",
         "{\n"
         "  \"l\" : [ {\n"
         "    \"a\" : 1\n"
         "  }, { }, {\n"
         "    \"b\" : 2\n"
         "  } ]\n"
         "}"},
        {"topLevelArrayOfObjects", R"([{"a":1},[],[[2],{"b":{}}]])",
         "[ {\n"
         "  \"a\" : 1\n"
         "}, [ ], [ [ 2 ], {\n"
         "  \"b\" : { }\n"
         "} ] ]"},
        {"emptyObjectTop", "{}", "{ }"},
        {"emptyArrayTop", "[]", "[ ]"},
        {"emptiesNested", R"({"o":{},"a":[],"aa":[[],{}]})",
         "{\n"
         "  \"o\" : { },\n"
         "  \"a\" : [ ],\n"
         "  \"aa\" : [ [ ], { } ]\n"
         "}"},
        {"memberOrderKept", R"({"z":1,"a":2,"m":3})", "{\n  \"z\" : 1,\n  \"a\" : 2,\n  \"m\" : 3\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = JsonPrettyPrinter::write(Json::parse(c.input));
        EXPECT_EQ(text, c.expected);
        // ordered_json compares members in sequence, so a changed member order fails here too.
        EXPECT_EQ(Json::parse(text), Json::parse(c.input)); // the text reads back as the same value
    }
}

TEST(JsonPrettyPrinterTest, EscapesQuoteBackslashAndControlCharacters) {
    const struct {
        const char* name;
        // A std::string, since the otherControls row starts with a zero byte that would end a C
        // string; that row gives its length of 4 for the same reason.
        std::string input;
        const char* expected;
    } cases[] = {
        {"quote", "say \"hi\"", R"("say \"hi\"")"},
        {"backslash", "C:\\dir", R"("C:\\dir")"},
        {"shortForms", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"unitSeparatorUpperHex", "a\x1F" "b", R"("a\u001Fb")"},
        {"otherControls", std::string("\x00\x01\x0B\x1B", 4), R"("\u0000\u0001\u000B\u001B")"},
        {"slashAndDeleteAsThey", "a/b\x7F", "\"a/b\x7F\""},
        // é漢😀
        {"nonAsciiKept", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonPrettyPrinter::write(Json(c.input)), c.expected);
    }
}

// Long plain runs (a Base64 text) with escapes and other bytes at their edges.
TEST(JsonPrettyPrinterTest, WritesLongPlainRunsWithTheirNeighbours) {
    const std::string run(200000, 'Q');
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"runOnly", run, run},
        {"escapesBetweenRuns", run + "\"\n" + run + "\\", run + "\\\"\\n" + run + "\\\\"},
        {"controlFirst", "\x01" + run, "\\u0001" + run},
        {"nonAsciiBetweenRuns", run + "\xC3\xA9" + run, run + "\xC3\xA9" + run},
        {"invalidBetweenRuns", run + "\xFF" + run, run + "\xEF\xBF\xBD" + run},
        {"deleteInARun", "ab\x7F" "cd", "ab\x7F" "cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonPrettyPrinter::write(Json(c.input)), "\"" + c.expected + "\"");
    }
    // Runs are scanned eight bytes at a time: the byte that ends one, at every
    // place of a word, is written as it is when it stands alone.
    const std::vector<std::string> specials = {"\"", "\\", "\x1F", std::string(1, '\0'), "\x7F", "\n", "\xC3\xA9", "\xFF"};
    for (const std::string& special : specials) {
        const std::string alone = JsonPrettyPrinter::write(Json(special));
        const std::string inner = alone.substr(1, alone.size() - 2);
        // Offsets 0 to 16 put the special at each of the eight places of a word at least twice.
        for (std::size_t at = 0; at < 17; ++at) {
            // Going through unsigned char prints 0xFF as 255, not as -1 where char is signed.
            SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(special[0]))
                                            << " after " << at);
            EXPECT_EQ(JsonPrettyPrinter::write(Json(std::string(at, 'x') + special + std::string(20, 'y'))),
                      "\"" + std::string(at, 'x') + inner + std::string(20, 'y') + "\"");
        }
    }
}

// A sequence that is valid as far as it goes but cut short gives one U+FFFD, and the byte that
// broke it is read afresh: E6 BC x gives U+FFFD and x. Where the second byte is already ruled out,
// the lead is replaced alone and each leftover byte counts again, so the surrogate ED A0 80 gives
// three.
TEST(JsonPrettyPrinterTest, ReplacesInvalidUtf8WithReplacementCharacter) {
    const std::string FFFD = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"strayByte", "a\xFF" "b", "a" + FFFD + "b"},
        {"loneContinuation", "\x80", FFFD},
        {"cutAtEnd", "x\xE6\xBC", "x" + FFFD},
        {"cutBeforeAscii", "\xE6\xBCx", FFFD + "x"},
        {"overlong", "\xC0\xAF", FFFD + FFFD},
        {"overlongThreeBytes", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"aboveUnicode", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"fourByteCut", "\xF0\x9F\x98" "!", FFFD + "!"},
        {"validAroundInvalid", "\xC3\xA9\xFE\xC3\xA9", "\xC3\xA9" + FFFD + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonPrettyPrinter::write(Json(c.input)), "\"" + c.expected + "\"");
    }
    Json withBadKey = Json::object();
    // nlohmann does not check UTF-8 on assignment, so the bad byte stays in the key until write
    // replaces it as it does in values.
    withBadKey["k\xFF"] = "v";
    EXPECT_EQ(JsonPrettyPrinter::write(withBadKey), "{\n  \"k" + FFFD + "\" : \"v\"\n}");
}

// Whole numbers must not pass through a double, which would turn uint64Max into
// 18446744073709551616. A double with a whole value keeps its ".0", so it reads back as a double.
TEST(JsonPrettyPrinterTest, WritesNumbersAndLiterals) {
    const struct {
        const char* name;
        Json input;
        const char* expected;
    } cases[] = {
        {"negative", -42, "-42"},
        {"int64Min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"uint64Max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"zero", 0, "0"},
        {"fraction", 0.1, "0.1"},
        {"negativeFraction", -2.25, "-2.25"},
        {"wholeDouble", 3.0, "3.0"},
        {"large", 1e300, "1e+300"},
        {"null", nullptr, "null"},
        {"true", true, "true"},
        {"false", false, "false"},
        {"text", "x", "\"x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonPrettyPrinter::write(c.input), c.expected);
    }
    // The parser stores these as a signed, an unsigned and a floating-point number, so one array
    // covers all three kinds.
    EXPECT_EQ(JsonPrettyPrinter::write(Json::parse("[-1, 18446744073709551615, 2.5]")),
              "[ -1, 18446744073709551615, 2.5 ]");
}

// Binary and discarded are nlohmann value types without a JSON form. The binary one sits inside an
// object, so the refusal has to come from nested values as well as from the top.
TEST(JsonPrettyPrinterTest, RefusesValuesThatAreNotJsonData) {
    Json holder = Json::object();
    holder["bytes"] = Json::binary({1, 2, 3});
    EXPECT_THROW(JsonPrettyPrinter::write(holder), common::util::IllegalArgumentException);
    EXPECT_THROW(JsonPrettyPrinter::write(Json(Json::value_t::discarded)), common::util::IllegalArgumentException);
}

} // namespace
} // namespace mcp
