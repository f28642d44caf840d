/*
 * Tests an MCP server's HTTP endpoint from outside: real clients on loopback sockets post
 * JSON-RPC, hold event streams open and check statuses, headers and bodies. A fixture owns the
 * server, its tools, the transport and the HTTP server; a test sets its options, calls start,
 * opens a session with initialize, and sends the session id it got back with later requests. Calls
 * that must stall run on background threads, and counters shared with the tool handlers tell a
 * test when a handler has really begun or ended. The global allocation operators are replaced here
 * as well, so that a handler can make the next allocation on its own thread fail.
 */
#include "mcp/protocol/StreamableHttpServerTransport.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/util/TestTime.hpp"
#include "BeastTestClient.hpp"
#include "StallingTools.hpp"

#include "mcp/protocol/HttpServer.hpp"
#include "mcp/protocol/JsonRpc.hpp"
#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/McpSession.hpp"

// Making an answer fails only when memory runs out; the tests make the next
// allocation on a thread fail instead. Every replaceable form that the aligned
// ones do not cover is replaced, so that the sanitizer sees malloc paired with free.
namespace {
// Number of coming allocations on this thread that fail; zero means normal service. Being
// thread-local, a count set inside a handler leaves the client threads and the other server
// threads alone.
thread_local int tFailingAllocations = 0;

// Uses up one planned failure per call, so a count of 1 fails one allocation and lets the next
// succeed. A size of zero becomes one byte, because malloc(0) may return null, which callers of
// operator new would take for a lack of memory.
void* allocate(std::size_t size) {
    if (tFailingAllocations > 0) {
        --tFailingAllocations;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}
// The ordinary forms of operator new must never return null, so a failure, planned or real,
// becomes std::bad_alloc here.
void* allocateOrThrow(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
// The nothrow forms draw on the same countdown but report the failure as null, as their callers
// expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// Every delete form ends in free, which matches the malloc above and ignores null.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace mcp::protocol {
namespace {

using namespace std::chrono_literals;
using Options = StreamableHttpServerTransport::Options;
using testsupport::BeastTestClient;
using testsupport::HttpHeaders;
using Result = std::optional<testsupport::HttpResponse>;

// The default for posts. With both types on offer the transport answers in plain JSON; a test that
// wants the event form sends its own Accept header instead.
const HttpHeaders kBothAccepted = {{"Accept", "application/json, text/event-stream"}};

// This is the one request the tests send without a session id and still expect to succeed, since
// its reply is what hands out the id.
std::string initializeBody(int id = 1) {
    return JsonRpc::serialize(JsonRpc::request(
        id, "initialize",
        {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}}}}));
}

// The id chosen here is also the one a later cancellation has to name to reach this call.
std::string callBody(int id, const std::string& tool) {
    return JsonRpc::serialize(JsonRpc::request(id, "tools/call", {{"name", tool}, {"arguments", Json::object()}}));
}

// Waits on a condition the server changes; false when it never holds.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds timeout = 10s) {
    // The steady clock keeps the deadline right even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // time-out, and one that came true during the last sleep still counts.
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The result must hold a response, so callers assert that first. A body without an error member
// makes at() throw, which fails the test rather than yielding a null to compare with.
Json errorOf(const Result& result) {
    return Json::parse(result->body).at("error");
}

// The data lines of an SSE text, one JSON message each.
std::vector<Json> sseMessages(const std::string& text) {
    std::vector<Json> messages;
    std::size_t at = 0;
    // In "event: message\ndata: {}\n\n" the marker is found at 15 and the line ends at 23, so the
    // payload starts at 21 and is 23 - 15 - 6 = 2 characters long. The search then goes on from
    // the line's end.
    while ((at = text.find("data: ", at)) != std::string::npos) {
        const auto end = text.find('\n', at);
        messages.push_back(Json::parse(text.substr(at + 6, end - at - 6)));
        at = end;
    }
    return messages;
}

// A client's GET stream read on a thread of its own.
class StreamReader {
public:
    // The thread is started in the body, not in the initialiser list, so that the mutex, the
    // condition variable and the text exist before it touches them.
    StreamReader(int port, const std::string& session) : client_("127.0.0.1", port, testsupport::scaled(60s)) {
        thread_ = std::thread([this, session] {
            const HttpHeaders headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}};
            auto result = client_.stream("/mcp", headers, [this](const char* data, std::size_t size) {
                {
                    // The lock covers just the append and is released before the notification, so
                    // a woken waiter does not at once block on the mutex again.
                    std::scoped_lock lock(mutex_);
                    text_.append(data, size);
                }
                changed_.notify_all();
                return true;
            });
            // Status and end flag change under one lock, so whoever sees the stream ended also
            // sees its final status. A status of -1 means that no response came at all.
            std::scoped_lock lock(mutex_);
            status_ = result ? result->status : -1;
            ended_ = true;
            changed_.notify_all();
        });
    }
    // The client has to be stopped before the join: the server may keep the stream open, and the
    // thread would then stay inside its read. The join must precede the destruction of the
    // members, which the thread uses until its end.
    ~StreamReader() {
        client_.stop();
        thread_.join();
    }

    // Waits until the stream holds a message that matches.
    Json waitFor(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        Json found;
        // Each wake-up parses the whole text again from its start, so a message that arrived
        // before the call is found too. For the same reason a second call with the same condition
        // returns the same message; a caller that wants a later one must exclude the first.
        changed_.wait_for(lock, timeout, [&] {
            for (const Json& m : sseMessages(text_))
                if (match(m)) {
                    found = m;
                    return true;
                }
            // A stream that has ended brings nothing more, so the wait stops early. Without a
            // match the result stays a null Json, as it does after a time-out.
            return ended_;
        });
        return found;
    }
    // Returns whether the stream has ended by then; a time-out of zero just asks for the present
    // state.
    bool waitEnded(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
    }
    // Zero as long as the stream is still being read, so zero also tells a test that the server
    // did not refuse it. The real status appears once the stream has ended.
    int status() {
        std::scoped_lock lock(mutex_);
        return status_;
    }
    bool receivedAny() {
        std::scoped_lock lock(mutex_);
        return !text_.empty();
    }

