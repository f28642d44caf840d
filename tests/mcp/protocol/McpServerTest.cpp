/*
 * Drives an McpServer and its McpSession in process, with no transport in between: a test hands
 * over a JSON-RPC message as text (handleText) or as a parsed value (handleMessage) and checks the
 * optional reply. A shared fixture registers a small set of tools and resources and gives the
 * session an Outbox, which catches what the session sends by itself. Most server tests must call
 * initialize() first, because before it ping is answered but tools/list is refused. Further tests
 * compare the parsing and serializing of JsonRpc with nlohmann's own, byte for byte. The last
 * group runs server-to-client requests, where a second thread blocks in session.request until the
 * test plays the client.
 */
#include "mcp/protocol/McpServer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/protocol/JsonRpc.hpp"
#include "mcp/protocol/McpSession.hpp"

#include "JsonRpcParseSupport.hpp"

namespace mcp::protocol {
namespace {

using parse_test::expectParsedAsTheParserDoes;
using parse_test::expectRefusedWith;

using namespace std::chrono_literals;

// The "text" property is declared but not required, so the fixture's tools can be called with no
// arguments or with other members and still pass the schema check.
const Json kObjectSchema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");

// Collects what the session sends to the client, and lets a test wait for it.
class Outbox {
public:
    // The returned callable keeps a bare pointer to this Outbox, so the Outbox must outlive each
    // session that was given it.
    McpSession::Sender sender() {
        return [this](const Json& message) {
            {
                // The lock ends with this inner block, before the notify, so that a woken waiter
                // does not run straight into a mutex that is still held.
                std::scoped_lock lock(mutex_);
                messages_.push_back(message);
            }
            arrived_.notify_all();
        };
    }
    // The index counts messages in the order they were sent since the Outbox was made; nothing is
    // removed, so waitFor(0) gives the first one however late it is asked for. The result is a
    // copy made under the lock, because a later push_back may move the vector's elements.
    Json waitFor(std::size_t index) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a message that arrived earlier is returned
        // at once. After five seconds without it the exception fails the test instead of leaving
        // it hanging.
        if (!arrived_.wait_for(lock, 5s, [&] { return messages_.size() > index; }))
            throw std::runtime_error("nothing sent");
        return messages_[index];
    }
    // Takes the lock because a sender may be running on another thread, as in the McpSessionTest
    // cases.
    std::size_t size() {
        std::scoped_lock lock(mutex_);
        return messages_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Json> messages_;
};

// GoogleTest builds a new fixture for each test, so tools added, validators set or a session
// closed in one test do not reach the next. Several tests count on exactly four tools and two
// resources being registered here, in this order.
class McpServerTest : public ::testing::Test {
protected:
    McpServerTest() {
        // The handler captures the fixture, which owns the server and so outlives it. Giving the
        // arguments back as structuredContent lets a test see exactly what the handler received.
        server.addTool({"echo", "Echoes its arguments.", kObjectSchema, [this](const Json& arguments, McpSession&) {
                            // The counter shows whether a call reached the handler at all, which a
                            // reply alone does not prove.
                            ++echoCalls;
                            CallToolResult result = CallToolResult::text("echoed");
                            result.structuredContent = arguments;
                            return result;
                        }});
        server.addTool(
            {"fail-mcp", "Throws a protocol error.", kObjectSchema, [](const Json&, McpSession&) -> CallToolResult {
                 // Carries a code, a message and a data object, and all three are expected to
                 // arrive unchanged in the error reply.
                 throw McpError(ErrorCode::INVALID_PARAMS, "Bad handle", Json{{"handle", "h-1"}});
             }});
        server.addTool({"fail-std", "Throws a runtime error.", kObjectSchema,
                        [](const Json&, McpSession&) -> CallToolResult { throw std::runtime_error("disk on fire"); }});
        // An int is not derived from std::exception, so this takes the path where no message text
        // can be had and the reply falls back to "Internal error".
        server.addTool({"fail-other", "Throws a non-exception.", kObjectSchema,
                        [](const Json&, McpSession&) -> CallToolResult { throw 42; }});
        server.addResource({"zentrope://notes", "notes", "Some notes.", "text/plain",
                            [](const std::string& uri, McpSession&) { return "text of " + uri; }});
        // Has an empty description and MIME type, which the resource listing must leave out, and a
        // reader that throws.
        server.addResource({"zentrope://broken", "broken", "", "", [](const std::string&, McpSession&) -> std::string {
                                throw std::runtime_error("unreadable");
                            }});
    }

    // Sends one message text; returns the parsed response, or null when none came.
    Json send(const std::string& text) {
        const auto response = server.handleText(session, text);
        // A reply is a JSON object, so null is free to mean that none came.
        if (!response) return nullptr;
        // Line breaks inside string values are escaped in JSON, so a raw one could come only from
        // the layout of the text.
        EXPECT_EQ(response->find('\n'), std::string::npos) << "one line expected";
        return JsonRpc::parse(*response);
    }
    // Goes through serialize and handleText, so each request made this way also exercises the
    // writer and the parser. Null params are left out of the message altogether.
    Json request(const Json& id, const std::string& method, Json params = nullptr) {
        return send(JsonRpc::serialize(JsonRpc::request(id, method, std::move(params))));
    }
    // Uses id 1 and a fixed client identity; the test of the initialize answer compares both, so
    // they must change together with it.
    Json initialize(const std::string& version = "2025-06-18") {
        return request(1, "initialize",
                       {{"protocolVersion", version},
                        {"capabilities", {{"roots", Json::object()}}},
                        {"clientInfo", {{"name", "test-client"}, {"version", "9"}}}});
    }
    // The id is fixed at 5, and the cancellation test relies on it: it cancels the running call by
    // that number.
    Json callTool(const Json& params) { return request(5, "tools/call", params); }

