/*
 * Checks McpToolset's static helpers along the path of a tool call: reading typed arguments,
 * building success and error results, masking sensitive values and logging the request to stderr.
 * The argument tests feed JSON text through argsWith and expect either a value or an exception
 * with an exact message. Result tests compare the text with the structured content beside it. The
 * log tests switch flags that McpToolset itself holds, so their fixture saves and restores them
 * around each test.
 */
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using common::util::IllegalArgumentException;
using common::util::NumberFormatException;

// {key: parsed valueText}, or {} when valueText is null.
Json argsWith(const char* key, const char* valueText) {
    Json args = Json::object();
    // Parsing the row's text gives the value the type a real JSON call would: 2147483648 becomes
    // an integer, 2147483648.0 a double, and the readers treat the two differently. The text null
    // gives a key that is present with a null value, unlike a null pointer.
    if (valueText != nullptr) args[key] = Json::parse(valueText);
    return args;
}

std::string textOf(const McpToolset::CallToolResult& result) {
    // A wrong size is recorded and the function goes on; with no content at all, at(0) throws and
    // ends the test instead of reading past the end.
    EXPECT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content.at(0).at("type"), "text");
    return result.content.at(0).at("text").get<std::string>();
}

// Absent and null count as the same: an error when required, nullopt otherwise. Blank text is
// refused only for a required argument; U+3000 counts as blank there, U+00A0 as content. Accepted
// text comes back untrimmed, and values that are not text come back as compact JSON, so [1, "a"]
// reads as [1,"a"].
TEST(McpToolsetArgsTest, StringArgReadsTextFormsAndChecksRequiredOnes) {
    const struct {
        const char* name;
        const char* value; // JSON text; null: no entry
        bool required;
        // nullopt means no argument, which differs from the empty text an optional argument may
        // hold. Rows with an error do not use this field.
        std::optional<std::string> expected;
        const char* error; // IllegalArgumentException message, null when none
    } cases[] = {
        {"text", R"("hello")", true, "hello", nullptr},
        {"untrimmed", R"(" a ")", true, " a ", nullptr},
        {"blankOptionalUnchanged", R"("  ")", false, "  ", nullptr},
        {"emptyOptionalUnchanged", R"("")", false, "", nullptr},
        {"blankRequired", R"("  ")", true, std::nullopt, "Blank argument: host"},
        {"emptyRequired", R"("")", true, std::nullopt, "Blank argument: host"},
        {"tabsAndNewlinesRequired", R"("\t\n\r")", true, std::nullopt, "Blank argument: host"},
        {"ideographicSpaceRequired", "\"\u3000\"", true, std::nullopt, "Blank argument: host"},
        {"noBreakSpaceIsContent", "\"\u00A0\"", true, "\u00A0", nullptr},
        {"missingRequired", nullptr, true, std::nullopt, "Missing required argument: host"},
        {"nullRequired", "null", true, std::nullopt, "Missing required argument: host"},
        {"missingOptional", nullptr, false, std::nullopt, nullptr},
        {"nullOptional", "null", false, std::nullopt, nullptr},
        {"wholeNumber", "22", true, "22", nullptr},
        {"negativeNumber", "-7", true, "-7", nullptr},
        {"largeUnsigned", "18446744073709551615", true, "18446744073709551615", nullptr},
        {"boolean", "true", true, "true", nullptr},
        {"fraction", "2.5", true, "2.5", nullptr},
        {"list", R"([1, "a"])", true, R"([1,"a"])", nullptr},
        {"map", R"({"a": 1})", true, R"({"a":1})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json args = argsWith("host", c.value);
        if (c.error != nullptr) {
            // EXPECT_THROW would not show the message, which is compared here. An exception of an
            // unrelated type leaves the try block and fails the test as well.
            try {
                McpToolset::stringArg(args, "host", c.required);
                ADD_FAILURE() << "no failure";
            } catch (const IllegalArgumentException& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        } else {
            EXPECT_EQ(McpToolset::stringArg(args, "host", c.required), c.expected);
        }
    }
}

// One row type serves both intArg and longArg, so expected is 64 bits wide. Rows with an error
// hold a 0 there that is not compared.
struct IntegerCase {
    const char* name;
    const char* value; // JSON text; null: no entry
    int64_t expected;  // when error is null
    const char* error; // NumberFormatException message
};

// Calls read with {"n": value} for each row. The caller binds the default inside read, so rows
// that expect the default must repeat its number: 99 in the intArg table, -5 in the longArg table.
template <class Read>
void checkIntegerCases(const std::vector<IntegerCase>& cases, Read read) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json args = argsWith("n", c.value);
        if (c.error != nullptr) {
            try {
                read(args);
                ADD_FAILURE() << "no failure";
            } catch (const NumberFormatException& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        } else {
            EXPECT_EQ(read(args), c.expected);
        }
    }
}

TEST(McpToolsetArgsTest, IntArgTruncatesParsesAndRefusesOutOfRange) {
    // The message quotes the value as it is written back, not as it was sent: 1e300 becomes a
    // double and appears as 1e+300. 4294967318 is 2^32 + 22, so a plain cast to 32 bits would
    // return 22 and hide the overflow.
    const std::vector<IntegerCase> cases = {
        {"absent", nullptr, 99, nullptr},
        {"null", "null", 99, nullptr},
        {"whole", "42", 42, nullptr},
        {"fractionDown", "3.9", 3, nullptr},
        {"smallNegativeFraction", "-0.5", 0, nullptr},
        {"negativeFraction", "-3.9", -3, nullptr},
        {"emptyText", R"("")", 99, nullptr},
        {"blankText", R"("   ")", 99, nullptr},
        {"text", R"("12")", 12, nullptr},
        {"plusSign", R"("+12")", 12, nullptr},
        {"minusSign", R"("-12")", -12, nullptr},
        {"leadingZeros", R"("007")", 7, nullptr},
        {"leadingSpace", R"(" 12")", 0, R"(For input string: " 12")"},
        {"trailingSpace", R"("12 ")", 0, R"(For input string: "12 ")"},
        {"trailingLetters", R"("12ab")", 0, R"(For input string: "12ab")"},
        {"signOnly", R"("+")", 0, R"(For input string: "+")"},
        {"twoSigns", R"("+-1")", 0, R"(For input string: "+-1")"},
        {"hex", R"("0x10")", 0, R"(For input string: "0x10")"},
        {"fractionText", R"("3.9")", 0, R"(For input string: "3.9")"},
        {"arabicIndicDigits", "\"\u0661\u0662\"", 0, "For input string: \"\u0661\u0662\""},
        {"max", "2147483647", 2147483647, nullptr},
        {"min", "-2147483648", -2147483648LL, nullptr},
        {"aboveMax", "2147483648", 0, R"(For input string: "2147483648")"},
        {"belowMin", "-2147483649", 0, R"(For input string: "-2147483649")"},
        {"twoTo32Plus22NotWrapped", "4294967318", 0, R"(For input string: "4294967318")"},
        {"maxText", R"("2147483647")", 2147483647, nullptr},
        {"minText", R"("-2147483648")", -2147483648LL, nullptr},
        {"aboveMaxText", R"("2147483648")", 0, R"(For input string: "2147483648")"},
        {"belowMinText", R"("-2147483649")", 0, R"(For input string: "-2147483649")"},
        {"fractionBelowMaxPlusOne", "2147483647.9", 2147483647, nullptr},
        {"fractionAboveMinMinusOne", "-2147483648.7", -2147483648LL, nullptr},
        {"fractionAtMaxPlusOne", "2147483648.0", 0, R"(For input string: "2147483648.0")"},
        {"fractionAtMinMinusOne", "-2147483649.0", 0, R"(For input string: "-2147483649.0")"},
        {"hugeFraction", "1e300", 0, R"(For input string: "1e+300")"},
        {"boolean", "true", 0, R"(For input string: "true")"},
        {"list", "[1]", 0, R"(For input string: "[1]")"},
    };
    checkIntegerCases(cases, [](const Json& args) { return McpToolset::intArg(args, "n", 99); });
}

// The edge cases come from doubles near 2^63. 9223372036854775807.0 has no exact double and parses
// as 2^63, one more than an int64 holds, so it is refused. The int64 maximum rounds to the same
// double, so a check that allowed equality with it would let the value in. -2^63 is exact and
// accepted.
TEST(McpToolsetArgsTest, LongArgHoldsTo64BitRange) {
    // Whole numbers without a sign are parsed as uint64, so 9223372036854775808 arrives intact; it
    // has to be refused, because a cast to int64 would make it negative.
    const std::vector<IntegerCase> cases = {
        {"absent", nullptr, -5, nullptr},
        {"blankText", R"("  ")", -5, nullptr},
        {"beyond32Bits", "4294967318", 4294967318LL, nullptr},
        {"fractionBeyond32Bits", "1.5e10", 15000000000LL, nullptr},
        {"max", "9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
        {"min", "-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
        {"aboveMax", "9223372036854775808", 0, R"(For input string: "9223372036854775808")"},
        {"uint64Max", "18446744073709551615", 0, R"(For input string: "18446744073709551615")"},
        {"maxText", R"("+9223372036854775807")", std::numeric_limits<int64_t>::max(), nullptr},
        {"minText", R"("-9223372036854775808")", std::numeric_limits<int64_t>::min(), nullptr},
        {"aboveMaxText", R"("9223372036854775808")", 0, R"(For input string: "9223372036854775808")"},
        {"belowMinText", R"("-9223372036854775809")", 0, R"(For input string: "-9223372036854775809")"},
        {"manyDigitsText", R"("99999999999999999999")", 0, R"(For input string: "99999999999999999999")"},
        {"fractionAtTwoTo63", "9223372036854775807.0", 0, R"(For input string: "9.223372036854776e+18")"},
        {"fractionAtMinusTwoTo63", "-9223372036854775808.0", std::numeric_limits<int64_t>::min(), nullptr},
        {"negativeFraction", "-0.5", 0, nullptr},
        {"leadingSpace", R"(" 5")", 0, R"(For input string: " 5")"},
    };
    checkIntegerCases(cases, [](const Json& args) { return McpToolset::longArg(args, "n", -5); });
}

// Only an absent or null value gives the default. JSON true and the text true in any letter case
// give true, and the other values tried give false without an error, so "yes" or 1 turns off a
// flag whose default is on. Empty text is false too, whereas intArg answers it with the default.
TEST(McpToolsetArgsTest, BoolArgTakesBooleansAndTheTextTrueOnly) {
    const struct {
        const char* name;
        const char* value; // JSON text; null: no entry
        // In rows such as yes the default is true and the expected value false, so a reader that
        // wrongly fell back to the default would be caught.
        bool defaultValue;
        bool expected;
    } cases[] = {
        {"absent", nullptr, true, true},
        {"null", "null", true, true},
        {"true", "true", false, true},
        {"false", "false", true, false},
        {"textTrueMixedCase", R"("True")", false, true},
        {"textTrueUpperCase", R"("TRUE")", false, true},
        {"textFalse", R"("false")", true, false},
        {"yes", R"("yes")", true, false},
        {"textOne", R"("1")", true, false},
        {"on", R"("on")", true, false},
        {"numberOne", "1", true, false},
        {"paddedTrue", R"(" true")", false, false},
        {"emptyTextIsNotTheDefault", R"("")", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(McpToolset::boolArg(argsWith("flag", c.value), "flag", c.defaultValue), c.expected);
    }
}

// Absent and null both give an empty object, so a caller can look up keys without a null check
// first.
TEST(McpToolsetArgsTest, MapArgReturnsObjectsAndRefusesOtherValues) {
    EXPECT_EQ(McpToolset::mapArg(argsWith("options", nullptr), "options"), Json::object());
    EXPECT_EQ(McpToolset::mapArg(argsWith("options", "null"), "options"), Json::object());
    const Json options = McpToolset::mapArg(argsWith("options", R"({"z":1,"a":{"b":2}})"), "options");
    // Comparing the dumped text also checks that z stays ahead of a and that the nested map is
    // kept.
    EXPECT_EQ(options.dump(), R"({"z":1,"a":{"b":2}})");

    // Text is not taken apart into options, even in the form name=value. The message names the
    // argument and leaves out the value that was sent.
    for (const char* value : {R"("tcpNoDelay=true")", "[1]", "7", "true"}) {
        SCOPED_TRACE(value);
        try {
            McpToolset::mapArg(argsWith("options", value), "options");
            ADD_FAILURE() << "no failure";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), "Argument must be an object: options");
        }
    }
}

// The same map goes out twice, pretty-printed as text and unchanged as structuredContent, so the
// two must agree in content and order.
TEST(McpToolsetArgsTest, SuccessResultCarriesTextAndStructuredContent) {
    const auto empty = McpToolset::ok(Json::object());
    EXPECT_EQ(textOf(empty), "{ }");
    EXPECT_EQ(empty.structuredContent, Json::object());
    EXPECT_FALSE(empty.isError);

    Json map = Json::object();
    map["id"] = "ssh-1";
    map["ports"] = Json::array({22, 2222});
    const auto result = McpToolset::ok(map);
    EXPECT_EQ(textOf(result), "{\n  \"id\" : \"ssh-1\",\n  \"ports\" : [ 22, 2222 ]\n}");
    EXPECT_EQ(result.structuredContent.dump(), R"({"id":"ssh-1","ports":[22,2222]})");
    EXPECT_FALSE(result.isError);

    // A map handed over is moved in: the same result, text and order.
    Json handed = map;
    // After this call handed is moved from and is not read again; the comparisons use the two
    // results.
    const auto moved = McpToolset::ok(std::move(handed));
    EXPECT_EQ(textOf(moved), textOf(result));
    EXPECT_EQ(moved.structuredContent.dump(), result.structuredContent.dump());
    EXPECT_FALSE(moved.isError);
}

// An error result has null structuredContent, so its text is all a client gets. An exception with
// an empty message is reported as "null", which keeps the text from ending after the colon.
// closeResult belongs here only when it is passed false.
TEST(McpToolsetArgsTest, ErrorResultsCarryOnlyTheirText) {
    const struct {
        const char* name;
        McpToolset::CallToolResult result;
        const char* text;
    } cases[] = {
        {"error", McpToolset::error("boom"), "boom"},
        {"closeFailed", McpToolset::closeResult("socketlistener", false),
         "socketlistener handle not found or close failed"},
        {"failure", McpToolset::failure("sftp_cd", std::runtime_error("No such file")), "sftp_cd failed: No such file"},
        {"failureWithoutMessage", McpToolset::failure("sftp_cd", std::runtime_error("")), "sftp_cd failed: null"},
        {"unknownHandle", McpToolset::unknownHandle("sftpHandle", "sftp-42"), "Unknown sftpHandle: sftp-42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textOf(c.result), c.text);
        EXPECT_TRUE(c.result.isError);
        EXPECT_TRUE(c.result.structuredContent.is_null());
    }
}

TEST(McpToolsetArgsTest, ClosedResultNamesTheKind) {
    const auto result = McpToolset::closeResult("ssh", true);
    EXPECT_FALSE(result.isError);
    EXPECT_EQ(result.structuredContent, Json::parse(R"({"closed":true,"type":"ssh"})"));
    // Parsing the text back checks its content without pinning its layout a second time.
    EXPECT_EQ(Json::parse(textOf(result)), result.structuredContent);
}

// JsonPrettyPrinter::write throws on binary values, yet asJson still has to return some text, so
// it answers with the compact form, where nlohmann shows binary data as bytes and subtype. The
// second value can be written and therefore keeps the pretty layout.
TEST(McpToolsetArgsTest, AsJsonFallsBackToPlainTextForUnwritableValues) {
    Json holder = Json::object();
    holder["bytes"] = Json::binary({1, 2});
    EXPECT_EQ(McpToolset::asJson(holder), R"({"bytes":{"bytes":[1,2],"subtype":null}})");
    EXPECT_EQ(McpToolset::asJson(Json::parse(R"({"a":[1]})")), "{\n  \"a\" : [ 1 ]\n}");
}

// The sensitive word may stand anywhere in the key and in any case: apiToken ends with one, and
// the redaction test below has tokenInfo, which begins with one.
TEST(McpToolsetArgsTest, SensitiveKeysAreFoundIgnoringCase) {
    for (const char* key : {"password", "Password", "privateKeyPath", "privateKeyPassphrase",
                            "keyboardInteractivePassword", "apiToken", "TOKEN", "clientSecret", "deviceCode",
                            "DEVICECODE", "passphrase"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(McpToolset::isSensitiveKey(key));
    }
    // Part of a sensitive word is not enough, so pass, privateKe and device stay readable.
    // userCode also stays readable although deviceCode is hidden, and the empty key is accepted as
    // input.
    for (const char* key : {"data", "userCode", "host", "username", "pass", "key", "privateKe", "device", ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(McpToolset::isSensitiveKey(key));
    }
}

// The key alone decides, whatever the value's type: the number under passwordCount and the whole
// object under tokenInfo each become the one text "<redacted>". Under other keys, maps and lists
// are searched further, also a list within a list. Items such as "plain" and 5 have no key of
// their own and stay.
TEST(McpToolsetArgsTest, RedactedReplacesSensitiveValuesAtEveryDepth) {
    const Json args = Json::parse(R"({
        "host": "example.org", "port": 22, "username": "u", "password": "hunter2",
        "privateKeyPath": "/home/u/.ssh/id", "passwordCount": 3, "tokenInfo": {"a": 1},
        "options": {"token": "t0k", "keepAlive": true, "inner": {"secret": false}},
        "list": [{"password": "p", "a": 1}, "plain", [{"secret": "s"}], 5],
        "deviceCode": "dc", "userCode": "uc", "data": "payload"})");
    const Json expected = Json::parse(R"({
        "host": "example.org", "port": 22, "username": "u", "password": "<redacted>",
        "privateKeyPath": "<redacted>", "passwordCount": "<redacted>", "tokenInfo": "<redacted>",
        "options": {"token": "<redacted>", "keepAlive": true, "inner": {"secret": "<redacted>"}},
        "list": [{"password": "<redacted>", "a": 1}, "plain", [{"secret": "<redacted>"}], 5],
        "deviceCode": "<redacted>", "userCode": "uc", "data": "payload"})");
    EXPECT_EQ(McpToolset::redacted(args).dump(), expected.dump()); // order kept too
    EXPECT_EQ(McpToolset::redacted(Json::object()), Json::object());
    // Null, the form in which a call without arguments arrives, becomes an empty object; this
    // agrees with the { } that CallWithoutArgumentsIsOneLine expects in the log.
    EXPECT_EQ(McpToolset::redacted(Json()), Json::object());
}

// Each test starts from the flags it sets and leaves them as it found them.
class McpToolsetRequestLogTest : public ::testing::Test {
protected:
    // setFlags writes both flags at once, so both must be read before a test body changes either.
    void SetUp() override {
        savedLog_ = McpToolset::requestLogEnabled();
        savedStdio_ = McpToolset::stdioTransport();
    }
    // GoogleTest runs this after a failed test body too, so a failure does not pass its flags on
    // to later tests.
    void TearDown() override { McpToolset::setFlags(savedLog_, savedStdio_); }

private:
    bool savedLog_ = false;
    bool savedStdio_ = false;
};

// Secrets stand at the top level, in a map and in a list item, each in reach of plain members, so
// an entry shows both what is masked and what stays readable.
const char* const CONNECT_ARGS = R"({"host":"example.org","username":"u","password":"hunter2",
    "privateKeyPath":"/k","options":{"token":"t0k","keepAlive":true},"list":[{"password":"p2"}],
    "deviceCode":"dc","userCode":"uc","data":"payload"})";

// The logged form of CONNECT_ARGS: masked, pretty-printed, in the same order and closed by a
// newline. The tests put the transport's prefix in front, so a change to CONNECT_ARGS needs the
// same change here.
const char* const CONNECT_ENTRY_ARGS = "{\n"
                                       "  \"host\" : \"example.org\",\n"
                                       "  \"username\" : \"u\",\n"
                                       "  \"password\" : \"<redacted>\",\n"
                                       "  \"privateKeyPath\" : \"<redacted>\",\n"
                                       "  \"options\" : {\n"
                                       "    \"token\" : \"<redacted>\",\n"
                                       "    \"keepAlive\" : true\n"
                                       "  },\n"
                                       "  \"list\" : [ {\n"
                                       "    \"password\" : \"<redacted>\"\n"
                                       "  } ],\n"
                                       "  \"deviceCode\" : \"<redacted>\",\n"
                                       "  \"userCode\" : \"uc\",\n"
                                       "  \"data\" : \"payload\"\n"
                                       "}\n";

TEST_F(McpToolsetRequestLogTest, LogsRedactedEntryAndReturnsArgumentsUnchanged) {
    const struct {
        const char* name;
        bool stdio;
        const char* prefix;
    } cases[] = {
        {"stdio", true, "[zentrope-mcp][STDIO] tool request=ssh_connect arguments="},
        {"http", false, "[zentrope-mcp][HTTP] tool request=ssh_connect arguments="},
    };
    const Json args = Json::parse(CONNECT_ARGS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first flag turns logging on, the second selects the STDIO or HTTP prefix.
        McpToolset::setFlags(true, c.stdio);
        // GoogleTest allows one stderr capture at a time, so GetCapturedStderr has to end this one
        // before the next row starts another.
        testing::internal::CaptureStderr();
        const Json returned = McpToolset::toolArgs("ssh_connect", args);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged, std::string(c.prefix) + CONNECT_ENTRY_ARGS);
        // The tool needs the real password to connect, so masking may touch only what is logged,
        // not what is returned.
        EXPECT_EQ(returned.dump(), args.dump());
        // None of these strings occurs elsewhere in the expected entry, so finding one means that
        // its value was logged.
        for (const char* secret : {"hunter2", "/k", "t0k", "p2", "dc"}) {
            EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        }
    }
}