private:
    BeastTestClient client_;
    // Guards the text, the end flag and the status, which the reader thread writes and the test
    // thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Everything received so far; nothing is removed, which lets waitFor look back at earlier
    // messages.
    std::string text_;
    bool ended_ = false;
    int status_ = 0;
    std::thread thread_;
};

// Each test gets a fresh server with its tools registered but nothing listening yet. Settings such
// as the cap on running calls can therefore still be changed before start.
class StreamableHttpServerTransportTest : public ::testing::Test {
protected:
    // The setting holds for the whole process. By default a write to a socket whose peer has gone
    // would raise SIGPIPE and kill the test program instead of returning an error.
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN); // the test's own client threads write to sockets too
    }

    StreamableHttpServerTransportTest() {
        server.addTool({"slow", "", Json{{"type", "object"}}, [this](const Json&, McpSession&) {
                            // The incremented value is this call's own view of how many run at
                            // once, itself included.
                            const int running = ++running_;
                            // Raises the recorded peak unless it is already as high. With running
                            // 3 and a peak of 1, the exchange stores 3 but leaves seen at 1; the
                            // next exchange fails, loads 3 into seen, and the loop ends. A failed
                            // exchange caused by another thread reloads seen in the same way.
                            for (int seen = maxRunning.load(); running > seen;) maxRunning.compare_exchange_weak(seen, running);
                            // Long enough for calls sent together to overlap, which is what the
                            // peak is meant to show.
                            std::this_thread::sleep_for(400ms);
                            --running_;
                            return CallToolResult::text("done");
                        }});
        // Sends a notification outside the call's own reply, so it travels on the session's GET
        // stream, while the POST is answered with "sent".
        server.addTool({"notify", "", Json{{"type", "object"}}, [](const Json&, McpSession& session) {
                            session.notify("notifications/message", {{"level", "info"}, {"data", "hello"}});
                            return CallToolResult::text("sent");
                        }});
        // Turns a failed request to the client into an error result, so that the test can read the
        // outcome from the reply to its POST.
        server.addTool({"askClient", "", Json{{"type", "object"}}, [](const Json&, McpSession& session) {
                            try {
                                session.request("ping", nullptr, 20s);
                                return CallToolResult::text("answered");
                            } catch (const McpError& e) {
                                return CallToolResult::text(e.what(), true);
                            }
                        }});
        // The return type is spelled out because a body that only throws would be deduced as
        // returning void.
        server.addTool({"throwsBadAlloc", "", Json{{"type", "object"}}, [](const Json&, McpSession&) -> CallToolResult {
                            throw std::bad_alloc();
                        }});
        // An int is no std::exception, so it has no text to pass on and slips past handlers that
        // catch by that base class.
        server.addTool({"throwsInt", "", Json{{"type", "object"}}, [](const Json&, McpSession&) -> CallToolResult {
                            throw 7;
                        }});
        // Its answer cannot be made, after its cancellation or at once.
        for (const bool afterCancel : {true, false})
            server.addTool({afterCancel ? "failsAfterCancel" : "failsToAnswer", "", Json{{"type", "object"}},
                            [this, afterCancel](const Json&, McpSession&) -> CallToolResult {
                                if (afterCancel) {
                                    // Shared, because the hook keeps its own copy and is run by
                                    // whoever cancels, while this handler waits on the future.
                                    auto fired = std::make_shared<std::promise<void>>();
                                    auto cancelled = fired->get_future();
                                    const auto call = CallCancellation::current();
                                    const auto hook = call->onCancel([fired] { fired->set_value(); });
                                    // Counted once the hook is in place. The test waits for this
                                    // count before it cancels, so the cancellation finds the hook
                                    // registered.
                                    ++failingStarted;
                                    // Bounded, so that a cancellation that never comes fails the
                                    // test instead of hanging the handler.
                                    cancelled.wait_for(10s);
                                    call->removeOnCancel(hook);
                                }
                                // Set as the last step before the throw, so that nothing in this
                                // handler uses up the failure. It works because the answer is
                                // built on the thread that ran the handler, whose counter this is.
                                tFailingAllocations = 1; // the -32603 answer's first allocation
                                throw 7;
                            }});
        // Adds the tools "stall" and "stubborn" that the cancellation tests call, and records when
        // their runs start and end.
        stalling.addTo(server);
    }

    // Called by the test itself, after any change to the server. The endpoint is mounted before
    // the server starts, so the first request already finds it.
    void start(Options options = {}) {
        transport = std::make_unique<StreamableHttpServerTransport>(server, std::move(options));
        transport->mount(http);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // the number it chose is kept for the clients.
        port = http.bind("127.0.0.1", 0);
        ASSERT_GT(port, 0);
        http.start();
    }

    // Closing the transport ends the open streams before the HTTP server is stopped. A test that
    // closed it already does so a second time here, and one that never called start has no
    // transport.
    void TearDown() override {
        if (transport) transport->close();
        http.stop();
    }

    // Every post uses a client of its own, so posts can run on several threads without sharing a
    // connection. An empty result means that no response came.
    Result post(const std::string& body, const HttpHeaders& headers = kBothAccepted,
                const std::string& contentType = "application/json", const std::string& path = "/mcp") {
        BeastTestClient client("127.0.0.1", port);
        return client.post(path, headers, body, contentType);
    }

    Result postIn(const std::string& session, const std::string& body) {
        HttpHeaders headers = kBothAccepted;
        headers.emplace_back("Mcp-Session-Id", session);
        return post(body, headers);
    }

    // Uses EXPECT because the fatal ASSERT macros need a function that returns void. After a
    // failure the caller gets an empty string, or whatever the header held, and goes on.
    std::string initialize() {
        auto result = post(initializeBody());
        EXPECT_TRUE(result && result->status == 200);
        return result ? result->header("Mcp-Session-Id") : std::string();
    }

    // A POST on a thread of its own, for a call that stalls.
    std::thread postInBackground(const std::string& session, const std::string& body, Result& into,
                                 HttpHeaders headers = kBothAccepted) {
        headers.emplace_back("Mcp-Session-Id", session);
        // Body and headers are copied into the thread, but the result is written through a
        // reference. The caller's variable must outlive the thread and may be read only after the
        // join.
        return std::thread([this, body, headers, &into] { into = post(body, headers); });
    }
    // Takes the id as Json because its type counts: the number 7 and the string "7" name different
    // requests.
    Result cancel(const std::string& session, const Json& requestId) {
        return postIn(session, JsonRpc::serialize(JsonRpc::notification("notifications/cancelled",
                                                                        {{"requestId", requestId}})));
    }

    // Declared before the transport that is built on it, so it is destroyed after it.
    McpServer server{{"test-server", "1.0"}, "instructions"};
    ::testsupport::StallingTools stalling;
    // Null until start has run, since each test chooses its own options.
    std::unique_ptr<StreamableHttpServerTransport> transport;
    HttpServer http;
    int port = 0;
    // Highest number of "slow" calls seen running at the same time.
    std::atomic<int> maxRunning{0};
    // Grows over the whole test, so a test with several cases compares it with the value it read
    // before the call.
    std::atomic<int> failingStarted{0};