    McpServer server{{"test-server", "1.2.3"}, "Use the tools."};
    Outbox outbox;
    // Declared after outbox because its sender points into it: members are built in this order and
    // destroyed in reverse, so the session goes first.
    McpSession session{outbox.sender(), "s-1"};
    int echoCalls = 0;
};

// The ASSERT lines leave only this helper, so the calling test carries on after a failure here.
void expectError(const Json& response, const Json& id, int code, const char* message = nullptr) {
    ASSERT_TRUE(response.is_object()) << response;
    const Json error = response.value("error", Json());
    ASSERT_TRUE(error.is_object()) << response;
    // The expected object is rebuilt around the response's own error member, so equality proves
    // that there are exactly three members, with the right id and no result beside the error.
    EXPECT_EQ(response, (Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", error}}));
    EXPECT_EQ(error.value("code", 0), code) << response;
    EXPECT_TRUE(error.value("message", Json()).is_string());
    // A null message means that the wording is not part of what the caller checks.
    if (message) {
        EXPECT_EQ(error.value("message", ""), message);
    }
}

Json resultOf(const Json& response) {
    EXPECT_TRUE(response.is_object() && response.contains("result")) << response;
    // value() throws on anything but an object, so a wrong response gives null here and the
    // failure recorded above stays the one reported.
    return response.is_object() ? response.value("result", Json()) : Json();
}

std::string cancelledText(const Json& requestId) {
    return JsonRpc::serialize(JsonRpc::notification("notifications/cancelled", {{"requestId", requestId}}));
}

// The handler finishes and returns a result, yet the reply must be dropped, because the
// cancellation arrived before the call was over.
TEST_F(McpServerTest, CancelledCallIsAnsweredWithNothing) {
    initialize();
    std::shared_ptr<CallCancellation> seen;
    bool cancelledInside = false;
    // The nested handleText runs on the same thread in the middle of the call, so the server must
    // accept a message for a session while one of that session's handlers is running.
    server.addTool({"selfCancel", "", kObjectSchema, [&](const Json&, McpSession&) {
                        // The handler is not passed its cancellation object; it finds it through
                        // the binding made for the current thread during the call.
                        seen = CallCancellation::current();
                        // The client's cancellation arrives while the handler runs.
                        EXPECT_FALSE(server.handleText(session, cancelledText(5)));
                        cancelledInside = seen && seen->isCancelled();
                        return CallToolResult::text("made, then dropped");
                    }});
    EXPECT_TRUE(callTool({{"name", "selfCancel"}}).is_null()) << "no response for a cancelled call";
    EXPECT_TRUE(cancelledInside);
    EXPECT_EQ(CallCancellation::current(), nullptr) << "unbound after the call";
    // A dropped call must still leave the session's table of calls, or its id would stay taken.
    EXPECT_EQ(session.callCount(), 0u);

    // Other ids, and the same id once finished, reach nothing; the next call is answered.
    for (const Json& id : {Json(6), Json("5"), Json(5)}) {
        SCOPED_TRACE(id.dump());
        // 6 was never used, "5" is a string and so not the number 5, and 5 itself belongs to a
        // call that has ended. Each one finds no entry, hence false.
        EXPECT_FALSE(session.cancelCall(id));
    }
    // Uses id 5 again, which shows that an earlier cancellation does not stick to the id.
    EXPECT_EQ(resultOf(callTool({{"name", "echo"}, {"arguments", {{"text", "x"}}}}))["isError"], false);
}

// Covers the time between queuing a request and running it, where a cancellation can already name
// the request although no handler has started.
TEST_F(McpServerTest, CallCancelledBeforeItsTurnNeverRuns) {
    initialize();
    const Json message = JsonRpc::request(9, "tools/call", {{"name", "echo"}});
    auto call = session.beginCall(9); // as a transport does when it queues the request
    EXPECT_TRUE(session.cancelCall(9));
    // Passing the call object lets the server see that it was cancelled while queued, so it gives
    // no reply and echo's counter stays at zero.
    EXPECT_FALSE(server.handleMessage(session, message, call));
    EXPECT_EQ(echoCalls, 0);
    // Each beginCall in this test is matched by an endCall with the same id and call object; the
    // count is back at zero after that.
    session.endCall(9, call);
    EXPECT_EQ(session.callCount(), 0u);

    // The end of a session cancels what runs and what comes later.
    auto running = session.beginCall(10);
    // Marks call 10, which is already registered, and also settles the fate of calls that begin
    // later, such as 11 below.
    session.cancelCalls();
    EXPECT_TRUE(running->isCancelled());
    // No call object is passed here, so the session-wide cancellation is what has to stop this
    // one.
    EXPECT_FALSE(server.handleMessage(session, JsonRpc::request(11, "tools/call", {{"name", "echo"}})));
    EXPECT_EQ(echoCalls, 0);
    session.endCall(10, running);
}

TEST(CallCancellationTest, CallbacksRunOnceAndScopesNest) {
    CallCancellation call;
    int fired = 0;
    // The value returned by onCancel is the handle that removeOnCancel takes.
    const std::size_t kept = call.onCancel([&] { ++fired; });
    const std::size_t removed = call.onCancel([&] { fired += 100; });
    // If this exception escaped from cancel(), the test itself would fail at the first cancel()
    // below.
    call.onCancel([] { throw std::runtime_error("a waker's failure stops no other"); });
    call.removeOnCancel(removed);
    call.cancel();
    call.cancel();
    // Only the kept callback may count, and only once: a second run would give 2, and the removed
    // callback would give 101.
    EXPECT_EQ(fired, 1);
    call.onCancel([&] { fired += 10; }); // already cancelled: at once
    // The late callback runs inside onCancel itself and adds 10, so 1 becomes 11. Without that,
    // code that registers just after the cancel would wait for a call that never comes.
    EXPECT_EQ(fired, 11);
    // Removing a callback that has already run must be allowed, because its owner cannot know
    // whether the cancel came first.
    call.removeOnCancel(kept);

    auto outer = std::make_shared<CallCancellation>();
    auto inner = std::make_shared<CallCancellation>();
    {
        // A Scope binds the call to the current thread for as long as it lives and on leaving puts
        // back what was bound before: inner, then outer, then nothing.
        CallCancellation::Scope a(outer);
        {
            CallCancellation::Scope b(inner);
            EXPECT_EQ(CallCancellation::current(), inner);
        }
        EXPECT_EQ(CallCancellation::current(), outer);
        std::thread([] { EXPECT_EQ(CallCancellation::current(), nullptr) << "bound per thread"; }).join();
    }
    EXPECT_EQ(CallCancellation::current(), nullptr);
}

// Settling decides once whether the call is answered; a later cancel changes nothing.
TEST(CallCancellationTest, SettleDecidesOnceAndALaterCancelChangesNothing) {
    CallCancellation answered;
    int fired = 0;
    answered.onCancel([&] { ++fired; });
    // True means that the answer may be sent. From here on the outcome is fixed, so the cancel
    // below neither marks the call nor fires its callback.
    EXPECT_TRUE(answered.settle());
    answered.cancel();
    EXPECT_FALSE(answered.isCancelled());
    // Asking again gives the same verdict, so settle() may be called more than once.
    EXPECT_TRUE(answered.settle());
    EXPECT_EQ(fired, 0);

    CallCancellation dropped;
    dropped.cancel();
    // Here the cancel came first and wins: false tells the caller to send nothing.
    EXPECT_FALSE(dropped.settle());
    EXPECT_FALSE(dropped.settle());
    EXPECT_TRUE(dropped.isCancelled());
}

TEST_F(McpServerTest, RefusesBadMessagesAndKeepsServing) {
    // The error carries the request's id whenever a usable one was read, even if the rest is
    // wrong: a missing "jsonrpc" with id 3 is answered to 3. Text that does not parse, a message
    // that is not an object, or an id that is null, a bool, a fraction or a container gives id
    // null. A message with an id but neither method nor result counts as a bad request, while one
    // with a result or an error is taken as a response.
    const struct {
        const char* name;
        const char* text;
        bool initialized;
        int code;       // 0: nothing may answer
        const char* id; // JSON text of the id the error must carry
    } CASES[] = {
        {"TruncatedJson", R"({"jsonrpc":"2.0","id":7,"method":)", true, ErrorCode::PARSE_ERROR, "null"},
        {"PlainText", "not json at all", true, ErrorCode::PARSE_ERROR, "null"},
        {"TrailingGarbage", R"({"jsonrpc":"2.0","id":7,"method":"ping"} x)", true, ErrorCode::PARSE_ERROR, "null"},
        {"NumberOverflow", R"({"jsonrpc":"2.0","id":1e999,"method":"ping"})", true, ErrorCode::PARSE_ERROR, "null"},
        {"Batch", R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])", true, ErrorCode::INVALID_REQUEST, "null"},
        {"EmptyArray", "[]", true, ErrorCode::INVALID_REQUEST, "null"},
        {"String", R"("ping")", true, ErrorCode::INVALID_REQUEST, "null"},
        {"Number", "42", true, ErrorCode::INVALID_REQUEST, "null"},
        {"Null", "null", true, ErrorCode::INVALID_REQUEST, "null"},
        {"EmptyObject", "{}", true, ErrorCode::INVALID_REQUEST, "null"},
        {"IdNull", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", true, ErrorCode::INVALID_REQUEST, "null"},
        {"IdBool", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", true, ErrorCode::INVALID_REQUEST, "null"},
        {"IdObject", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", true, ErrorCode::INVALID_REQUEST, "null"},
        {"IdArray", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", true, ErrorCode::INVALID_REQUEST, "null"},
        {"IdFraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", true, ErrorCode::INVALID_REQUEST, "null"},
        {"JsonrpcMissing", R"({"id":3,"method":"ping"})", true, ErrorCode::INVALID_REQUEST, "3"},
        {"JsonrpcWrong", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", true, ErrorCode::INVALID_REQUEST, "3"},
        {"JsonrpcNumber", R"({"jsonrpc":2.0,"id":"j","method":"ping"})", true, ErrorCode::INVALID_REQUEST, R"("j")"},
        {"MethodNumber", R"({"jsonrpc":"2.0","id":4,"method":5})", true, ErrorCode::INVALID_REQUEST, "4"},
        {"MethodMissing", R"({"jsonrpc":"2.0","id":4})", true, ErrorCode::INVALID_REQUEST, "4"},
        {"ParamsArray", R"({"jsonrpc":"2.0","id":"a","method":"ping","params":[]})", true, ErrorCode::INVALID_REQUEST,
         R"("a")"},
        {"ParamsString", R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":"x"})", true,
         ErrorCode::INVALID_REQUEST, "6"},
        {"ParamsArrayBadId", R"({"jsonrpc":"2.0","id":false,"method":"ping","params":[]})", true,
         ErrorCode::INVALID_REQUEST, "null"},
        {"UnknownMethod", R"({"jsonrpc":"2.0","id":9,"method":"tools/nonexistent"})", true, ErrorCode::METHOD_NOT_FOUND,
         "9"},
        {"BeforeInitialize", R"({"jsonrpc":"2.0","id":"early","method":"tools/list"})", false,
         ErrorCode::INVALID_REQUEST, R"("early")"},
        {"UnknownBeforeInitialize", R"({"jsonrpc":"2.0","id":2,"method":"nope"})", false, ErrorCode::INVALID_REQUEST,
         "2"},
        // Notifications and responses are never answered, however wrong.
        {"UnknownNotification", R"({"jsonrpc":"2.0","method":"notifications/zentrope"})", true, 0, ""},
        {"PingNotification", R"({"jsonrpc":"2.0","method":"ping"})", true, 0, ""},
        {"NotificationBadJsonrpc", R"({"jsonrpc":"1.0","method":"notifications/initialized"})", true, 0, ""},
        {"NotificationBadMethod", R"({"jsonrpc":"2.0","method":7})", true, 0, ""},
        {"NotificationParamsArray", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]})", true, 0,
         ""},
        {"NotificationBeforeInitialize", R"({"jsonrpc":"2.0","method":"tools/list"})", false, 0, ""},
        {"ResponseUnknownId", R"({"jsonrpc":"2.0","id":77,"result":{}})", true, 0, ""},
        {"ErrorResponseNullId", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", true, 0, ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Each row has its own session, so an earlier row cannot leave it initialized. All of them
        // share the outbox, which lets the check after the loop cover every row.
        McpSession fresh(outbox.sender());
        if (c.initialized) {
            // Rows without this step show that the initialize check comes before the method
            // lookup: an unknown method is then INVALID_REQUEST, not METHOD_NOT_FOUND.
            server.handleMessage(fresh, JsonRpc::request(1, "initialize", {{"protocolVersion", "2025-11-25"}}));
        }
        const auto response = server.handleText(fresh, c.text);
        if (c.code == 0) {
            // GoogleTest evaluates the streamed text only on failure, and then there is a reply to
            // dereference.
            EXPECT_FALSE(response) << *response;
        } else {
            // Fatal, because the next statement dereferences the reply.
            ASSERT_TRUE(response);
            expectError(JsonRpc::parse(*response), Json::parse(c.id), c.code);
        }
        // The session goes on: a ping still gets its answer.
        const auto ping = server.handleMessage(fresh, JsonRpc::request("after", "ping"));
        ASSERT_TRUE(ping);
        // Ping is answered before initialize as well, so this holds for the rows that skipped it.
        EXPECT_EQ(*ping, (Json{{"jsonrpc", "2.0"}, {"id", "after"}, {"result", Json::object()}}));
    }
    EXPECT_EQ(outbox.size(), 0u) << "errors are responses, never extra messages";
}

TEST_F(McpServerTest, ErrorTextsNameTheProblem) {
    // Must stay ahead of initialize(), since the refusal depends on the session still being new.
    EXPECT_EQ(request(1, "tools/list")["error"]["message"], "Server not initialized");
    initialize();
    EXPECT_EQ(request(2, "zentrope/none")["error"]["message"], "Method not found: zentrope/none");
    Json parse = send("{oops");
    EXPECT_EQ(parse["error"]["message"], "Parse error");
    // The message is the fixed text "Parse error"; what the parser had to say goes into data.
    EXPECT_TRUE(parse["error"]["data"].is_string());
}

TEST_F(McpServerTest, EchoesIdsOfEitherTypeAndPingsBeforeInitialize) {
    // The limits matter here: 9007199254740993 is 2^53 + 1, which a double would round, and
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. An empty string is a
    // valid id too.
    const char* IDS[] = {"0", "-12", R"("p-1")", R"("")", "9007199254740993", "18446744073709551615"};
    for (const char* id : IDS) {
        SCOPED_TRACE(id);
        // The request is put together as text, so the id reaches the parser exactly as written in
        // the table.
        const Json response = send(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}");
        EXPECT_EQ(response, (Json{{"jsonrpc", "2.0"}, {"id", Json::parse(id)}, {"result", Json::object()}}));
    }
    // Six answered pings must not count as a handshake.
    EXPECT_FALSE(session.isInitialized());
}

// A version the server knows is echoed; anything else, whether newer, older or empty, is answered
// with the latest one. For example, asking for 2099-01-01 yields 2025-11-25, and the client
// decides whether to go on.
TEST_F(McpServerTest, NegotiatesProtocolVersion) {
    const struct {
        const char* asked;
        const char* answered;
    } CASES[] = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"2023-01-01", "2025-11-25"},
        {"", "2025-11-25"},
    };
    // Ties the table to the server's list: a version added to the server fails here until the
    // table has a row for it.
    ASSERT_EQ(McpServer::supportedProtocolVersions().size(), 4u);
    EXPECT_EQ(McpServer::latestProtocolVersion(), "2025-11-25");
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.asked);
        McpSession fresh(outbox.sender());
        const auto response =
            server.handleMessage(fresh, JsonRpc::request(1, "initialize", {{"protocolVersion", c.asked}}));
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["result"]["protocolVersion"], c.answered);
        // The session must keep the version that was answered, not the one that was asked for.
        EXPECT_EQ(fresh.protocolVersion(), c.answered);
    }
}

TEST_F(McpServerTest, InitializeAnswersIdentityAndCapabilitiesAndRecordsTheClient) {
    // The version is empty until a handshake has succeeded.
    EXPECT_EQ(session.protocolVersion(), "");
    const std::string expected =
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{"logging":{},"resources":{"subscribe":false,"listChanged":false},)"
        R"("tools":{"listChanged":false}},"serverInfo":{"name":"test-server","version":"1.2.3"},)"
        R"("instructions":"Use the tools."}})";
    // Calls handleText directly because send() would parse the reply, and spacing and member order
    // could then no longer be compared.
    const auto text = server.handleText(
        session, JsonRpc::serialize(JsonRpc::request(1, "initialize",
                                                     {{"protocolVersion", "2025-06-18"},
                                                      {"capabilities", {{"roots", Json::object()}}},
                                                      {"clientInfo", {{"name", "test-client"}, {"version", "9"}}}})));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected); // compact, member order kept

