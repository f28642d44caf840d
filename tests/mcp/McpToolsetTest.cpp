/*
 * Exercises the MCP toolset at two levels: static helpers called directly with tables of input and
 * expected text, and a registered server driven through JSON-RPC messages. In the server tests a
 * fixture builds a registry, server and session for each test and performs the initialize request
 * before the body runs. The registry is shared between the fixture and the registered tools, so a
 * test can plant a handle and watch a tool or resource act on it, or run a tool and look at what
 * it left behind.
 */
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"
#include "mcp/protocol/McpSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <regex>

namespace mcp {
namespace {

using Json = McpToolset::Json;

// Comparison is on dumped text, so member order counts as well as content: "b" stays ahead of "a"
// although it sorts after it. Absent or null "properties" and "required" become {} and [], while
// an absent "type" stays absent. A textual "additionalProperties" becomes a boolean, "TRUE" giving
// true and "yes" giving false. The empty "definitions" is dropped, the filled "$defs" kept.
TEST(McpToolsetTest, JsonSchemaKeepsOrderAndFillsMissingMembers) {
    const struct {
        const char* name;
        const char* text;
        const char* expected;
    } cases[] = {
        {"full", R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer","default":5}},"required":["b"]})",
         R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer","default":5}},"required":["b"]})"},
        {"noRequired", R"({"type":"object","properties":{"serverUrl":{"type":"string"}}})",
         R"({"type":"object","properties":{"serverUrl":{"type":"string"}},"required":[]})"},
        {"nullsAndNoType", R"({"properties":null,"required":null})", R"({"properties":{},"required":[]})"},
        {"additionalTrueText", R"({"type":"object","additionalProperties":"TRUE"})",
         R"({"type":"object","properties":{},"required":[],"additionalProperties":true})"},
        {"additionalOtherText", R"({"type":"object","additionalProperties":"yes"})",
         R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"},
        {"defs", R"({"type":"object","$defs":{"x":{}},"definitions":{}})",
         R"({"type":"object","properties":{},"required":[],"$defs":{"x":{}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(McpToolset::jsonSchema(c.text).dump(), c.expected);
    }
}

// The first text is cut off and fails as JSON; the others parse but hold a member of the wrong
// kind, and the message tells whether an object or an array was wanted.
TEST(McpToolsetTest, JsonSchemaRefusesBadTexts) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"type":)", "Invalid tool schema JSON."},
        {R"({"type":"object","properties":[]})", "Schema field must be an object."},
        {R"({"type":"object","$defs":"x"})", "Schema field must be an object."},
        {R"({"type":"object","required":"host"})", "Schema field must be an array."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Caught by hand because the message is checked too. Without the ADD_FAILURE after the
        // call, a schema that was wrongly accepted would pass unnoticed.
        try {
            McpToolset::jsonSchema(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const common::util::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A refusal for want of confirmation is an ordinary answer with approved=false, not an error.
// Under ALLOW, confirm changes nothing. "recursive" is reported as false when absent, and neither
// the handle nor confirm is echoed back.
TEST(McpToolsetTest, GuardApprovesUnderAllowOrConfirmationOnly) {
    const struct {
        const char* name;
        DestructivePolicy policy;
        Json args;
        const char* expected;
    } cases[] = {
        {"promptUnconfirmed", DestructivePolicy::PROMPT, {{"sftpHandle", "sftp-none"}, {"path", "/tmp/x"}},
         R"({"approved":false,"policy":"prompt","message":"Confirmation required for destructive operation.","path":"/tmp/x","recursive":false,"next":"Call again with confirm=true to continue."})"},
        {"promptConfirmed", DestructivePolicy::PROMPT, {{"path", "d"}, {"recursive", true}, {"confirm", true}},
         R"({"approved":true,"policy":"prompt","path":"d","recursive":true})"},
        {"allow", DestructivePolicy::ALLOW, {{"path", "d"}}, R"({"approved":true,"policy":"allow","path":"d","recursive":false})"},
        {"allowConfirmed", DestructivePolicy::ALLOW, {{"path", "d"}, {"confirm", true}},
         R"({"approved":true,"policy":"allow","path":"d","recursive":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = McpToolset::destructiveGuard(c.args, c.policy);
        EXPECT_FALSE(result.isError);
        EXPECT_EQ(result.structuredContent.dump(), c.expected);
        // The text content must carry the same JSON as the structured content, for clients that
        // read only one of them.
        EXPECT_EQ(result.content[0]["text"], McpToolset::asJson(result.structuredContent));
    }
    // A path of blanks is refused by an exception, unlike a missing confirmation, which yields a
    // result.
    EXPECT_THROW(McpToolset::destructiveGuard({{"path", "  "}}, DestructivePolicy::PROMPT),
                 common::util::IllegalArgumentException);
}

// A server with the whole toolset registered, driven through JSON-RPC.
class RegisteredToolset : public ::testing::Test {
protected:
    void SetUp() override { build(DestructivePolicy::PROMPT); }

    // May be called again within a test to change the policy: registry, server and session are all
    // replaced, so handles and pointers taken from the earlier ones must not be used afterwards.
    void build(DestructivePolicy policy) {
        registry = std::make_shared<HandleRegistry>();
        server = std::make_unique<protocol::McpServer>(protocol::Implementation{"zentrope-mcp", "t"}, "");
        McpToolset::registerTools(*server, registry, policy,
                                  std::make_shared<TorvaneService>(TorvaneDeviceStore("/nonexistent")), false, true);
        // Messages the session sends on its own are discarded; the tests look only at the value
        // handleMessage returns.
        session = std::make_unique<protocol::McpSession>([](const Json&) {});
        request("initialize", {{"protocolVersion", "2025-06-18"}});
    }

    // Gives each request a fresh id and returns the whole response envelope, so callers can tell
    // "result" from "error". A message that gets no response yields a null Json.
    Json request(const std::string& method, Json params) {
        const auto response = server->handleMessage(
            *session, Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", std::move(params)}});
        return response ? *response : Json();
    }

    Json call(const std::string& tool, Json args) {
        return request("tools/call", {{"name", tool}, {"arguments", std::move(args)}});
    }

    std::string readResource(const std::string& uri) {
        const Json r = request("resources/read", {{"uri", uri}});
        return r["result"]["contents"][0]["text"].get<std::string>();
    }

    std::shared_ptr<HandleRegistry> registry;
    std::unique_ptr<protocol::McpServer> server;
    std::unique_ptr<protocol::McpSession> session;
    // Not reset by build(): a test that reads, rebuilds and reads again uses ids 1 to 4, two of
    // them for initialize.
    int id = 0;
};

TEST_F(RegisteredToolset, RegistersTheCatalogueInOrderThenBothResources) {
    const auto& tools = server->tools();
    // Both sizes are asserted before the loop, since it indexes the catalogue by the position in
    // the server's list.
    ASSERT_EQ(tools.size(), 43u);
    ASSERT_EQ(McpToolset::catalogue().size(), 43u);
    for (size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i].name, McpToolset::catalogue()[i].name);
    EXPECT_EQ(tools.front().name, "torvane_register");
    EXPECT_EQ(tools.back().name, "sftp_remove_guard");
    ASSERT_EQ(server->resources().size(), 2u);
    EXPECT_EQ(server->resources()[0].uri, "mcp://zentrope/handles");
    EXPECT_EQ(server->resources()[1].uri, "mcp://zentrope/policy");
}

// A cancel that lands after an open's last wait: the open completes, and what
// it registered is closed before the call ends, since its answer is dropped
// and the client can never name the handle. An answered call keeps it.
TEST_F(RegisteredToolset, ACallCancelledAsItCompletesClosesWhatItRegistered) {
    // The handler is invoked directly, not through call(), so that the test owns the cancellation
    // state and decides when it is settled.
    const auto& tools = server->tools();
    const auto listenOpen = std::find_if(tools.begin(), tools.end(),
                                         [](const protocol::Tool& t) { return t.name == "socket_listen_open"; });
    ASSERT_NE(listenOpen, tools.end());
    // Port 0 lets the system pick a free port, so the test cannot collide with a listener already
    // running.
    const Json args = {{"bindAddress", "127.0.0.1"}, {"bindPort", 0}};
    const struct {
        const char* name;
        bool cancelled;
    } CASES[] = {{"cancelled", true}, {"answered", false}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto callState = std::make_shared<protocol::CallCancellation>();
        // Cancelled before the handler starts, yet the open is still expected to succeed below:
        // the cancel shows only in the outcome of settle().
        if (c.cancelled) callState->cancel();
        protocol::CallToolResult result;
        {
            // Binds the state for the handler's run alone; the block ends the binding before
            // settle() is called.
            protocol::CallCancellation::Scope bound(callState);
            result = listenOpen->handler(args, *session);
        }
        ASSERT_FALSE(result.isError) << result.content.dump();
        const std::string id = result.structuredContent["socketListenerHandle"].get<std::string>();
        // Settling comes before the registry checks: it returns false for the cancelled row, whose
        // listener must then be gone, and true for the answered one, whose listener must remain.
        EXPECT_EQ(callState->settle(), !c.cancelled);
        EXPECT_EQ(registry->socketListener(id) != nullptr, !c.cancelled);
        EXPECT_EQ(registry->snapshot()["socketlistener"].size(), c.cancelled ? 0u : 1u);
        // Both rows share one registry, so it is emptied here; the second row relies on it still
        // accepting a listener after close().
        registry->close();
    }
}

TEST_F(RegisteredToolset, CloseToolsCloseTheirOwnKindOnce) {
    const std::string id = registry->registerSocket(std::make_shared<HandleKinds::Socket>());
    // A handle of another kind is reported as not found and left open, which the successful
    // socket_close that follows proves.
    const Json wrongKind = call("ssh_close", {{"sshHandle", id}});
    EXPECT_EQ(wrongKind["result"]["content"][0]["text"], "ssh handle not found or close failed");
    EXPECT_EQ(wrongKind["result"]["isError"], true);

    const Json closed = call("socket_close", {{"socketHandle", id}});
    EXPECT_EQ(closed["result"]["isError"], false);
    EXPECT_EQ(closed["result"]["structuredContent"], (Json{{"closed", true}, {"type", "socket"}}));

    const Json again = call("socket_close", {{"socketHandle", id}});
    EXPECT_EQ(again["result"]["content"][0]["text"], "socket handle not found or close failed");

    // A blank argument surfaces as a JSON-RPC error, whereas an unknown handle is a normal result
    // with isError set.
    const Json blank = call("socket_listen_close", {{"socketListenerHandle", " "}});
    EXPECT_EQ(blank["error"]["code"], -32603);
    EXPECT_EQ(blank["error"]["message"], "Blank argument: socketListenerHandle");
}

TEST_F(RegisteredToolset, HandlesResourceShowsTheSnapshotPrettyPrinted) {
    EXPECT_EQ(readResource("mcp://zentrope/handles"),
              "{\n  \"ssh\" : [ ],\n  \"shell\" : [ ],\n  \"sftp\" : [ ],\n  \"sftpfile\" : [ ],\n  \"tunnel\" : [ ],\n"
              "  \"socket\" : [ ],\n  \"socketlistener\" : [ ]\n}");
    const std::string id = registry->registerSocketListener(std::make_shared<HandleKinds::SocketListener>());
    const std::string text = readResource("mcp://zentrope/handles");
    // The creation time varies, so it is matched by its characters only. The id goes into the
    // pattern unescaped and must hold no regex metacharacters. The end anchor makes the listener
    // kind the last member.
    const std::regex entry("  \"socketlistener\" : \\[ \\{\n    \"id\" : \"" + id +
                           "\",\n    \"createdAt\" : \"[0-9T:.-]+Z\"\n  \\} \\]\n\\}$");
    EXPECT_TRUE(std::regex_search(text, entry)) << text;
}

TEST_F(RegisteredToolset, PolicyResourceFollowsThePolicy) {
    EXPECT_EQ(readResource("mcp://zentrope/policy"), "{\n  \"policy\" : \"prompt\",\n  \"requiresConfirmation\" : true\n}");
    // Starts a new server under the other policy; requiresConfirmation must turn false along with
    // it.
    build(DestructivePolicy::ALLOW);
    EXPECT_EQ(readResource("mcp://zentrope/policy"), "{\n  \"policy\" : \"allow\",\n  \"requiresConfirmation\" : false\n}");
}

} // namespace
} // namespace mcp