private:
    std::atomic<int> running_{0};
};

TEST_F(StreamableHttpServerTransportTest, InitializeOpensASessionWithAnUnguessableId) {
    start();
    auto first = post(initializeBody());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->header("Content-Type"), "application/json");
    const Json reply = Json::parse(first->body);
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], "test-server");

    const std::string id = first->header("Mcp-Session-Id");
    // 64 characters from the sixteen hexadecimal digits give room for 64 * 4 = 256 bits.
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The second session must get another id and must not replace the first: the count below is 2,
    // and the ping after it still goes to the first.
    EXPECT_NE(initialize(), id);
    EXPECT_EQ(transport->sessionCount(), 2u);

    auto ping = postIn(id, JsonRpc::serialize(JsonRpc::request(2, "ping")));
    ASSERT_TRUE(ping);
    // Compared as parsed JSON, so the order of the members does not matter.
    EXPECT_EQ(Json::parse(ping->body), Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
}

// A failed initialize must leave nothing in the session table, and the client must not be given an
// id it could go on using.
TEST_F(StreamableHttpServerTransportTest, RefusedInitializeLeavesNoSession) {
    start();
    auto result = post(JsonRpc::serialize(JsonRpc::request(1, "initialize", Json::object()))); // no protocolVersion
    ASSERT_TRUE(result);
    EXPECT_EQ(Json::parse(result->body)["error"]["code"], ErrorCode::INVALID_PARAMS);
    EXPECT_FALSE(result->hasHeader("Mcp-Session-Id"));
    EXPECT_EQ(transport->sessionCount(), 0u);
}

TEST_F(StreamableHttpServerTransportTest, EveryMethodNeedsAKnownSession) {
    start();
    // With one session open, the refusals below cannot come merely from the table being empty.
    initialize();
    // The two statuses tell the client different things: 400 that its request lacks the id, 404
    // that the session it names does not exist, upon which MCP clients initialize anew.
    const struct {
        const char* name;
        const char* session; // null: no header
        int status;
        int code;
    } cases[] = {{"NoHeader", nullptr, 400, -32000}, {"Unknown", "00ff", 404, -32001}};
    for (const auto& c : cases) {
        HttpHeaders headers = {{"Accept", "application/json, text/event-stream"}};
        if (c.session) headers.emplace_back("Mcp-Session-Id", c.session);
        BeastTestClient client("127.0.0.1", port);
        SCOPED_TRACE(c.name);
        // One of each kind: a request, a notification, opening the stream, and ending the session.
        // Even the notification, which normally has no reply body, is refused with a JSON-RPC
        // error.
        const Result results[] = {
            client.post("/mcp", headers, JsonRpc::serialize(JsonRpc::request(2, "ping")), "application/json"),
            client.post("/mcp", headers, JsonRpc::serialize(JsonRpc::notification("notifications/initialized")),
                        "application/json"),
            client.get("/mcp", headers), client.del("/mcp", headers)};
        for (const auto& result : results) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status);
            EXPECT_EQ(errorOf(result)["code"], c.code);
        }
    }
}

TEST_F(StreamableHttpServerTransportTest, NotificationsAndResponsesGet202WithoutBody) {
    start();
    const std::string id = initialize();
    // The second message answers a request 77 that the server never sent. It is accepted like any
    // other response, as there is nobody to report the mismatch to.
    for (const Json& message : {JsonRpc::notification("notifications/initialized"),
                                Json::parse(R"({"jsonrpc":"2.0","id":77,"result":{}})")}) {
        SCOPED_TRACE(message.dump());
        auto result = postIn(id, JsonRpc::serialize(message));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 202);
        EXPECT_EQ(result->body, "");
    }
}

