/*
 * Drives a stdio transport through two pipes, with the test body as the client. Lines written to
 * the input reach a reader that answers pings as it reads them and queues tool calls, which run
 * one at a time; answers come back as lines on the output pipe. The fixture's tools echo, count,
 * throw, ask the client or stall, and the tests judge a case by the lines that arrive, by silence,
 * and by the counters the handlers leave behind. A test must start the transport itself, and most
 * send the initialize request first and consume its answer.
 */
#include "mcp/protocol/StdioServerTransport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PipeLines.hpp"
#include "StallingTools.hpp"

#include "mcp/protocol/JsonRpc.hpp"
#include "mcp/protocol/McpServer.hpp"

namespace mcp::protocol {
namespace {

using namespace std::chrono_literals;

using testing_pipes::Pipe;

// Returns the bare message; callers append the newline, which lets a test also send a line with a
// carriage return, in pieces, or ended by the end of input.
std::string ping(const Json& id) {
    return JsonRpc::serialize(JsonRpc::request(id, "ping"));
}

// The text argument is sent even when empty, so echo and count can answer with it and a test can
// tell by the text which call was served.
std::string call(const Json& id, const std::string& tool, const std::string& text = {}) {
    return JsonRpc::serialize(JsonRpc::request(id, "tools/call", {{"name", tool}, {"arguments", {{"text", text}}}}));
}

// A notification carries no id of its own, so no answer line is due for it; tests that need to
// know it was read send a ping behind it.
std::string cancelled(const Json& requestId) {
    return JsonRpc::serialize(JsonRpc::notification("notifications/cancelled", {{"requestId", requestId}, {"reason", "t"}}));
}

// Takes id 1, so the requests that follow it in a test are numbered from 2.
const std::string kInitialize =
    JsonRpc::serialize(JsonRpc::request(1, "initialize", {{"protocolVersion", "2025-11-25"}}));

// Plays the client: writes to the transport's input, reads its output line by line.
class StdioServerTransportTest : public ::testing::Test {
protected:
    // Writing to a pipe whose read end is closed kills the process by default. The setting is
    // process-wide, and it is made here before the first test because one of them closes the
    // output's read end on purpose.
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN); // as the application does; the transport relies on EPIPE
    }

    // Tools are added in the constructor body, when the members their handlers capture already
    // exist and before a test calls start(), so no request can arrive while the list is still
    // growing.
    StdioServerTransportTest() {
        server.addTool({"echo", "", Json{{"type", "object"}}, [](const Json& arguments, McpSession&) {
                            return CallToolResult::text(arguments.value("text", std::string()));
                        }});
        server.addTool({"bytes", "", Json{{"type", "object"}}, [](const Json&, McpSession&) {
                            return CallToolResult::text("ok\xc3(\xff"); // not UTF-8
                        }});
        server.addTool({"count", "", Json{{"type", "object"}}, [this](const Json& arguments, McpSession&) {
                            ++counted;
                            return CallToolResult::text(arguments.value("text", std::string()));
                        }});
        server.addTool({"askClient", "", Json{{"type", "object"}}, [](const Json&, McpSession& session) {
                            // Only possible while the reader goes on reading.
                            return CallToolResult::text(session.request("ping", Json::object(), 5s).dump());
                        }});
        server.addTool({"throwsBadAlloc", "", Json{{"type", "object"}}, [](const Json&, McpSession&) -> CallToolResult {
                            throw std::bad_alloc();
                        }});
        server.addTool({"throwsInt", "", Json{{"type", "object"}}, [](const Json&, McpSession&) -> CallToolResult {
                            throw 7;
                        }});
        stalling.addTo(server);
        server.addTool({"close", "", Json{{"type", "object"}}, [this](const Json&, McpSession&) {
                            transport.close(); // from the reading thread itself
                            return CallToolResult::text("closing");
                        }});
    }