    EXPECT_TRUE(session.isInitialized());
    // Answering initialize and receiving the client's "initialized" notification are two separate
    // states; the second flag changes only when the notification arrives.
    EXPECT_FALSE(session.clientInitializedNotified());
    EXPECT_EQ(session.protocolVersion(), "2025-06-18");
    EXPECT_EQ(session.clientInfo(), (Json{{"name", "test-client"}, {"version", "9"}}));
    EXPECT_EQ(session.clientCapabilities(), (Json{{"roots", Json::object()}}));
    EXPECT_EQ(session.id(), "s-1");

    EXPECT_TRUE(send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").is_null());
    EXPECT_TRUE(session.clientInitializedNotified());
    EXPECT_EQ(initialize("2025-06-18"), JsonRpc::parse(expected)) << "a repeated initialize is answered the same";
}

TEST_F(McpServerTest, InitializeRefusesMissingVersion) {
    // The version is absent, a number and null in turn: it has to be a string, and no default is
    // put in its place.
    const Json PARAMS[] = {Json::object(), Json{{"protocolVersion", 20250618}}, Json{{"protocolVersion", nullptr}}};
    for (const Json& params : PARAMS) {
        SCOPED_TRACE(params.dump());
        expectError(request(1, "initialize", params), 1, ErrorCode::INVALID_PARAMS);
        // The session is reused across the rows, so a refused handshake that left it half
        // initialized would show up here.
        EXPECT_FALSE(session.isInitialized());
    }
    expectError(send(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"), 2, ErrorCode::INVALID_PARAMS);
}

TEST_F(McpServerTest, CapabilitiesFollowConfiguration) {
    // With all three capability flags off and empty instructions, the answer shrinks to the
    // members that are always present.
    McpServer bare({"bare", "0"}, "", ServerCapabilities{false, false, false});
    McpSession fresh(outbox.sender());
    const auto response = bare.handleMessage(fresh, JsonRpc::request(1, "initialize", {{"protocolVersion", "x"}}));
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["result"], (Json{{"protocolVersion", "2025-11-25"},
                                           {"capabilities", Json::object()},
                                           {"serverInfo", {{"name", "bare"}, {"version", "0"}}}}))
        << "no instructions member when empty";
    for (const char* method : {"tools/list", "resources/list", "logging/setLevel"}) {
        SCOPED_TRACE(method);
        // The parameters would be valid for logging/setLevel, so the refusal can only come from
        // the capability being off. A method that is switched off looks to the client like one
        // that does not exist.
        expectError(*bare.handleMessage(fresh, JsonRpc::request(2, method, {{"level", "info"}})), 2,
                    ErrorCode::METHOD_NOT_FOUND);
    }
}

TEST_F(McpServerTest, ListsToolsInRegistrationOrder) {
    initialize();
    Json result = resultOf(request(2, "tools/list", {{"cursor", "ignored"}}));
    // The unknown cursor is accepted without an error, and the whole list comes back at once.
    ASSERT_EQ(result.size(), 1u) << "one page, no nextCursor";
    ASSERT_EQ(result["tools"].size(), 4u);
    EXPECT_EQ(result["tools"][0],
              (Json{{"name", "echo"}, {"description", "Echoes its arguments."}, {"inputSchema", kObjectSchema}}));
    std::vector<std::string> names;
    for (const Json& tool : result["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail-mcp", "fail-std", "fail-other"}));
}

TEST_F(McpServerTest, RegistrationRefusesDuplicatesAndMissingHandlers) {
    EXPECT_THROW(
        server.addTool({"echo", "again", kObjectSchema, [](const Json&, McpSession&) { return CallToolResult{}; }}),
        std::invalid_argument);
    EXPECT_THROW(server.addTool({"no-handler", "", kObjectSchema, nullptr}), std::invalid_argument);
    // The name differs from the registered one, so it is the URI that must be unique for
    // resources.
    EXPECT_THROW(server.addResource({"zentrope://notes", "dup", "", "",
                                     [](const std::string&, McpSession&) { return std::string(); }}),
                 std::invalid_argument);
    // A refused registration must leave nothing behind, so the counts are those of the fixture.
    EXPECT_EQ(server.tools().size(), 4u);
    EXPECT_EQ(server.resources().size(), 2u);
}

// Separates two kinds of failure. Bad parameters, an unknown tool and an exception from a handler
// become JSON-RPC errors; arguments the validator turns down become an ordinary result with
// isError true, which the caller of the tool can read.
TEST_F(McpServerTest, CallsToolsAndMapsFailures) {
    // The validator returns a text to refuse the arguments and nullopt to accept them.
    server.setArgumentValidator([](const Tool& tool, const Json& arguments) -> std::optional<std::string> {
        if (tool.name == "echo" && arguments.contains("bad")) return "bad: not allowed";
        return std::nullopt;
    });
    initialize();
    const struct {
        const char* name;
        const char* params;
        int code;             // 0: a result is expected
        const char* expected; // the error message, or the whole result
        int echoCalls;
    } CASES[] = {
        {"UnknownTool", R"({"name":"nope","arguments":{}})", ErrorCode::INVALID_PARAMS, "Unknown tool: nope", 0},
        {"NameMissing", R"({"arguments":{}})", ErrorCode::INVALID_PARAMS, nullptr, 0},
        {"NameNotString", R"({"name":5})", ErrorCode::INVALID_PARAMS, nullptr, 0},
        {"ArgumentsArray", R"({"name":"echo","arguments":[1]})", ErrorCode::INVALID_PARAMS, nullptr, 0},
        {"ArgumentsString", R"({"name":"echo","arguments":"x"})", ErrorCode::INVALID_PARAMS, nullptr, 0},
        {"ValidatorText", R"({"name":"echo","arguments":{"bad":1}})", 0,
         R"({"content":[{"type":"text","text":"bad: not allowed"}],"isError":true})", 0},
        {"HandlerMcpError", R"({"name":"fail-mcp"})", ErrorCode::INVALID_PARAMS, "Bad handle", 0},
        {"HandlerStdException", R"({"name":"fail-std"})", ErrorCode::INTERNAL_ERROR, "disk on fire", 0},
        {"HandlerThrowsInt", R"({"name":"fail-other"})", ErrorCode::INTERNAL_ERROR, "Internal error", 0},
        {"Success", R"({"name":"echo","arguments":{"text":"hi"}})", 0,
         R"({"content":[{"type":"text","text":"echoed"}],"structuredContent":{"text":"hi"},"isError":false})", 1},
        {"ArgumentsAbsent", R"({"name":"echo"})", 0,
         R"({"content":[{"type":"text","text":"echoed"}],"structuredContent":{},"isError":false})", 1},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so the expected number is that of this one call.
        echoCalls = 0;
        const Json response = callTool(Json::parse(c.params));
        if (c.code != 0) {
            expectError(response, 5, c.code, c.expected);
        } else {
            // Compared as text, which also fixes the order of the members. In the row without
            // arguments the handler sees an empty object, so structuredContent is {} and is still
            // written.
            EXPECT_EQ(resultOf(response).dump(), c.expected);
        }
        EXPECT_EQ(echoCalls, c.echoCalls);
    }
    EXPECT_EQ(callTool(Json::parse(R"({"name":"fail-mcp"})"))["error"]["data"], (Json{{"handle", "h-1"}}));
}

// Shaped like the connect tools: a required string, an integer with a default, an options object.
const Json kConnectSchema = Json::parse(R"({"type":"object","properties":{
    "host":{"type":"string"},
    "port":{"type":"integer","default":22},
    "options":{"type":"object","properties":{"tcpNoDelay":{"type":"boolean"}}}},
  "required":["host"]})");