TEST_F(StreamableHttpServerTransportTest, PostChecksMediaTypesAndBody) {
    start();
    const std::string id = initialize();
    const std::string ping = JsonRpc::serialize(JsonRpc::request(5, "ping"));
    // Media types match in any letter case and with parameters after them, and a quality of 0
    // counts as a refusal of that type. The last two bodies differ in kind: the first is no JSON
    // at all and gives a parse error, while the batch is valid JSON but an array, hence an invalid
    // request.
    const struct {
        const char* name;
        const char* accept;
        const char* contentType;
        std::string body;
        int status;
        int code; // 0: a reply to the ping
    } cases[] = {
        {"BothAccepted", "application/json, text/event-stream", "application/json", ping, 200, 0},
        {"JsonWithCharset", "application/json", "Application/JSON; charset=utf-8", ping, 200, 0},
        {"Wildcard", "*/*", "application/json", ping, 200, 0},
        {"NeitherAccepted", "text/html", "application/json", ping, 406, -32000},
        {"RefusedByQuality", "application/json;q=0, text/html", "application/json", ping, 406, -32000},
        {"NotJson", "application/json", "text/plain", ping, 415, -32000},
        {"Unparsable", "application/json", "application/json", "{\"jsonrpc\":", 400, ErrorCode::PARSE_ERROR},
        {"Batch", "application/json", "application/json", "[" + ping + "]", 400, ErrorCode::INVALID_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = post(c.body, {{"Accept", c.accept}, {"Mcp-Session-Id", id}}, c.contentType);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        if (c.code == 0) {
            EXPECT_EQ(result->header("Content-Type"), "application/json");
            EXPECT_EQ(Json::parse(result->body)["id"], 5);
        } else {
            EXPECT_EQ(errorOf(result)["code"], c.code);
        }
    }
}

TEST_F(StreamableHttpServerTransportTest, ClientThatAcceptsOnlyEventStreamGetsTheReplyAsOneEvent) {
    start();
    const std::string id = initialize();
    auto result = post(JsonRpc::serialize(JsonRpc::request(9, "ping")),
                       {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->header("Content-Type"), "text/event-stream");
    // The exact bytes matter: an event ends at its blank line, so without the second newline a
    // client would keep waiting for the rest. The body holds this one event and then ends.
    EXPECT_EQ(result->body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n\n");
}

// Whatever a handler throws, the request gets its one answer, -32603 with the
// exception's text where it has one, as JSON or as the stream's one event.
TEST_F(StreamableHttpServerTransportTest, HandlersThatThrowAnythingAreAnsweredWithInternalError) {
    start();
    const std::string id = initialize();
    // The first exception has a text to pass on; the second has none and gets the general wording.
    const struct {
        const char* tool;
        const char* text;
    } CASES[] = {{"throwsBadAlloc", "std::bad_alloc"}, {"throwsInt", "Internal error"}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.tool);
        // The same id serves all four calls. That works because each one has been answered before
        // the next is sent.
        const std::string expected = JsonRpc::serialize(JsonRpc::error(4, ErrorCode::INTERNAL_ERROR, c.text));
        auto json = post(callBody(4, c.tool), {{"Accept", "application/json, text/event-stream"}, {"Mcp-Session-Id", id}});
        ASSERT_TRUE(json);
        EXPECT_EQ(json->status, 200);
        EXPECT_EQ(json->body, expected);
        auto events = post(callBody(4, c.tool), {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}});
        ASSERT_TRUE(events);
        EXPECT_EQ(events->body, "event: message\ndata: " + expected + "\n\n");
    }
}

// When even the -32603 answer cannot be made, the transport answers it, unless
// the call was cancelled first: then nothing, as for any cancelled call.
TEST_F(StreamableHttpServerTransportTest, CallWhoseAnswerCannotBeMadeIsAnsweredUnlessCancelled) {
    start();
    const std::string id = initialize();
    // The handler throws an int, yet the text is that of bad_alloc: the failed allocation while
    // the first answer was being made is the error finally reported. Only one allocation fails, so
    // this second answer can be built.
    const std::string internalError =
        JsonRpc::serialize(JsonRpc::error(6, ErrorCode::INTERNAL_ERROR, "std::bad_alloc"));
    // A cancelled call gives an empty body in both forms, but the status differs: 202 for plain
    // JSON, 200 for a client that takes only an event stream.
    const struct {
        const char* tool;
        const char* accept;
        int status;
        std::string body;
    } cases[] = {
        {"failsAfterCancel", "application/json, text/event-stream", 202, ""},
        {"failsAfterCancel", "text/event-stream", 200, ""},
        {"failsToAnswer", "application/json, text/event-stream", 200, internalError},
        {"failsToAnswer", "text/event-stream", 200, "event: message\ndata: " + internalError + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " / " + c.accept);
        const bool cancelling = std::string(c.tool) == "failsAfterCancel";
        // Read before the call is sent; read later, it might already include this call, and the
        // wait below would never end well.
        const int started = failingStarted.load();
        Result answer;
        std::thread call = postInBackground(id, callBody(6, c.tool), answer, {{"Accept", c.accept}});
        if (cancelling) {
            // Cancelling before the handler has set its hook would test a different order of
            // events from the one meant here.
            ASSERT_TRUE(eventually([&] { return failingStarted.load() > started; }));
            EXPECT_EQ(cancel(id, 6)->status, 202);
        }
        call.join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }
    // The session must still serve requests after four calls whose answers failed.
    auto ping = postIn(id, JsonRpc::serialize(JsonRpc::request(7, "ping")));
    ASSERT_TRUE(ping);
    EXPECT_EQ(Json::parse(ping->body)["result"], Json::object());
}

TEST_F(StreamableHttpServerTransportTest, DeleteEndsTheSession) {
    start();
    const std::string id = initialize();
    BeastTestClient client("127.0.0.1", port);
    auto deleted = client.del("/mcp", {{"Mcp-Session-Id", id}});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200);
    // Checked right after the response, so the session has to leave the table before the DELETE is
    // answered.
    EXPECT_EQ(transport->sessionCount(), 0u);

    auto after = postIn(id, JsonRpc::serialize(JsonRpc::request(2, "ping")));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 404);
    // A second DELETE finds no session and gets the same 404 as any other request with that id.
    auto again = client.del("/mcp", {{"Mcp-Session-Id", id}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
}

TEST_F(StreamableHttpServerTransportTest, ProtocolVersionHeaderMustBeSupported) {
    start();
    const std::string id = initialize();
    // The header is checked against a list, not a range: 2025-06-19 lies between two accepted
    // dates and is still refused.
    const struct {
        const char* version; // null: no header, read as 2025-03-26
        int status;
    } cases[] = {{nullptr, 200}, {"2025-03-26", 200}, {"2025-11-25", 200}, {"2024-11-05", 200},
                 {"1999-01-01", 400}, {"2025-06-19", 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "absent");
        HttpHeaders headers = {{"Accept", "application/json"}, {"Mcp-Session-Id", id}};
        if (c.version) headers.emplace_back("MCP-Protocol-Version", c.version);
        auto result = post(JsonRpc::serialize(JsonRpc::request(3, "ping")), headers);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        if (c.status == 400) {
            // The refusal has to name a supported version, so that the client learns what it may
            // send instead.
            EXPECT_NE(errorOf(result)["message"].get<std::string>().find("2025-11-25"), std::string::npos);
        }
    }
}

TEST_F(StreamableHttpServerTransportTest, ForeignOriginsAndHostsAreForbidden) {
    Options options;
    options.loopbackOnlyHost = true;
    options.allowedOrigins = {"https://app.example.com", " http://tool.example.org:8080 "};
    start(options);
    // Loopback origins pass on any port, but a listed origin has to match in full, so port 444 is
    // refused although its host is listed. The host is compared as a whole too: a name that merely
    // begins with "localhost." is foreign.
    const struct {
        const char* name;
        const char* header;
        const char* value;
        int status;
    } cases[] = {
        {"LocalhostOrigin", "Origin", "http://localhost:3000", 200},
        {"LoopbackV4Origin", "Origin", "https://127.0.0.1", 200},
        {"LoopbackV6Origin", "Origin", "http://[::1]:8080", 200},
        {"ListedOrigin", "Origin", "https://app.example.com", 200},
        {"ListedOriginTrimmed", "Origin", "HTTP://tool.example.org:8080", 200},
        {"ForeignOrigin", "Origin", "http://evil.example.com", 403},
        {"ListedHostOtherPort", "Origin", "https://app.example.com:444", 403},
        {"LookalikeOrigin", "Origin", "http://localhost.evil.example.com", 403},
        {"OpaqueOrigin", "Origin", "null", 403},
        {"OtherScheme", "Origin", "file://localhost", 403},
        {"LocalhostHost", "Host", "localhost:1234", 200},
        {"V6Host", "Host", "[::1]:99", 200},
        {"V4Host", "Host", "127.0.0.1", 200},
        {"ForeignHost", "Host", "evil.example.com", 403},
        {"ForeignHostWithPort", "Host", "evil.example.com:80", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An initialize needs no session, so the header under test alone decides the status.
        auto result = post(initializeBody(), {{"Accept", "application/json"}, {c.header, c.value}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
    }
}

// The default options leave the Host check off, which a server reached under a public name needs.
TEST_F(StreamableHttpServerTransportTest, HostIsFreeWhenNotBoundToLoopback) {
    start();
    auto result = post(initializeBody(), {{"Accept", "application/json"}, {"Host", "mcp.example.com:7693"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
}

TEST_F(StreamableHttpServerTransportTest, ServesTheEndpointPathOnly) {
    Options options;
    options.endpoint = "/api.v1/mcp";
    start(options);
    // The dot has to be taken literally. Were the endpoint used as a regular expression unescaped,
    // "/apixv1/mcp" would match too. Paths below and above the endpoint, and the usual "/mcp", are
    // not served either.
    const struct {
        const char* path;
        int status;
    } cases[] = {{"/api.v1/mcp", 200}, {"/apixv1/mcp", 404}, {"/api.v1/mcp/x", 404}, {"/api.v1", 404}, {"/mcp", 404}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = post(initializeBody(), kBothAccepted, "application/json", c.path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
    }
}

TEST_F(StreamableHttpServerTransportTest, GetStreamCarriesPingsAndNotifications) {
    Options options;
    // Short, so that two pings arrive well within the five seconds that waitFor allows each.
    options.keepAliveInterval = 200ms;
    start(options);
    const std::string id = initialize();
    ASSERT_EQ(postIn(id, callBody(2, "notify"))->status, 200); // before the stream: kept for it

    StreamReader stream(port, id);
    const Json early = stream.waitFor([](const Json& m) { return m.value("method", "") == "notifications/message"; });
    EXPECT_EQ(early["params"]["data"], "hello");

    // This ping is a request from the server with an id of its own. The client cannot reply on the
    // stream, so it posts the response.
    const Json ping = stream.waitFor([](const Json& m) { return m.value("method", "") == "ping"; });
    ASSERT_TRUE(ping.contains("id")) << "no ping within the wait";
    auto answer = postIn(id, JsonRpc::serialize(JsonRpc::result(ping["id"], Json::object())));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 202);

    // A later ping has a new id: the answered one was completed, not left waiting.
    const Json next = stream.waitFor([&](const Json& m) { return m.value("method", "") == "ping" && m["id"] != ping["id"]; });
    EXPECT_TRUE(next.contains("id"));

    BeastTestClient second("127.0.0.1", port);
    // A session has at most one stream, so a second GET is refused and the first goes on; the
    // count below stays at 1.
    auto conflict = second.get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}});
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->status, 409);
    EXPECT_EQ(transport->openStreamCount(), 1u);
}

TEST_F(StreamableHttpServerTransportTest, AVanishedStreamClientLeavesRoomForANewStream) {
    start();
    const std::string id = initialize();
    // Held by pointer so that the test can destroy the reader, and with it the connection, in the
    // middle of the test.
    auto stream = std::make_unique<StreamReader>(port, id);
    while (transport->openStreamCount() == 0) std::this_thread::sleep_for(5ms);
    stream.reset(); // the client goes without a word; the next heartbeat write fails

    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (transport->openStreamCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(transport->openStreamCount(), 0u);
    StreamReader again(port, id);
    // Ends when the new stream is counted or has been refused; waitEnded doubles as the pause
    // between two looks.
    while (transport->openStreamCount() == 0 && !again.waitEnded(20ms)) {}
    EXPECT_EQ(again.status(), 0); // streaming, not refused with 409
    EXPECT_EQ(transport->openStreamCount(), 1u);
}

TEST_F(StreamableHttpServerTransportTest, RequestToAClientWithoutStreamFailsAtOnce) {
    start();
    const std::string id = initialize();
    // The tool itself would wait 20 s for the client. Less than 5 s therefore shows that the
    // missing stream was noticed and no time-out ran its course.
    const auto began = std::chrono::steady_clock::now();
    auto result = postIn(id, callBody(2, "askClient"));
    ASSERT_TRUE(result);
    const Json reply = Json::parse(result->body);
    EXPECT_TRUE(reply["result"]["isError"].get<bool>());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s); // not the 20 s time-out
}

// A stream can only be sent as events, so a GET that accepts just JSON has nothing to receive and
// gets 406.
TEST_F(StreamableHttpServerTransportTest, GetNeedsEventStreamAccepted) {
    start();
    const std::string id = initialize();
    BeastTestClient client("127.0.0.1", port);
    auto result = client.get("/mcp", {{"Accept", "application/json"}, {"Mcp-Session-Id", id}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 406);
}

TEST_F(StreamableHttpServerTransportTest, ToolCallsOfOneSessionRunConcurrently) {
    start();
    const std::string id = initialize();
    std::vector<std::thread> calls;
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed.
    std::vector<int> statuses(3, 0);
    for (int i = 0; i < 3; ++i)
        calls.emplace_back([&, i] {
            auto result = postIn(id, callBody(10 + i, "slow"));
            statuses[i] = result ? result->status : -1;
        });
    for (auto& call : calls) call.join();
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
    // The peak reaches 3 only if all three handlers were inside their 400 ms sleep together; calls
    // run one after another would leave it at 1.
    EXPECT_EQ(maxRunning.load(), 3);
}

TEST_F(StreamableHttpServerTransportTest, OpenStreamsAreBounded) {
    start();
    std::vector<std::unique_ptr<StreamReader>> streams;
    // Each reader needs a session of its own, since a second stream in the same session would be
    // refused with 409 and never count towards the bound.
    for (std::size_t i = 0; i < StreamableHttpServerTransport::kMaxGetStreams; ++i)
        streams.push_back(std::make_unique<StreamReader>(port, initialize()));
    // A bound on a loaded machine, not a speed goal: 1024 readers take a while to connect.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(60s);
    while (transport->openStreamCount() < StreamableHttpServerTransport::kMaxGetStreams &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // How the readers whose stream ended ended: their status (-1: the client
    // gave up or was cut off), and whether any event had come first.
    std::map<std::string, int> ended;
    // Asked with a zero time-out, so readers that are still streaming are skipped at once. The
    // tally serves only as the message of the assertion below.
    for (const auto& stream : streams)
        if (stream->waitEnded(0ms))
            ++ended[std::to_string(stream->status()) + (stream->receivedAny() ? " after data" : " before data")];
    std::string endings;
    for (const auto& [how, count] : ended) endings += " " + std::to_string(count) + " ended with " + how + ";";
    ASSERT_EQ(transport->openStreamCount(), StreamableHttpServerTransport::kMaxGetStreams) << endings;

    // Opening another session still works at the bound; its stream is what gets refused, with 405
    // to tell it from the 409 for a second stream in one session.
    const std::string id = initialize();
    BeastTestClient client("127.0.0.1", port);
    auto refused = client.get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 405);
    // Requests still find workers.
    auto ping = postIn(id, JsonRpc::serialize(JsonRpc::request(2, "ping")));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

TEST_F(StreamableHttpServerTransportTest, CloseEndsStreamsAndLaterRequestsGet503) {
    start();
    const std::string id = initialize();
    ASSERT_EQ(postIn(id, callBody(2, "notify"))->status, 200); // kept for the stream
    StreamReader stream(port, id);
    // Its first message proves the stream answered: a count alone can be seen
    // before the session took the stream, and a close then refuses it with 404.
    const Json first = stream.waitFor([](const Json& m) { return m.value("method", "") == "notifications/message"; });
    ASSERT_EQ(first["params"]["data"], "hello");

    // Two threads close at the same time, and both calls have to return; TearDown later closes a
    // third time.
    std::thread other([this] { transport->close(); });
    transport->close();
    other.join();
    EXPECT_TRUE(stream.waitEnded(5s));
    // The stream had been answered before the close, so it ends as a normal 200 and not as an
    // error.
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(transport->sessionCount(), 0u);

    auto result = post(initializeBody());
    ASSERT_TRUE(result);
    // The HTTP server itself still runs and passes the request on; it is the closed transport that
    // refuses new sessions.
    EXPECT_EQ(result->status, 503);
}

TEST_F(StreamableHttpServerTransportTest, IdleSessionsEndButStreamingOnesStay) {
    Options options;
    // The sleep of 800 ms below is more than twice the idle limit of 300 ms, while pings go out
    // every 50 ms. Only the open stream sets the two sessions apart, as neither posts anything in
    // between.
    options.keepAliveInterval = 50ms;
    options.sessionIdleTimeout = 300ms;
    start(options);
    const std::string idle = initialize();
    const std::string streaming = initialize();
    StreamReader stream(port, streaming);
    std::this_thread::sleep_for(800ms);

    EXPECT_EQ(postIn(idle, JsonRpc::serialize(JsonRpc::request(2, "ping")))->status, 404);
    EXPECT_EQ(postIn(streaming, JsonRpc::serialize(JsonRpc::request(2, "ping")))->status, 200);
}

TEST_F(StreamableHttpServerTransportTest, CancelledCallEndsItsPostWithoutAResponse) {
    start();
    const std::string id = initialize();
    const struct {
        const char* name;
        const char* accept;
        int status;
        const char* contentType; // empty: none
    } cases[] = {{"Json", "application/json, text/event-stream", 202, ""},
                 {"EventStreamOnly", "text/event-stream", 200, "text/event-stream"}};
    int requestId = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder counts over the whole test. The first case starts from 0 and waits for one
        // start; the second starts from 1 and waits for two.
        const std::size_t before = stalling.endedCount();
        Result stalled;
        // The id is raised first, so the calls are 21 and 22, and the cancellation below reads the
        // same variable.
        std::thread call = postInBackground(id, callBody(++requestId, "stall"), stalled, {{"Accept", c.accept}});
        ASSERT_TRUE(stalling.waitStarted(static_cast<int>(before) + 1));

        // Shows that a stalled call does not hold up its session.
        auto ping = postIn(id, JsonRpc::serialize(JsonRpc::request(2, "ping")));
        ASSERT_TRUE(ping);
        EXPECT_EQ(Json::parse(ping->body)["result"], Json::object()) << "answered while the call waits";
        EXPECT_EQ(stalling.endedCount(), before);

        auto cancelled = cancel(id, requestId);
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->status, 202);
        call.join();
        ASSERT_TRUE(stalled);
        EXPECT_EQ(stalled->status, c.status);
        EXPECT_EQ(stalled->header("Content-Type"), c.contentType);
        EXPECT_EQ(stalled->body, "") << "no response, no event";

        // The runs of earlier cases are still in the list, so the one just cancelled is its last
        // entry.
        const auto runs = stalling.waitEnded(before + 1);
        ASSERT_EQ(runs.size(), before + 1);
        EXPECT_TRUE(runs.back().cancelled);
        EXPECT_LT(runs.back().cancelToEnd, 1s);
    }
    // The session outlives the cancelled calls: an ordinary call in it is answered as usual.
    auto next = postIn(id, callBody(30, "notify"));
    ASSERT_TRUE(next);
    EXPECT_EQ(Json::parse(next->body)["result"]["content"][0]["text"], "sent");
}

TEST_F(StreamableHttpServerTransportTest, ResultOfACallCancelledMeanwhileIsDropped) {
    start();
    const std::string id = initialize();
    Result late;
    // This tool finishes with a result in spite of the cancellation, so it is the transport side
    // that has to drop it.
    std::thread call = postInBackground(id, callBody(5, "stubborn"), late);
    ASSERT_TRUE(stalling.waitStarted(1));
    EXPECT_EQ(cancel(id, 5)->status, 202);
    call.join();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 202);
    EXPECT_EQ(late->body, "");
    const auto runs = stalling.waitEnded(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].cancelled) << "the handler returned a result after its cancellation";
}

TEST_F(StreamableHttpServerTransportTest, CancellationNamesACallOfItsOwnSessionOnly) {
    start();
    const std::string id = initialize();
    const std::string other = initialize();
    Result stalled;
    std::thread call = postInBackground(id, callBody(7, "stall"), stalled);
    ASSERT_TRUE(stalling.waitStarted(1));
    // Another session's id, an unknown id, the same number as a string: all ignored.
    EXPECT_EQ(cancel(other, 7)->status, 202);
    EXPECT_EQ(cancel(id, 8)->status, 202);
    // A cancellation that matches nothing is still answered with 202, like any notification; the
    // status says nothing about its effect.
    EXPECT_EQ(cancel(id, "7")->status, 202);
    std::this_thread::sleep_for(50ms); // time to end it, had any of them reached it
    EXPECT_EQ(stalling.endedCount(), 0u);

    EXPECT_EQ(cancel(id, 7)->status, 202);
    call.join();
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->status, 202);
    EXPECT_EQ(cancel(id, 7)->status, 202); // finished: ignored too
}