// Null and an empty object are treated alike: both are logged as { } and returned as an empty
// object, so a tool can look up keys in either case.
TEST_F(McpToolsetRequestLogTest, CallWithoutArgumentsIsOneLine) {
    McpToolset::setFlags(true, true);
    for (const Json& arguments : {Json(), Json::object()}) {
        SCOPED_TRACE(arguments.dump());
        testing::internal::CaptureStderr();
        const Json returned = McpToolset::toolArgs("ssh_status", arguments);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[zentrope-mcp][STDIO] tool request=ssh_status arguments={ }\n");
        EXPECT_EQ(returned, Json::object());
    }
}

TEST_F(McpToolsetRequestLogTest, WritesNothingWhenSwitchedOff) {
    McpToolset::setFlags(false, true);
    const Json args = Json::parse(CONNECT_ARGS);
    testing::internal::CaptureStderr();
    const Json returned = McpToolset::toolArgs("ssh_connect", args);
    // Called directly as well as through toolArgs, so the switch is checked on both ways into the
    // log.
    McpToolset::debugToolRequest("ssh_connect", args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(returned.dump(), args.dump());
    // Turning null into an empty object must not depend on logging being on.
    EXPECT_EQ(McpToolset::toolArgs("ssh_status", Json()), Json::object());
}

TEST_F(McpToolsetRequestLogTest, ConcurrentEntriesStayWhole) {
    McpToolset::setFlags(true, false);
    const Json args = Json::parse(CONNECT_ARGS);
    const std::string entry =
        std::string("[zentrope-mcp][HTTP] tool request=ssh_connect arguments=") + CONNECT_ENTRY_ARGS;
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 50;
    testing::internal::CaptureStderr();
    {
        // The jthreads join when this vector goes out of scope at the end of the block. That must
        // come before the capture is read, or some of the 8 * 50 = 400 entries could still be
        // missing.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // The threads share args by reference; it is const and outlives them, because they are
            // joined inside the block.
            threads.emplace_back([&args] {
                for (int i = 0; i < PER_THREAD; ++i) McpToolset::debugToolRequest("ssh_connect", args);
            });
        }
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    std::string expected;
    for (int i = 0; i < THREADS * PER_THREAD; ++i) expected += entry;
    EXPECT_EQ(logged, expected); // all entries are alike, so whole ones concatenate to this
}

} // namespace
} // namespace mcp