    // A pipe may take fewer bytes than offered, so the loop goes on from the first unwritten byte.
    // With a full pipe the call waits until the transport reads, which is why a very long line is
    // sent from a thread of its own.
    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(input.write, bytes.data() + done, bytes.size() - done);
            if (n < 0) throw std::runtime_error("write to transport failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next output line, without its newline; throws after a few seconds of silence.
    std::string readLine() { return testing_pipes::nextLine(output.read, pending, 5000); }
    Json readMessage() { return JsonRpc::parse(readLine()); }
    // Compares the whole line rather than the id alone, so a stray error or another request's
    // answer in between fails the check too.
    void expectPong(const Json& id) { EXPECT_EQ(readLine(), JsonRpc::serialize(JsonRpc::result(id, Json::object()))); }
    // Consumes the answer as well, so the next line a test reads belongs to what it sent
    // afterwards.
    void initialize() {
        write(kInitialize + "\n");
        EXPECT_EQ(readMessage()["id"], 1);
    }
    // Nothing more was written within the time.
    bool silentFor(std::chrono::milliseconds time) {
        // Polling sees only what is still in the pipe; bytes already read past the last line wait
        // in pending and would be missed.
        if (!pending.empty()) return false;
        pollfd fd{output.read, POLLIN, 0};
        // Zero means that the time ran out with nothing to read. Data, a hangup or a failed poll
        // gives another value and counts as not silent.
        return ::poll(&fd, 1, static_cast<int>(time.count())) == 0;
    }
    std::string textOf(const Json& response) { return response["result"]["content"][0]["text"].get<std::string>(); }

    McpServer server{{"stdio-test", "1"}, ""};
    ::testsupport::StallingTools stalling;
    // Atomic because the count handler raises it on a thread of the transport while the test
    // thread reads it.
    std::atomic<int> counted{0};
    Pipe input;
    Pipe output;
    // Declared after the server, the tools' state and the pipes, so it is built after them and
    // destroyed before them. Moving it up would let its handlers outlive the stalling tools or the
    // counter they use.
    StdioServerTransport transport{server, input.read, output.write};
    std::string pending;
};

// Ids 2 to 40 hold 13 multiples of 3 (3, 6, ... 39), sent as echo calls; the other 26 are pings.
// With initialize, 14 answers must keep their order, and 40 - 14 = 26 pongs may arrive anywhere
// among them.
TEST_F(StdioServerTransportTest, AnswersPipelinedRequestsInOrder) {
    transport.start();
    std::string burst = kInitialize + "\n";
    for (int i = 2; i <= 40; ++i) {
        burst += i % 3 == 0 ? JsonRpc::serialize(JsonRpc::request(
                     i, "tools/call", {{"name", "echo"}, {"arguments", {{"text", std::to_string(i)}}}}))
                            : ping(i);
        burst += "\n";
    }
    write(burst);
    // Requests keep their order; a ping is answered as it is read, so it may pass them.
    std::vector<int> served;
    // A set, since the order of pongs is not checked here; a pong sent twice would leave it short
    // of the expected size.
    std::set<int> pongs;
    for (int i = 1; i <= 40; ++i) {
        Json response = readMessage();
        const int id = response["id"].get<int>();
        SCOPED_TRACE(id);
        if (id == 1) {
            EXPECT_EQ(response["result"]["protocolVersion"], "2025-11-25");
            served.push_back(id);
        } else if (id % 3 == 0) {
            EXPECT_EQ(response["result"]["content"][0]["text"], std::to_string(id));
            served.push_back(id);
        } else {
            EXPECT_EQ(response["result"], Json::object());
            pongs.insert(id);
        }
    }
    std::vector<int> expected = {1};
    for (int i = 3; i <= 40; i += 3) expected.push_back(i);
    EXPECT_EQ(served, expected);
    EXPECT_EQ(pongs.size(), 40u - expected.size());
}

// Blank lines must be passed over without an answer: an error for one of them would come out ahead
// of a pong and fail the exact comparison.
TEST_F(StdioServerTransportTest, SkipsBlankLinesAndStripsCarriageReturns) {
    transport.start();
    write("\n\r\n  \t\n" + ping("a") + "\r\n\n" + ping("b") + "\n   \r\n");
    write(ping("c").substr(0, 10)); // a line may arrive in pieces
    std::this_thread::sleep_for(20ms);
    write(ping("c").substr(10) + "\n");
    expectPong("a");
    expectPong("b");
    expectPong("c");
}

// Three kinds of bad or unanswerable line: text that does not parse, valid JSON that is no
// request, and a ping without an id, which is a notification. The first two get an error each, in
// the order they were sent.
TEST_F(StdioServerTransportTest, KeepsServingAfterBadLines) {
    transport.start();
    write("not json\n[]\n{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n" + ping(1) + "\n");
    EXPECT_EQ(readMessage()["error"]["code"], ErrorCode::PARSE_ERROR);
    EXPECT_EQ(readMessage()["error"]["code"], ErrorCode::INVALID_REQUEST);
    expectPong(1); // the notification got no answer
}

TEST_F(StdioServerTransportTest, InvalidUtf8NeverBreaksOutput) {
    transport.start();
    initialize();
    // In a request the parser refuses it; in a tool's output it is replaced.
    write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"params\":{\"x\":\"\xff\xfe\"}}\n");
    Json refused = readMessage();
    EXPECT_EQ(refused["error"]["code"], ErrorCode::PARSE_ERROR);
    // The id is null although the line holds a 2: a line that does not parse yields no id to
    // answer to.
    EXPECT_TRUE(refused["id"].is_null());