TEST_F(StreamableHttpServerTransportTest, DeleteCancelsEveryCallOfTheSession) {
    start();
    const std::string doomed = initialize();
    const std::string other = initialize();
    Result first;
    Result second;
    Result elsewhere;
    // The first and the third call share the id 2 in different sessions, so the test also shows
    // that the DELETE picks calls by session and not by number.
    std::thread a = postInBackground(doomed, callBody(2, "stall"), first);
    std::thread b = postInBackground(doomed, callBody(3, "stall"), second, {{"Accept", "text/event-stream"}});
    std::thread c = postInBackground(other, callBody(2, "stall"), elsewhere);
    ASSERT_TRUE(stalling.waitStarted(3));

    BeastTestClient client("127.0.0.1", port);
    auto deleted = client.del("/mcp", {{"Mcp-Session-Id", doomed}});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200);
    a.join();
    b.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->status, 202);
    EXPECT_EQ(first->body, "");
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "");
    // Two runs and no more: the call of the other session is still stalled and must not appear
    // here.
    const auto runs = stalling.waitEnded(2);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_TRUE(run.cancelled);
        EXPECT_LT(run.cancelToEnd, 1s);
    }
    EXPECT_EQ(postIn(doomed, callBody(4, "notify"))->status, 404);

    EXPECT_EQ(stalling.endedCount(), 2u) << "the other session's call goes on";
    // Without this the third call would go on stalling and the join below would have to wait for
    // it.
    EXPECT_EQ(cancel(other, 2)->status, 202);
    c.join();
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 202);
}