// The schema stands in for hand-written checks in each handler: a refusal names the path of the
// fault, such as $.port, and comes back as a tool result with isError true, not as a protocol
// error.
TEST_F(McpServerTest, ChecksArgumentsAgainstTheSchemaBeforeTheHandler) {
    Json seen;
    int connectCalls = 0;
    server.addTool({"connect", "Connects.", kConnectSchema, [&](const Json& arguments, McpSession&) {
                        ++connectCalls;
                        seen = arguments;
                        return CallToolResult::text("connected");
                    }});
    initialize();
    // An integer is judged by its value, not by how it is written: 22.0 passes as whole, while
    // 22.5 is reported as a number. Properties the schema does not name are let through.
    const struct {
        const char* name;
        const char* arguments; // nullptr: no "arguments" member
        const char* failure;   // nullptr: the handler runs
    } CASES[] = {
        {"MissingRequired", R"({"port":22})", "$: required property 'host' not found"},
        {"ArgumentsAbsent", nullptr, "$: required property 'host' not found"},
        {"PortAsString", R"({"host":"h","port":"22"})", "$.port: expected integer, got string"},
        {"PortFraction", R"({"host":"h","port":22.5})", "$.port: expected integer, got number"},
        {"RequiredNull", R"({"host":null})", "$.host: expected string, got null"},
        {"NestedWrongType", R"({"host":"h","options":{"tcpNoDelay":"yes"}})",
         "$.options.tcpNoDelay: expected boolean, got string"},
        {"UnnamedExtraAllowed", R"({"host":"h","extra":[1]})", nullptr},
        {"PortWholeDouble", R"({"host":"h","port":22.0})", nullptr},
        {"AllGiven", R"({"host":"h","port":22,"options":{"tcpNoDelay":true}})", nullptr},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        connectCalls = 0;
        // Cleared so that arguments left over from an earlier row cannot satisfy the comparison.
        seen = nullptr;
        Json params = {{"name", "connect"}};
        // A missing "arguments" member is checked as an empty object, which is why that row fails
        // on the required host.
        if (c.arguments) params["arguments"] = Json::parse(c.arguments);
        const Json result = resultOf(callTool(params));
        if (c.failure) {
            // The additional pair of braces makes content an array holding one object; without it
            // nlohmann would read the pairs as a plain object.
            EXPECT_EQ(result, (Json{{"content", {{{"type", "text"},
                                                  {"text", std::string("Tool (connect) input validation failed: ")
                                                               + c.failure}}}},
                                    {"isError", true}}));
            EXPECT_EQ(connectCalls, 0) << "a refused call never reaches the handler";
        } else {
            EXPECT_EQ(result["content"][0]["text"], "connected");
            EXPECT_EQ(connectCalls, 1);
            // Unchanged also means that defaults are not filled in: a call without port does not
            // gain the 22 from the schema, so a handler has to apply it itself.
            EXPECT_EQ(seen, params["arguments"]) << "the handler gets the arguments unchanged";
        }
    }
}