    write(JsonRpc::serialize(JsonRpc::request(3, "tools/call", {{"name", "bytes"}})) + "\n");
    Json answered = readMessage();
    // The tool's text has two bad bytes: \xc3 opens a two-byte sequence but a parenthesis follows,
    // and \xff is never valid. Each becomes U+FFFD, the bytes EF BF BD, while the parenthesis
    // between them survives.
    EXPECT_EQ(answered["result"]["content"][0]["text"], "ok\xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST_F(StdioServerTransportTest, RefusesOverlongLineAndGoesOn) {
    transport.start();
    // The line is far larger than a pipe holds, so the write finishes only as the transport drains
    // it. A separate thread leaves this one free to read the refusal meanwhile.
    std::thread writer(
        [this] { write(std::string(StdioServerTransport::kMaxLineBytes + 10, 'x') + "\n" + ping(2) + "\n"); });
    Json refused = readMessage();
    writer.join();
    EXPECT_EQ(refused["error"]["code"], ErrorCode::PARSE_ERROR);
    EXPECT_TRUE(refused["id"].is_null());
    // This pong shows that the rest of the long line was discarded up to its newline and not taken
    // for further messages.
    expectPong(2);
}

// The end of input completes a last line that lacks its newline, so ping 2 is still answered. It
// closes the session but not the transport: isClosed() turns true only with the explicit close().
TEST_F(StdioServerTransportTest, EndOfInputStopsTheReaderQuietly) {
    transport.start();
    write(ping(1) + "\n" + ping(2)); // the last line has no newline
    input.closeWrite();
    expectPong(1);
    expectPong(2);
    // Polls for up to 500 x 10 ms = 5 s, because the session closes on the transport's side some
    // time after the pongs were written.
    for (int i = 0; i < 500 && !transport.session().isClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(transport.session().isClosed()) << "no response can come any more";
    EXPECT_FALSE(transport.isClosed());
    transport.close();
    EXPECT_TRUE(transport.isClosed());
}

// close() may be called at once from several threads and again later. A start() after it does
// nothing, unlike a second start() on a running transport, which throws.
TEST_F(StdioServerTransportTest, ClosesTwiceAndFromTwoThreads) {
    transport.start();
    initialize();
    std::thread a([this] { transport.close(); });
    std::thread b([this] { transport.close(); });
    a.join();
    b.join();
    EXPECT_TRUE(transport.isClosed());
    EXPECT_TRUE(transport.session().isClosed());
    transport.close();
    transport.start(); // after close: nothing
}

// The handler closes the transport before it returns, yet its own answer is still written. Once
// that line is read, close() has already run, so isClosed() can be checked without waiting.
TEST_F(StdioServerTransportTest, CloseFromAHandlerDoesNotDeadlock) {
    transport.start();
    initialize();
    write(JsonRpc::serialize(JsonRpc::request(2, "tools/call", {{"name", "close"}})) + "\n");
    EXPECT_EQ(readMessage()["result"]["content"][0]["text"], "closing");
    EXPECT_TRUE(transport.isClosed());
    write(ping(3) + "\n");
    transport.close(); // joins both threads, which stopped before the ping
    pollfd fd{output.read, POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 50), 0) << "the ping after close was not served";
}

// Closing a transport that never started must return, as there is no thread to wait for. The inner
// scope ends it before the fixture's own transport starts on the same pipes.
TEST_F(StdioServerTransportTest, CloseWithoutStartAndDoubleStart) {
    {
        StdioServerTransport idle(server, input.read, output.write);
        idle.close();
    }
    transport.start();
    EXPECT_THROW(transport.start(), std::logic_error);
}

TEST_F(StdioServerTransportTest, ServerRequestsTravelBothWays) {
    transport.start();
    initialize();
    Json result;
    // request() blocks until the client answers, so it runs on its own thread while this one plays
    // the client. The result is read only after the join, which makes the plain variable enough.
    std::thread handler([&] { result = transport.session().request("ping", Json::object(), 5s); });
    Json sent = readMessage();
    EXPECT_EQ(sent["method"], "ping");
    // The answer must repeat the id the server chose; request() then returns the result member
    // alone, without the envelope.
    write(JsonRpc::serialize(JsonRpc::result(sent["id"], {{"ok", true}})) + "\n");
    handler.join();
    EXPECT_EQ(result, (Json{{"ok", true}}));

    transport.session().notify("notifications/message", {{"level", "info"}, {"data", "x"}});
    EXPECT_EQ(readMessage()["method"], "notifications/message");
}

// The input stays open here, so it is the failed write of the pong, not an end of input, that has
// to close the session.
TEST_F(StdioServerTransportTest, ClientGoneOnOutputIsTheEnd) {
    transport.start();
    output.closeRead();
    write(ping(1) + "\n");
    for (int i = 0; i < 500 && !transport.session().isClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(transport.session().isClosed());
    transport.close();
}

// A client that stops reading: once the output took nothing for the stall
// bound the session ends as at the end of input, the queued call unrun, and
// the reader, blocked writing a ping's answer, stops too.
TEST_F(StdioServerTransportTest, OutputThatTakesNothingEndsTheSession) {
    // Nobody reads this pipe. The echo's 256 KiB answer is more than the 64 KiB a Linux pipe
    // usually holds, so the write gets stuck partway and the 300 ms bound starts to count.
    Pipe unread;
    StdioServerTransport stalled{server, input.read, unread.write, 300ms};
    stalled.start();
    write(kInitialize + "\n" + call(2, "echo", std::string(256 * 1024, 'x')) + "\n" + call(3, "count", "never") + "\n");
    for (int i = 0; i < 50; ++i) write(ping(100 + i) + "\n");
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        stalled.waitUntilDone();
        done = true;
    });
    for (int i = 0; i < 3000 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done.load()) << "a stalled output must end the session";
    // Without this the join below would hang forever when the stall goes undetected; closing
    // releases the waiter, so the test fails and does not block.
    if (!done.load()) stalled.close();
    waiter.join();
    EXPECT_TRUE(stalled.isOutputStalled());
    EXPECT_TRUE(stalled.session().isClosed());
    EXPECT_EQ(counted.load(), 0);
    stalled.close();
}