// Calls past the cap, from any session, are refused at once with an error
// result; everything else is answered while the running ones wait.
TEST_F(StreamableHttpServerTransportTest, ACallPastTheRunningCapIsRefusedAtOnceAndTheRestIsAnswered) {
    server.setMaxRunningCalls(2);
    start();
    const std::string first = initialize();
    const std::string second = initialize();
    Result a;
    Result b;
    std::thread callA = postInBackground(first, callBody(2, "stall"), a);
    std::thread callB = postInBackground(second, callBody(2, "stall"), b);
    ASSERT_TRUE(stalling.waitStarted(2));

    // Each session has just one call running, yet both are refused: the cap of 2 counts the calls
    // of the whole server.
    for (const std::string& session : {first, second}) {
        auto refused = postIn(session, callBody(3, "notify"));
        ASSERT_TRUE(refused);
        const Json result = Json::parse(refused->body).at("result");
        // The refusal is a tool result marked as an error, not a JSON-RPC error, so it is read
        // from "result".
        EXPECT_EQ(result["isError"], true);
        EXPECT_EQ(result["content"][0]["text"],
                  "notify failed: Too many calls in progress (2): try again when one has ended");
    }
    // The cap concerns tool calls; a ping and a listing of the tools are answered although no
    // place is free.
    auto ping = postIn(first, JsonRpc::serialize(JsonRpc::request(4, "ping")));
    ASSERT_TRUE(ping);
    EXPECT_EQ(Json::parse(ping->body)["result"], Json::object());
    auto list = postIn(second, JsonRpc::serialize(JsonRpc::request(5, "tools/list")));
    ASSERT_TRUE(list);
    EXPECT_FALSE(Json::parse(list->body)["result"]["tools"].empty());
    EXPECT_EQ(stalling.started(), 2) << "the refused call ran no handler";
    EXPECT_EQ(stalling.endedCount(), 0u);

    // A place comes free as a call ends, cancelled or not.
    EXPECT_EQ(cancel(first, 2)->status, 202);
    callA.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 202);
    // Waits for the handler itself to end before the next call is tried, as the place belongs to
    // the running call and not to its POST.
    ASSERT_EQ(stalling.waitEnded(1).size(), 1u);
    auto next = postIn(first, callBody(6, "notify"));
    ASSERT_TRUE(next);
    EXPECT_EQ(Json::parse(next->body)["result"]["content"][0]["text"], "sent");
    EXPECT_EQ(cancel(second, 2)->status, 202);
    callB.join();
    EXPECT_TRUE(eventually([&] { return server.runningCalls() == 0; }));
}