TEST_F(McpServerTest, ArgumentValidatorReplacesTheSchemaCheck) {
    int connectCalls = 0;
    server.addTool({"connect", "", kConnectSchema, [&](const Json&, McpSession&) {
                        ++connectCalls;
                        return CallToolResult::text("connected");
                    }});
    std::vector<std::string> asked;
    // Accepts everything and records who was asked, so the outcome depends on the schema check
    // alone.
    server.setArgumentValidator([&](const Tool& tool, const Json&) -> std::optional<std::string> {
        asked.push_back(tool.name);
        return std::nullopt;
    });
    initialize();
    // These arguments lack the required host and give port as a string, so the built-in check
    // would have refused them. Reaching the handler shows that a validator takes its place and
    // does not run in addition.
    EXPECT_EQ(resultOf(callTool({{"name", "connect"}, {"arguments", {{"port", "22"}}}}))["isError"], false);
    EXPECT_EQ(connectCalls, 1);
    EXPECT_EQ(asked, std::vector<std::string>{"connect"});
}

// A faulty schema is reported when the tool is registered, where the programmer sees it, and not
// at the first call from a client.
TEST_F(McpServerTest, RegistrationRefusesUnusableSchemas) {
    const struct {
        const char* name;
        Json schema;
        const char* account;
    } CASES[] = {
        {"NoSchema", Json(), "$: a schema must be an object, got null"},
        {"NoType", Json::object(), R"($.type: the root must have type "object")"},
        {"RootString", Json{{"type", "string"}}, R"($.type: the root must have type "object")"},
        {"PropertiesArray", Json::parse(R"({"type":"object","properties":[]})"),
         "$.properties: must be an object, got array"},
        {"UnknownType", Json::parse(R"({"type":"object","properties":{"port":{"type":"int"}}})"),
         "$.properties.port.type: unknown type 'int'"},
        {"RequiredString", Json::parse(R"({"type":"object","required":"host"})"),
         "$.required: must be an array, got string"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        try {
            server.addTool({"bad", "", c.schema, [](const Json&, McpSession&) { return CallToolResult{}; }});
            // Reached only when addTool did not throw, which would otherwise let the row pass
            // unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The text names the tool and the path of the faulty part. A missing root type and a
            // wrong one share the same wording.
            EXPECT_EQ(std::string(e.what()), std::string("Tool bad has an unusable input schema: ") + c.account);
        }
    }
    EXPECT_EQ(server.tools().size(), 4u);
    initialize();
    // The refused name must not be callable either, so the client hears that the tool is unknown.
    expectError(callTool({{"name", "bad"}}), 5, ErrorCode::INVALID_PARAMS, "Unknown tool: bad");
}

TEST_F(McpServerTest, ToolWithoutStructuredContentOmitsIt) {
    server.addTool(
        {"plain", "", kObjectSchema, [](const Json&, McpSession&) { return CallToolResult::text("out", true); }});
    initialize();
    // A result that never set structuredContent has no such member, unlike one that set it to an
    // empty object. The second argument of text() is what turned isError on.
    EXPECT_EQ(resultOf(callTool({{"name", "plain"}})).dump(),
              R"({"content":[{"type":"text","text":"out"}],"isError":true})");
}

// An answer of megabytes reaches the reply in the buffers the tool made: an
// ordered object copies its members when it grows.
TEST_F(McpServerTest, LargeToolAnswersAreMovedIntoTheReply) {
    // Addresses of the character buffers, noted inside the handler before the strings are moved
    // away, and used for comparison only.
    const char* text = nullptr;
    const char* data = nullptr;
    server.addTool({"big", "", kObjectSchema, [&](const Json&, McpSession&) {
                        // At one mebibyte the string lives on the heap, so moving it hands over
                        // the buffer and the address stays the same; a copy would have a different
                        // address. A short string could be stored inside the object itself and
                        // would prove nothing.
                        std::string t(1 << 20, 't');
                        std::string d(1 << 20, 'd');
                        text = t.data();
                        data = d.data();
                        CallToolResult result = CallToolResult::text(std::move(t));
                        Json structured = Json::object();
                        structured["data"] = std::move(d);
                        result.structuredContent = std::move(structured);
                        return result;
                    }});
    initialize();
    // handleMessage returns the reply as a value; handleText would turn it into text, and the
    // buffers could not be compared.
    const auto reply =
        server.handleMessage(session, JsonRpc::request(2, "tools/call", {{"name", "big"}, {"arguments", Json::object()}}));
    ASSERT_TRUE(reply);
    const Json& result = (*reply)["result"];
    // get_ref looks at the string inside the reply, where get would make a copy with an address of
    // its own.
    EXPECT_EQ(result["content"][0]["text"].get_ref<const std::string&>().data(), text);
    EXPECT_EQ(result["structuredContent"]["data"].get_ref<const std::string&>().data(), data);
    EXPECT_FALSE(result["isError"].get<bool>());
}

TEST_F(McpServerTest, ListsAndReadsResources) {
    initialize();
    // The second entry has neither description nor mimeType, because both were registered empty.
    EXPECT_EQ(
        resultOf(request(2, "resources/list")).dump(),
        R"({"resources":[{"uri":"zentrope://notes","name":"notes","description":"Some notes.","mimeType":"text/plain"},)"
        R"({"uri":"zentrope://broken","name":"broken"}]})");
    EXPECT_EQ(resultOf(request(3, "resources/read", {{"uri", "zentrope://notes"}})).dump(),
              R"({"contents":[{"uri":"zentrope://notes","mimeType":"text/plain","text":"text of zentrope://notes"}]})");
    EXPECT_EQ(resultOf(request(4, "resources/templates/list")).dump(), R"({"resourceTemplates":[]})");

    Json unknown = request(5, "resources/read", {{"uri", "zentrope://none"}});
    expectError(unknown, 5, ErrorCode::RESOURCE_NOT_FOUND, "Resource not found: zentrope://none");
    // The URI is repeated in data, so a client can use it without taking the message text apart.
    EXPECT_EQ(unknown["error"]["data"], (Json{{"uri", "zentrope://none"}}));
    expectError(request(6, "resources/read", {{"uri", 3}}), 6, ErrorCode::INVALID_PARAMS);
    expectError(request(7, "resources/read"), 7, ErrorCode::INVALID_PARAMS);
    // An exception from a reader is mapped as one from a tool handler is: INTERNAL_ERROR with the
    // exception's own text.
    expectError(request(8, "resources/read", {{"uri", "zentrope://broken"}}), 8, ErrorCode::INTERNAL_ERROR,
                "unreadable");
}

TEST_F(McpServerTest, SetsLogLevel) {
    initialize();
    // The level a session has when the client has not set one.
    EXPECT_EQ(session.logLevel(), "info");
    for (const char* level : {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(resultOf(request(2, "logging/setLevel", {{"level", level}})), Json::object());
        EXPECT_EQ(session.logLevel(), level);
    }
    // An unknown name, the wrong case, a number and no level at all. Names are matched exactly, so
    // "DEBUG" is refused although "debug" is accepted.
    const Json BAD[] = {Json{{"level", "verbose"}}, Json{{"level", "DEBUG"}}, Json{{"level", 3}}, Json::object()};
    for (const Json& params : BAD) {
        SCOPED_TRACE(params.dump());
        expectError(request(3, "logging/setLevel", params), 3, ErrorCode::INVALID_PARAMS);
        // "emergency" is the last level set by the loop above; reordering that list changes what
        // must be expected here.
        EXPECT_EQ(session.logLevel(), "emergency") << "a refused level changes nothing";
    }
}

TEST_F(McpServerTest, RefusesDeepNestingAsParseError) {
    // The first two texts only open containers, a hundred thousand of them, so the reader has to
    // stop at its limit and not follow them down. The third is balanced and one level over
    // kMaxDepth, so depth is its only fault.
    const struct {
        const char* name;
        std::string text;
    } CASES[] = {
        {"Arrays", std::string(100000, '[')},
        {"Objects",
         [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += R"({"a":)";
             return s;
         }()},
        {"ClosedArrays", std::string(JsonRpc::kMaxDepth + 1, '[') + std::string(JsonRpc::kMaxDepth + 1, ']')},
        {"DeepParams", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + std::string(200, '[')
                           + std::string(200, ']') + "}}"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto response = server.handleText(session, c.text);
        ASSERT_TRUE(response);
        EXPECT_LT(response->size(), 400u) << "the detail never quotes the input";
        // The id is null even for the row whose text is a request with id 1, because the text is
        // refused as a whole before any id is taken from it.
        expectError(JsonRpc::parse(*response), nullptr, ErrorCode::PARSE_ERROR, "Parse error");
    }
    // The other side of the limit: exactly kMaxDepth levels are still accepted.
    const std::string deepest = std::string(JsonRpc::kMaxDepth, '[') + std::string(JsonRpc::kMaxDepth, ']');
    EXPECT_NO_THROW(JsonRpc::parse(deepest));
}

TEST_F(McpServerTest, ParseErrorDetailStaysShort) {
    // The parser's own message quotes what it read last, here all 100,000 characters, so without a
    // cut the reply would grow with the input.
    const std::string garbage = "\"" + std::string(100000, 'x'); // an unterminated string
    const auto response = server.handleText(session, garbage);
    ASSERT_TRUE(response);
    EXPECT_LT(response->size(), 400u);
}

// The name goes into the failure trace in place of the text, which may be long or hold bytes that
// do not print.
struct NamedText {
    const char* name;
    std::string text;
};

// A refusal says what the parser itself throws (without its "[json.exception...] "
// prefix, cut at 160 bytes), thrown or handed back.
void expectRefusedAsTheParserDoes(const std::string& text) {
    std::string own;
    try {
        const Json accepted = Json::parse(text); // a text here is one the parser refuses
        ADD_FAILURE() << "the parser accepted " << accepted.dump();
    } catch (const Json::exception& e) {
        own = e.what();
    }
    // Without a message from the parser there is nothing to compare with, so the helper stops
    // here.
    ASSERT_FALSE(own.empty());
    // The message starts with a bracketed exception name; the first "] " ends it, and the 2 steps
    // over these two characters.
    std::string expected = own.substr(own.find("] ") + 2);
    // A longer message becomes 160 bytes plus three dots, 163 in all.
    if (expected.size() > 160) expected = expected.substr(0, 160) + "...";
    expectRefusedWith(text, expected);
}

// What comes out of a message text, and what a refusal says, must be the parser's own.
TEST(JsonRpcTest, ParsesAsTheParserDoes) {
    // Includes the ends of the integer ranges, negative zero, escapes with a surrogate pair, and a
    // repeated key: {"k":1,"j":2,"k":3} comes out as k 3, then j 2.
    const char* accepted[] = {
        "null", "true", "false", "0", "-1", "18446744073709551615", "-9223372036854775808", "1.5e300", "-0.0", "\"s\"",
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})",
        R"({"a":[1,[2,{"b":null}],{}],"c":{"d":[]},"e":[[]]})",
        R"({"k":1,"j":2,"k":3})", // the last value, in the first one's place
        R"(["\u00e9\ud83d\ude00","\n\t\"\\\/"])",
        " \t\r\n[ 1 , {} ]\n",
    };
    for (const char* text : accepted) {
        SCOPED_TRACE(text);
        expectParsedAsTheParserDoes(text);
    }
    const NamedText refused[] = {
        {"empty", ""},
        {"unclosed", "{\"a\":[1"},
        {"trailingComma", "[1,]"},
        {"secondValue", "{} {}"},
        {"badLiteral", "nul"},
        {"outOfRange", "[1e999]"},
        {"controlByte", "\"a\x01\""},
        {"invalidUtf8", "\"\xff\""},
        {"keyNotAString", "{1:2}"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expectRefusedAsTheParserDoes(c.text);
    }
    std::string refusal;
    // This form of parse hands back an empty result and fills in the text instead of throwing. The
    // brackets are never closed, yet depth is reported, so the limit is applied before the end of
    // the text is noticed.
    EXPECT_FALSE(JsonRpc::parse(std::string(JsonRpc::kMaxDepth + 1, '['), refusal));
    EXPECT_EQ(refusal, "nesting deeper than 128 levels");
}

// Long plain strings take a shorter way through the parser; what comes out,
// and what a refusal says, must be the parser's own.
TEST(JsonRpcTest, ParsesLongStringsAsTheParserDoes) {
    const std::string a(10000, 'A');
    // Ends in characters that base64 uses beside letters and digits; they need no escape in JSON.
    const std::string b = std::string(5000, 'b') + "+/=";
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sftp_file_write",)"
                             R"("arguments":{"sftpFileHandle":"h","offset":0,"data":")" + a + R"(","base64":true}}})";
    // Places long strings wherever a shortcut could go wrong: as keys with space before the colon,
    // as a repeated key, and with an escape, a non-ASCII character or a raw 0x7F after thousands
    // of plain bytes. Lengths 4095 and 4096 differ by one so as to fall on both sides of the
    // threshold.
    const NamedText cases[] = {
        {"toolCall", call},
        {"topLevelString", "\"" + a + "\""},
        {"inArraysAndObjects", "[\"" + a + "\",\"short\",{\"k\":\"" + b + "\"},[\"" + a + "\"],\"" + b + "\"]"},
        {"longKeysStayKeys", "{\"" + a + "\":\"" + b + "\",\"" + b + "\" \n\t: \"x\"}"},
        {"escapesAndNonAscii", "{\"e\":\"" + a + "\\n\\u0041\",\"u\":\"" + a + "\xC3\xA9\",\"p\":\"" + b + "\"}"},
        {"duplicateKeys", "{\"d\":\"" + a + "\",\"d\":\"" + b + "\"}"},
        {"aroundTheThreshold", "[\"" + std::string(4095, 'c') + "\",\"" + std::string(4096, 'd') + "\"]"},
        {"spacesEverywhere", " { \"k\" : [ \"" + a + "\" , 1 , null ] } "},
        {"deleteInALongString", "[\"" + a + "\x7F" + a + "\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectParsedAsTheParserDoes(c.text);
    }

    // The parser's message states the position of the fault, so the shorter way must account for
    // the bytes of the long string it passed over, or the texts would differ.
    const NamedText refused[] = {
        {"trailingText", "{\"a\":\"" + a + "\"} x"},
        {"unterminatedAfterALongString", "{\"a\":\"" + a + "\",\"b\":\"abc"},
        {"controlByteAfterALongString", "[\"" + a + "\",\"\x01\"]"},
        {"missingComma", "[\"" + a + "\" \"" + b + "\"]"},
        {"endsInsideAnEscape", "[\"" + a + "\\"},
        {"endsInsideAnEscapeAfterALongString", "{\"a\":\"" + a + "\",\"b\":\"x\\"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expectRefusedAsTheParserDoes(c.text);
        // Held in an allocation of its own size, so that a read past its end is caught.
        const auto exact = std::make_unique<char[]>(c.text.size());
        // A std::string keeps a terminating null behind its text, which would hide a read one byte
        // too far. This array holds the text and nothing more, so a memory checker can notice such
        // a read.
        std::memcpy(exact.get(), c.text.data(), c.text.size());
        std::string refusal;
        EXPECT_FALSE(JsonRpc::parse(std::string_view(exact.get(), c.text.size()), refusal));
        EXPECT_FALSE(refusal.empty());
    }
    const std::string deep = std::string(JsonRpc::kMaxDepth + 1, '[') + "\"" + a + "\"" +
                             std::string(JsonRpc::kMaxDepth + 1, ']');
    // The throwing form puts the detail into the exception's data, which is where the error reply
    // gets it from.
    try {
        JsonRpc::parse(deep);
        ADD_FAILURE() << "accepted";
    } catch (const McpError& e) {
        EXPECT_EQ(e.data(), "nesting deeper than 128 levels");
    }
}

TEST(JsonRpcTest, SerializesInvalidUtf8AsReplacement) {
    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte character that "(" does not
    // continue. That makes two replacements, and the "(" itself is kept.
    const Json message = JsonRpc::notification("notifications/message", {{"data", std::string("a\xff\xc3(b")}});
    const std::string text = JsonRpc::serialize(message);
    EXPECT_EQ(text, R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"a)"
                    "\xEF\xBF\xBD\xEF\xBF\xBD" // one U+FFFD per bad sequence
                    R"((b"}})");
    EXPECT_NO_THROW(JsonRpc::parse(text));
}

// The text must stay what nlohmann's compact dump writes, whatever the value.
TEST(JsonRpcTest, SerializesAsTheCompactDumpDoes) {
    std::string everyAscii;
    // Covers all 128 ASCII bytes, among them the null byte, which appending single characters
    // keeps.
    for (int c = 0; c < 0x80; ++c) everyAscii += static_cast<char>(c);
    const std::string base64Like = std::string(300000, 'A') + "+/=" + std::string(1000, 'z');
    Json withKeys = Json::object();
    // Keys are escaped by the same rules as values, so they get a tab, quotes and non-ASCII
    // letters too.
    withKeys["plain"] = 1;
    withKeys["tab\tkey \"q\""] = "v";
    withKeys["\xC3\xA9t\xC3\xA9"] = "\xE6\xBC\xA2";
    const struct {
        const char* name;
        Json value;
    } cases[] = {
        {"everyAsciiByte", everyAscii},
        {"controlsAtTheEnds", std::string("\x01" "middle\x1F", 8)},
        {"longRunWithEscapesBetween", base64Like + "\n\"\\" + base64Like},
        {"nonAscii", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"nonAsciiAfterEscapes", Json::array({"a\tb", base64Like + "\n\xC3\xA9", "c"})},
        {"invalidUtf8", std::string("ok \xFF\xC3( \"x\"")},
        {"emptyContainers", Json{{"o", Json::object()}, {"a", Json::array()}, {"s", ""}}},
        {"numbersAndLiterals",
         Json::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0.1, -2.5e-300,
                      1e300, true, false, nullptr})},
        {"keys", withKeys},
        {"nested", Json::parse(R"({"a":[{"b":[[],{"c":"d\u0000e"}]},"x"],"f":{"g":{}}})")},
        {"toolAnswer", JsonRpc::result(7, {{"content", Json::array({{{"type", "text"}, {"text", "{\n  \"data\" : \"QUJD\"\n}"}}})},
                                           {"structuredContent", {{"data", "QUJD"}}},
                                           {"isError", false}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = JsonRpc::serialize(c.value);
        // The replace handler is needed for the invalid UTF-8 row, since dump throws on such text
        // by default. The arguments before it ask for no indentation and for non-ASCII characters
        // to be left as they are.
        EXPECT_EQ(text, c.value.dump(-1, ' ', false, Json::error_handler_t::replace));
        // The hint has to be an upper bound for every row, including those where escapes make the
        // text longer than the value.
        EXPECT_GE(JsonRpc::sizeHint(c.value), text.size()); // one allocation, never regrown
        // Passes a temporary copy, because this form consumes its message and c.value is still
        // needed below.
        EXPECT_EQ(JsonRpc::serialize(Json(c.value)), text); // the form that takes the message apart
        if (c.value.is_string()) {
            std::string appended = "x";
            JsonRpc::appendString(appended, c.value.get_ref<const std::string&>());
            // appendString must add the quoted and escaped string behind what is already there,
            // leaving the "x" alone.
            EXPECT_EQ(appended, "x" + text);
        }
    }
    // Runs are scanned eight bytes at a time: a byte that ends one may stand at any place of a word.
    const std::vector<std::string> specials = {"\"", "\\", "\x1F", std::string(1, '\0'), "\x7F", "\n", "\xC3\xA9", "\xFF"};
    for (const std::string& special : specials) {
        // Offsets 0 to 16 put the special byte at every place of the first word and of the second,
        // and at the start of a third.
        for (std::size_t at = 0; at < 17; ++at) {
            // Going through unsigned char makes 0xFF print as 255 and not as a negative number.
            SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(special[0]))
                                            << " after " << at);
            // The twenty plain characters behind it check that scanning resumes correctly after
            // the special byte.
            const Json value = std::string(at, 'x') + special + std::string(20, 'y');
            EXPECT_EQ(JsonRpc::serialize(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
    }
}

// Texts of megabytes are written in pieces when the message is taken apart as
// it goes: wherever a piece ends, in an escape, a character of several bytes
// or a sequence that is not UTF-8, the text is the one written whole.
// Where two texts of megabytes part, so that a failure does not print them whole.
std::size_t firstDifference(const std::string& a, const std::string& b) {
    // Given both ends, mismatch stops at the shorter text. "abc" and "abd" give 2, "ab" and "abc"
    // give 2 as well, and npos stands for equal texts.
    const auto parted = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return parted.first == a.end() && parted.second == b.end() ? std::string::npos
                                                                : static_cast<std::size_t>(parted.first - a.begin());
}

TEST(JsonRpcTest, TakingLongTextsApartWritesWhatTheWholeDoes) {
    // The last row is not valid UTF-8: a byte that never occurs, two characters cut short, an
    // encoded surrogate and an overlong form. Together with the escapes they give a piece many
    // awkward places to end in.
    const std::vector<std::string> pieces = {"a",      "plain text ", "\"",           "\\",           "\n",
                                             "\x01",   "\x7f",        "\xC3\xA9",     "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                             "\xFF",   "\xC3",        "\xE2\x82",     "\xED\xA0\x80", "\xC0\xAF"};
    // The seed is fixed and the raw output is reduced with %, so the same text is built on every
    // run and every platform; the standard's distributions may differ between libraries.
    std::mt19937 random(81);
    // Grown piece by piece to at least 5 << 19 bytes, that is 2,621,440.
    std::string mixed;
    while (mixed.size() < (std::size_t{5} << 19)) mixed += pieces[random() % pieces.size()];
    std::string wide; // no byte below 0x80 for more than a piece's length
    while (wide.size() < (std::size_t{5} << 19)) wide += "\xE6\x97\xA5";
    // The extra 7 keeps the length from being a round number, so the end of the string does not
    // line up with the end of a piece.
    const std::string base64Like((std::size_t{5} << 19) + 7, 'Q');
    // Already serialized, so invalid sequences from the mixed text have been replaced and the
    // result is valid JSON to embed.
    const std::string rawText = JsonRpc::serialize(Json{{"entries", Json::array({mixed.substr(0, 1000), "x"})},
                                                        {"long", base64Like}});

    Json content = Json::object();
    content["mixed"] = mixed;
    content["wide then ascii"] = wide + "tail";
    content["base64"] = base64Like;
    // Holds finished JSON as bytes, which the writer puts into the output as it stands.
    content["raw"] = JsonRpc::rawJson(std::vector<std::uint8_t>(rawText.begin(), rawText.end()));
    // Starting at 12345 and taking 2 << 20 bytes, the cut pays no heed to character boundaries, so
    // the string may begin or end inside one.
    content["list"] = Json::array({wide, "short", mixed.substr(12345, std::size_t{2} << 20)});
    const Json message = JsonRpc::result(9, std::move(content));

    // The message is const, so this writes it whole; the calls below pass temporary copies and so
    // use the form that consumes them.
    const std::string whole = JsonRpc::serialize(message);
    EXPECT_EQ(firstDifference(JsonRpc::serialize(Json(message)), whole), std::string::npos);
    // A prefix and suffix, here the framing of a server-sent event, must wrap the text without
    // changing it.
    EXPECT_EQ(firstDifference(JsonRpc::serialize(Json(message), "data: ", "\n\n"), "data: " + whole + "\n\n"),
              std::string::npos);
    // And what nlohmann's dump writes, with the raw text in its place.
    Json tree = message;
    // dump has to see the embedded JSON as ordinary values. The raw text is itself compact output,
    // so parsing and dumping it again gives the same bytes.
    tree["result"]["raw"] = Json::parse(rawText);
    EXPECT_EQ(firstDifference(whole, tree.dump(-1, ' ', false, Json::error_handler_t::replace)), std::string::npos);
}

TEST(JsonRpcTest, BuildersLeaveOutNullMembers) {
    EXPECT_EQ(JsonRpc::serialize(JsonRpc::request(1, "ping")), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // "b" stays ahead of "a", so members keep the order in which they were given and are not
    // sorted.
    EXPECT_EQ(JsonRpc::serialize(JsonRpc::notification("n", {{"b", 1}, {"a", 2}})),
              R"({"jsonrpc":"2.0","method":"n","params":{"b":1,"a":2}})");
    // The null id is the exception and is written, since an error reply must carry an id even when
    // none is known; the absent data is left out.
    EXPECT_EQ(JsonRpc::serialize(JsonRpc::error(nullptr, -1, "m")),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m"}})");
    EXPECT_EQ(JsonRpc::serialize(JsonRpc::error("x", -1, "m", {{"k", "v"}})),
              R"({"jsonrpc":"2.0","id":"x","error":{"code":-1,"message":"m","data":{"k":"v"}}})");
}

// Server-to-client requests: the response comes back through handleMessage.
class McpSessionTest : public McpServerTest {
protected:
    // Runs session.request on another thread, as a tool handler would.
    std::thread requestAsync(std::chrono::milliseconds timeout, std::function<void(Json)> onResult,
                             std::function<void(const McpError&)> onError) {
        // The callbacks are copied into the thread, but those a test passes refer to its local
        // variables, so the test has to join the thread before it reads them or returns.
        return std::thread([=, this] {
            try {
                // Blocks until the response arrives, the timeout passes or the session closes. The
                // error must be caught here, because an exception leaving a thread function ends
                // the program.
                onResult(session.request("ping", Json::object(), timeout));
            } catch (const McpError& e) {
                onError(e);
            }
        });
    }
};

TEST_F(McpSessionTest, RequestRoundTrip) {
    // Written by the waiting thread and read only after join(), which is what makes the access
    // ordered without a lock.
    Json got;
    std::thread waiter = requestAsync(
        5s, [&](Json r) { got = std::move(r); }, [](const McpError& e) { ADD_FAILURE() << e.what(); });
    // The session picks the id, so the test has to see the request go out before it can answer it.
    Json sent = outbox.waitFor(0);
    EXPECT_EQ(sent["jsonrpc"], "2.0");
    EXPECT_EQ(sent["method"], "ping");
    EXPECT_EQ(sent["params"], Json::object());
    ASSERT_TRUE(sent["id"].is_number_integer());

    // A response naming another id, or the same number as a string, completes nothing.
    EXPECT_FALSE(server.handleMessage(session, {{"jsonrpc", "2.0"}, {"id", sent["id"].dump()}, {"result", 1}}));
    // False reports that no request was waiting for this id, and the real one goes on waiting.
    EXPECT_FALSE(session.completeRequest({{"jsonrpc", "2.0"}, {"id", sent["id"].get<int>() + 100}, {"result", 1}}));
    // handleMessage returns nothing for a response, so the effect shows only in the waiting
    // thread, which wakes with the result.
    EXPECT_FALSE(server.handleMessage(session, {{"jsonrpc", "2.0"}, {"id", sent["id"]}, {"result", {{"pong", true}}}}));
    waiter.join();
    EXPECT_EQ(got, (Json{{"pong", true}}));

    // The next request has its own id.
    std::thread second = requestAsync(
        5s, [](Json) {}, [](const McpError& e) { ADD_FAILURE() << e.what(); });
    Json next = outbox.waitFor(1);
    EXPECT_NE(next["id"], sent["id"]);
    // Answers through handleText this time, so a response that arrives as text also finds its
    // request.
    server.handleText(session, JsonRpc::serialize(JsonRpc::result(next["id"], Json::object())));
    second.join();
}

TEST_F(McpSessionTest, RequestFailsWithClientErrorTimeoutOrClose) {
    int code = 0;
    std::string message;
    Json data;
    auto fail = [](Json r) { ADD_FAILURE() << "unexpected result " << r; };
    // Runs on the waiting thread; each join() below comes before the values are read.
    auto record = [&](const McpError& e) {
        code = e.code();
        message = e.what();
        data = e.data();
    };

    std::thread refused = requestAsync(5s, fail, record);
    Json sent = outbox.waitFor(0);
    // The client's code, message and data must reach the caller of request() unchanged, as an
    // McpError.
    server.handleMessage(session, JsonRpc::error(sent["id"], -32601, "Method not found", {{"m", "ping"}}));
    refused.join();
    EXPECT_EQ(code, -32601);
    EXPECT_EQ(message, "Method not found");
    EXPECT_EQ(data, (Json{{"m", "ping"}}));

    // Taken before the thread starts, so the measured time cannot come out shorter than the
    // timeout itself.
    const auto start = std::chrono::steady_clock::now();
    std::thread timedOut = requestAsync(100ms, fail, record);
    timedOut.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(code, ErrorCode::INTERNAL_ERROR);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(message.rfind("Request timed out", 0), 0u) << message;
    // A response after the time-out is ignored.
    EXPECT_FALSE(session.completeRequest(JsonRpc::result(outbox.waitFor(1)["id"], Json::object())));

    // The long timeout makes sure that close() is what ends this wait.
    std::thread closed = requestAsync(30s, fail, record);
    // Waits for the third request to go out, so that close() meets a request already under way and
    // not one still to be made.
    outbox.waitFor(2);
    session.close();
    closed.join();
    EXPECT_EQ(code, ErrorCode::INTERNAL_ERROR);
    EXPECT_EQ(message, "Session closed");

    EXPECT_TRUE(session.isClosed());
    // On a closed session a request fails with an exception, whereas the notify below is dropped
    // silently, as it has no caller waiting for an answer.
    EXPECT_THROW(session.request("ping", nullptr, 1s), McpError);
    session.notify("notifications/message", {{"level", "info"}});
    // The three messages are the requests that were refused, timed out and closed.
    EXPECT_EQ(outbox.size(), 3u) << "nothing is sent after close";
}

TEST_F(McpSessionTest, NotifySendsANotification) {
    // A notification carries no id, so nothing is recorded as waiting and no answer is expected.
    session.notify("notifications/message", {{"level", "info"}, {"data", "hello"}});
    EXPECT_EQ(JsonRpc::serialize(outbox.waitFor(0)),
              R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hello"}})");
}

} // namespace
} // namespace mcp::protocol