// A reader that takes its output slowly, within the bound, keeps its session.
TEST_F(StdioServerTransportTest, SlowReaderWithinTheBoundKeepsItsSession) {
    // The 256 KiB answer takes at least 16 reads of 16 KiB with a 20 ms pause after each. Every
    // pause is far below the 2000 ms bound, so the output keeps moving and the session must live.
    Pipe slow;
    StdioServerTransport paced{server, input.read, slow.write, 2000ms};
    paced.start();
    write(kInitialize + "\n" + call(2, "echo", std::string(256 * 1024, 'y')) + "\n" + call(3, "count", "after") + "\n");
    std::string got;
    char buffer[16384];
    // One newline for each of the three answers: initialize, echo and count. JSON escapes newlines
    // inside strings, so the big text cannot add to the number.
    while (std::count(got.begin(), got.end(), '\n') < 3) {
        pollfd fd{slow.read, POLLIN, 0};
        ASSERT_GT(::poll(&fd, 1, 10000), 0) << "no output";
        const ssize_t n = ::read(slow.read, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(paced.isOutputStalled());
    EXPECT_EQ(counted.load(), 1);
    paced.close();
}

// The stalled call holds the serving side and a second call waits behind it. Cancelling the first
// is what lets the second run, and as a cancelled call gets no line, the next one read is the
// queued call's.
TEST_F(StdioServerTransportTest, PingIsAnsweredAtOnceWhileACallWaits) {
    transport.start();
    initialize();
    write(call(2, "stall") + "\n" + call(3, "count", "queued") + "\n");
    ASSERT_TRUE(stalling.waitStarted(1));
    for (int i = 10; i < 13; ++i) {
        SCOPED_TRACE(i);
        write(ping(i) + "\n");
        expectPong(i); // not behind the stalled call, nor the queued one
    }
    EXPECT_EQ(stalling.endedCount(), 0u);
    EXPECT_EQ(counted.load(), 0) << "queued requests wait their turn";
    write(cancelled(2) + "\n");
    EXPECT_EQ(textOf(readMessage()), "queued");
}

TEST_F(StdioServerTransportTest, CancelledRunningCallGetsNoLineAndTheNextRunsAtOnce) {
    transport.start();
    initialize();
    // The ids the client gave, of either kind; the next requests queued behind the stalled one.
    const Json ids[] = {2, "call-2"};
    for (const Json& id : ids) {
        SCOPED_TRACE(id.dump());
        // The stalling tools count over the whole test, so the second round waits for a second
        // start and a second end, counted from here.
        const std::size_t before = stalling.endedCount();
        write(call(id, "stall") + "\n" + call(100, "count", "first") + "\n" + call(101, "count", "second") + "\n");
        ASSERT_TRUE(stalling.waitStarted(static_cast<int>(before) + 1));
        write(cancelled(id) + "\n");
        const auto runs = stalling.waitEnded(before + 1);
        ASSERT_EQ(runs.size(), before + 1);
        EXPECT_TRUE(runs.back().cancelled) << "ended by its cancellation, not its own bound";
        // The tool would end by itself only after 10 s, so a wait of under one second after the
        // signal shows that the cancellation woke it.
        EXPECT_LT(runs.back().cancelToEnd, 1s);
        // No line for the cancelled call: the next ones follow, in order.
        EXPECT_EQ(textOf(readMessage()), "first");
        EXPECT_EQ(textOf(readMessage()), "second");
        EXPECT_TRUE(silentFor(100ms));
    }
    // Cancelled calls must leave no entry behind, or the session would grow with each one.
    EXPECT_EQ(transport.session().callCount(), 0u);
}

// The stubborn tool sleeps 300 ms whatever happens, and the cancellation arrives meanwhile. Its
// late result must not be written, so the first line read is already that of id 3.
TEST_F(StdioServerTransportTest, ResultOfAHandlerThatIgnoredItsCancellationIsDropped) {
    transport.start();
    initialize();
    write(call(2, "stubborn") + "\n" + call(3, "count", "after") + "\n");
    ASSERT_TRUE(stalling.waitStarted(1));
    write(cancelled(2) + "\n");
    Json next = readMessage();
    EXPECT_EQ(next["id"], 3);
    EXPECT_EQ(textOf(next), "after");
    const auto runs = stalling.waitEnded(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].cancelled) << "it returned after the cancellation";
    EXPECT_TRUE(silentFor(100ms));
}

TEST_F(StdioServerTransportTest, CancelledQueuedCallIsDroppedUnrun) {
    transport.start();
    initialize();
    write(call(2, "stall") + "\n" + call(3, "count", "dropped") + "\n" + call(4, "count", "kept") + "\n");
    ASSERT_TRUE(stalling.waitStarted(1));
    write(cancelled(3) + "\n" + ping(5) + "\n");
    expectPong(5); // the cancellation was read before this
    write(cancelled(2) + "\n");
    Json next = readMessage();
    EXPECT_EQ(next["id"], 4);
    EXPECT_EQ(textOf(next), "kept");
    // Only id 4 was counted; had id 3 run with merely its answer suppressed, this would be 2.
    EXPECT_EQ(counted.load(), 1) << "the dropped call never ran";
    EXPECT_TRUE(silentFor(100ms));
}

// None of the five notifications may end the running call or produce a line. The pong for id 4
// comes after all of them, so by then they were read, and an error for any would have come out
// first.
TEST_F(StdioServerTransportTest, CancellationOfAnUnknownOrFinishedRequestIsIgnored) {
    transport.start();
    initialize();
    write(call(2, "count", "done") + "\n");
    EXPECT_EQ(textOf(readMessage()), "done");
    write(call(3, "stall") + "\n");
    ASSERT_TRUE(stalling.waitStarted(1));
    // Finished, unknown, the right number as a string, none at all, and the notification's bad forms.
    write(cancelled(2) + "\n" + cancelled(99) + "\n" + cancelled("3") + "\n" +
          JsonRpc::serialize(JsonRpc::notification("notifications/cancelled", Json::object())) + "\n" +
          "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":[3]}\n" + ping(4) + "\n");
    expectPong(4);
    EXPECT_EQ(stalling.endedCount(), 0u) << "the running call was not named";
    write(cancelled(3) + "\n" + call(5, "count", "next") + "\n");
    EXPECT_EQ(textOf(readMessage()), "next");
    EXPECT_TRUE(silentFor(50ms));
}

// The call with id 2 makes the server send a ping of its own, and the handler waits up to 5 s for
// the reply. The reader has to pick that reply up while the call is still running.
TEST_F(StdioServerTransportTest, HandlerMayWaitForTheClientWhileTheReaderReads) {
    transport.start();
    initialize();
    write(call(2, "askClient") + "\n");
    Json asked = readMessage();
    ASSERT_EQ(asked["method"], "ping");
    write(JsonRpc::serialize(JsonRpc::result(asked["id"], {{"ok", true}})) + "\n");
    EXPECT_EQ(textOf(readMessage()), "{\"ok\":true}");
}

TEST_F(StdioServerTransportTest, CloseCancelsTheRunningCallAndDropsTheQueued) {
    transport.start();
    initialize();
    write(call(2, "stall") + "\n" + call(3, "count", "never") + "\n");
    ASSERT_TRUE(stalling.waitStarted(1));
    transport.close(); // joins the serving thread: the stalled call had to end
    // A zero timeout suffices: close() returned only after the serving thread ended, so the run is
    // already recorded.
    const auto runs = stalling.waitEnded(1, 0ms);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].cancelled);
    EXPECT_LT(runs[0].cancelToEnd, 1s);
    EXPECT_EQ(counted.load(), 0);
    EXPECT_TRUE(silentFor(50ms));
}