// Once its sessions are deleted and their clients gone, a load leaves nothing
// behind: no session state (in the table or held elsewhere), stream, call,
// connection, or worker beyond the first few.
TEST_F(StreamableHttpServerTransportTest, DeletedSessionsLeaveNoStateStreamCallOrWorkerBehind) {
    std::mutex heldMutex;
    // Weak pointers, because a shared one would itself keep the call alive and spoil the check
    // that they have expired.
    std::vector<std::weak_ptr<CallCancellation>> calls; // as each call's handler saw it
    // The handler refers to locals of this test, so no call of it may still run when the test body
    // ends; the load threads are joined before that.
    server.addTool({"remember", "", Json{{"type", "object"}}, [&](const Json&, McpSession&) {
                        std::scoped_lock lock(heldMutex);
                        calls.push_back(CallCancellation::current());
                        return CallToolResult::text("kept");
                    }});
    start();
    constexpr std::size_t kSessions = 24; // their slow calls side by side need more than the first workers
    constexpr std::size_t kStreaming = 8;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kSessions; ++i) ids.push_back(initialize());
    {
        std::vector<std::unique_ptr<StreamReader>> streams;
        // The first 8 of the 24 sessions also hold a stream, so sessions with and without one are
        // cleaned up side by side.
        for (std::size_t i = 0; i < kStreaming; ++i) streams.push_back(std::make_unique<StreamReader>(port, ids[i]));
        ASSERT_TRUE(eventually([&] { return transport->openStreamCount() == kStreaming; }));
        std::atomic<std::size_t> answered{0};
        std::vector<std::thread> load;
        for (std::size_t i = 0; i < kSessions; ++i)
            load.emplace_back([&, i] {
                int id = 2;
                // Each session sends its three calls in turn with the ids 2, 3 and 4, while the 24
                // sessions run in parallel.
                for (const char* tool : {"remember", "slow", "notify"})
                    if (auto result = postIn(ids[i], callBody(id++, tool)); result && result->status == 200) ++answered;
            });
        for (auto& thread : load) thread.join();
        // Every call must have been answered with 200: 3 * 24 = 72.
        EXPECT_EQ(answered.load(), 3 * kSessions);
        EXPECT_GT(http.workerCount(), 8u) << "the slow calls ran side by side";

        for (const std::string& id : ids) {
            BeastTestClient client("127.0.0.1", port);
            auto deleted = client.del("/mcp", {{"Mcp-Session-Id", id}});
            ASSERT_TRUE(deleted);
            EXPECT_EQ(deleted->status, 200);
        }
        // The streams must end by the DELETE alone. The readers are destroyed after this, at the
        // end of the block, so that their connections are gone when the counts are checked.
        for (auto& stream : streams) EXPECT_TRUE(stream->waitEnded(5s));
    }
    // The table is checked at once because each DELETE has been answered; the counts after it are
    // polled, since streams, connections and workers wind down on threads of their own.
    EXPECT_EQ(transport->sessionCount(), 0u);
    EXPECT_TRUE(eventually([&] { return transport->openStreamCount() == 0; })) << transport->openStreamCount();
    EXPECT_TRUE(eventually([&] { return transport->liveSessionCount() == 0; })) << transport->liveSessionCount();
    EXPECT_TRUE(eventually([&] { return http.connectionCount() == 0; })) << http.connectionCount();
    {
        std::scoped_lock lock(heldMutex);
        EXPECT_EQ(calls.size(), kSessions);
        for (const auto& call : calls) EXPECT_TRUE(call.expired()) << "a call outlived its session";
    }
    // Allows a longer wait than the other checks, as surplus workers may linger for a while before
    // they end.
    EXPECT_TRUE(eventually([&] { return http.liveWorkerCount() <= 8; }, 20s)) << http.liveWorkerCount();
}

TEST(StreamableHttpServerTransportHostTest, RecognisesLoopbackNames) {
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {{"localhost", true},  {"LocalHost", true},         {"127.0.0.1", true},   {"127.4.5.6", true},
                 {"::1", true},        {"[::1]", true},             {"::ffff:127.0.0.1", true},
                 {"0.0.0.0", false},   {"::", false},               {"10.0.0.1", false},   {"128.0.0.1", false},
                 {"", false},          {"localhost.example", false}, {"127.0.0.1.nip.io", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(StreamableHttpServerTransport::isLoopbackHost(c.host), c.loopback);
    }
}

} // namespace
} // namespace mcp::protocol
