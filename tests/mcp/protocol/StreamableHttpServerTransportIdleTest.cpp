/*
 * Tests when an HTTP session expires through disuse, over real sockets but on a clock that the
 * test moves by hand. The transport reads the time from a stored offset, so an hour passes in one
 * call to advance(), while its timer acts on the change a moment later. The tests therefore move
 * the clock, wait in real time for the session count to fall, and only then ask with a ping
 * whether a session still answers.
 */
#include "mcp/protocol/StreamableHttpServerTransport.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "HttpTestSocket.hpp"
#include "mcp/protocol/HttpServer.hpp"
#include "mcp/protocol/JsonRpc.hpp"
#include "mcp/protocol/McpServer.hpp"

namespace mcp::protocol {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;

const std::string kInitialize = JsonRpc::serialize(JsonRpc::request(
    1, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}}}}));

// Without a session the header is left out altogether, as initialize needs, since the session id
// comes only with its answer.
std::string postRequest(const std::string& body, const std::string& session = {}) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nContent-Type: application/json\r\n" +
           (session.empty() ? std::string() : "Mcp-Session-Id: " + session + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Session idle time measured on a clock the test moves; the transport's timer
// runs often, so each step shows at once, and the test waits on what it does.
class StreamableHttpServerTransportIdleTest : public ::testing::Test {
protected:
    // The transport is mounted before the server starts, so no request can find the path missing.
    // Port 0 lets the system pick a free one, which bind() returns.
    void SetUp() override {
        StreamableHttpServerTransport::Options options;
        options.keepAliveInterval = 20ms;
        options.now = [this] { return std::chrono::steady_clock::time_point(offset.load()); };
        transport = std::make_unique<StreamableHttpServerTransport>(server, std::move(options));
        transport->mount(http);
        port = http.bind("127.0.0.1", 0);
        http.start();
    }

    void TearDown() override {
        transport->close();
        http.stop();
    }

    // A load and a store, not one atomic step: this holds because only the test thread moves the
    // clock, while the transport just reads it.
    void advance(std::chrono::steady_clock::duration by) { offset.store(offset.load() + by); }

    std::string initialize() {
        RawSocket client(port);
        client.send(postRequest(kInitialize));
        const auto response = client.readResponse();
        EXPECT_TRUE(response && response->status == 200);
        return response ? response->header("Mcp-Session-Id") : std::string();
    }

    // Gives the HTTP status, or -1 without a response. A ping also counts as use of the session,
    // so it must not be used to watch for expiry.
    int ping(const std::string& session) {
        RawSocket client(port);
        client.send(postRequest(JsonRpc::serialize(JsonRpc::request(2, "ping")), session));
        const auto response = client.readResponse();
        return response ? response->status : -1;
    }

    McpServer server{{"test-server", "1.0"}, "instructions"};
    std::atomic<std::chrono::steady_clock::duration> offset{std::chrono::hours(1000)};
    // Declared after the offset its clock reads and before the HTTP server it is mounted on, so it
    // is destroyed between the two.
    std::unique_ptr<StreamableHttpServerTransport> transport;
    HttpServer http;
    int port = 0;
};

// Both sessions begin at minute 0. At 59 both must still exist; at 61 the idle one has passed the
// hour, while the one with an open stream stays.
TEST_F(StreamableHttpServerTransportIdleTest, IdleSessionsEndAfterAnHourButStreamingOnesStay) {
    const std::string idle = initialize();
    const std::string streaming = initialize();
    RawSocket stream(port);
    stream.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + streaming +
                "\r\n\r\n");
    // A ping on the stream, answered, then the next one: a whole round of the timer ran just short of the hour.
    advance(59min);
    std::string text;
    // Returns the id of the first ping on the stream that differs from the given one, or null
    // after 10 s of real time. The text is kept and scanned again from its start, so a line that
    // arrived in pieces is parsed once its newline is there.
    const auto nextPing = [&](const Json& after) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (std::size_t at = 0; (at = text.find("data: ", at)) != std::string::npos; ++at) {
                const auto end = text.find('\n', at);
                if (end == std::string::npos) break;
                const Json message = Json::parse(text.substr(at + 6, end - at - 6));
                if (message.value("method", "") == "ping" && message["id"] != after) return message["id"];
            }
            text += stream.readSome(50ms);
        }
        return Json();
    };
    // A null id equals no ping's id, so the first ping found is taken.
    const Json first = nextPing(Json());
    ASSERT_FALSE(first.is_null());
    RawSocket answer(port);
    answer.send(postRequest(JsonRpc::serialize(JsonRpc::result(first, Json::object())), streaming));
    ASSERT_EQ(answer.readResponse()->status, 202);
    ASSERT_FALSE(nextPing(first).is_null());
    EXPECT_EQ(transport->sessionCount(), 2u);

    advance(2min);
    // The deadline uses the real clock, as the test's own stands still between steps.
    const auto ended = std::chrono::steady_clock::now() + 10s;
    while (transport->sessionCount() != 1 && std::chrono::steady_clock::now() < ended) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(transport->sessionCount(), 1u);
    EXPECT_EQ(ping(idle), 404);
    EXPECT_EQ(ping(streaming), 200);
}

// The pings at minutes 50 and 100 each come 50 minutes after the last use and succeed. The last
// step reaches minute 161, 61 after the latest ping, and the session ends.
TEST_F(StreamableHttpServerTransportIdleTest, ARequestRestartsTheIdleTime) {
    const std::string session = initialize();
    advance(50min);
    EXPECT_EQ(ping(session), 200);
    advance(50min); // an hour and forty minutes after its start, fifty after its last use
    EXPECT_EQ(ping(session), 200);
    advance(61min);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (transport->sessionCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Asked only after the wait, since a ping that came before the timer's round could itself
    // renew the session.
    EXPECT_EQ(ping(session), 404);
}

} // namespace
} // namespace mcp::protocol