// Unlike close(), the end of input cancels nothing: the running call and both queued ones are
// served, the last even without its newline.
TEST_F(StdioServerTransportTest, EndOfInputStillServesTheRequestsRead) {
    transport.start();
    initialize();
    write(call(2, "stubborn") + "\n" + call(3, "count", "a") + "\n" + call(4, "count", "b"));
    input.closeWrite();
    EXPECT_EQ(textOf(readMessage()), "stubborn finished");
    EXPECT_EQ(textOf(readMessage()), "a");
    EXPECT_EQ(textOf(readMessage()), "b");
    EXPECT_FALSE(transport.isClosed());
    // Every request read was served: the owner learns that the run is over.
    std::thread waiter([this] { transport.waitUntilDone(); });
    waiter.join();
}

// An idle transport is not a finished one: with all requests served, the wait goes on until the
// input ends or close() is called.
TEST_F(StdioServerTransportTest, WaitUntilDoneWaitsForInputToEndOrClose) {
    transport.start();
    initialize();
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        transport.waitUntilDone();
        done = true;
    });
    write(call(2, "count", "a") + "\n");
    EXPECT_EQ(textOf(readMessage()), "a");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load()) << "input is still open";
    transport.close();
    waiter.join();
    EXPECT_TRUE(done.load());

    StdioServerTransport neverStarted{server, input.read, output.write};
    neverStarted.close();
    neverStarted.waitUntilDone(); // returns: nothing will ever be served
}

// Whatever a handler throws, the request gets its one answer, -32603 with the
// exception's text where it has one.
TEST_F(StdioServerTransportTest, HandlersThatThrowAnythingAreAnsweredWithInternalError) {
    transport.start();
    initialize();
    write(call(2, "throwsBadAlloc") + "\n" + call(3, "throwsInt") + "\n" + ping(4) + "\n");
    // The ping may overtake the two calls, so the lines are collected first and then looked up in
    // whatever order they came.
    std::set<std::string> answers;
    for (int i = 0; i < 3; ++i) answers.insert(readLine());
    // The text is what() of the exception; a thrown int has none, so the next answer falls back to
    // a fixed message.
    EXPECT_EQ(answers.count(JsonRpc::serialize(JsonRpc::error(2, ErrorCode::INTERNAL_ERROR, "std::bad_alloc"))), 1u);
    EXPECT_EQ(answers.count(JsonRpc::serialize(JsonRpc::error(3, ErrorCode::INTERNAL_ERROR, "Internal error"))), 1u);
    EXPECT_EQ(answers.count(JsonRpc::serialize(JsonRpc::result(4, Json::object()))), 1u);
    EXPECT_TRUE(silentFor(50ms));
}

} // namespace
} // namespace mcp::protocol
