#include "mcp/protocol/StdioServerTransport.hpp"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mcp/protocol/JsonRpc.hpp"
#include "mcp/protocol/McpServer.hpp"

namespace mcp::protocol {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void closeWrite() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
};

std::string ping(const Json& id) {
    return JsonRpc::serialize(JsonRpc::request(id, "ping"));
}

const std::string kInitialize =
    JsonRpc::serialize(JsonRpc::request(1, "initialize", {{"protocolVersion", "2025-11-25"}}));

// Plays the client: writes to the transport's input, reads its output line by line.
class StdioServerTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN); // as the application does; the transport relies on EPIPE
    }

    StdioServerTransportTest() {
        server.addTool({"echo", "", Json{{"type", "object"}}, [](const Json& arguments, McpSession&) {
                            return CallToolResult::text(arguments.value("text", std::string()));
                        }});
        server.addTool({"bytes", "", Json{{"type", "object"}}, [](const Json&, McpSession&) {
                            return CallToolResult::text("ok\xc3(\xff"); // not UTF-8
                        }});
        server.addTool({"close", "", Json{{"type", "object"}}, [this](const Json&, McpSession&) {
                            transport.close(); // from the reading thread itself
                            return CallToolResult::text("closing");
                        }});
    }

    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(input.write, bytes.data() + done, bytes.size() - done);
            if (n < 0) throw std::runtime_error("write to transport failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next output line, without its newline; throws after a few seconds of silence.
    std::string readLine() {
        for (;;) {
            if (const auto newline = pending.find('\n'); newline != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return line;
            }
            pollfd fd{output.read, POLLIN, 0};
            if (::poll(&fd, 1, 5000) <= 0) throw std::runtime_error("no output line");
            char buffer[65536];
            const ssize_t n = ::read(output.read, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("output ended");
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    Json readMessage() { return JsonRpc::parse(readLine()); }
    void expectPong(const Json& id) { EXPECT_EQ(readLine(), JsonRpc::serialize(JsonRpc::result(id, Json::object()))); }
    void initialize() {
        write(kInitialize + "\n");
        EXPECT_EQ(readMessage()["id"], 1);
    }

    McpServer server{{"stdio-test", "1"}, ""};
    Pipe input;
    Pipe output;
    StdioServerTransport transport{server, input.read, output.write};
    std::string pending;
};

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
    EXPECT_EQ(readMessage()["result"]["protocolVersion"], "2025-11-25");
    for (int i = 2; i <= 40; ++i) {
        SCOPED_TRACE(i);
        Json response = readMessage();
        EXPECT_EQ(response["id"], i);
        if (i % 3 == 0) {
            EXPECT_EQ(response["result"]["content"][0]["text"], std::to_string(i));
        }
    }
}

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
    EXPECT_TRUE(refused["id"].is_null());

    write(JsonRpc::serialize(JsonRpc::request(3, "tools/call", {{"name", "bytes"}})) + "\n");
    Json answered = readMessage();
    EXPECT_EQ(answered["result"]["content"][0]["text"], "ok\xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST_F(StdioServerTransportTest, RefusesOverlongLineAndGoesOn) {
    transport.start();
    std::thread writer(
        [this] { write(std::string(StdioServerTransport::kMaxLineBytes + 10, 'x') + "\n" + ping(2) + "\n"); });
    Json refused = readMessage();
    writer.join();
    EXPECT_EQ(refused["error"]["code"], ErrorCode::PARSE_ERROR);
    EXPECT_TRUE(refused["id"].is_null());
    expectPong(2);
}

TEST_F(StdioServerTransportTest, EndOfInputStopsTheReaderQuietly) {
    transport.start();
    write(ping(1) + "\n" + ping(2)); // the last line has no newline
    input.closeWrite();
    expectPong(1);
    expectPong(2);
    for (int i = 0; i < 500 && !transport.session().isClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(transport.session().isClosed()) << "no response can come any more";
    EXPECT_FALSE(transport.isClosed());
    transport.close();
    EXPECT_TRUE(transport.isClosed());
}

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

TEST_F(StdioServerTransportTest, CloseFromAHandlerDoesNotDeadlock) {
    transport.start();
    initialize();
    write(JsonRpc::serialize(JsonRpc::request(2, "tools/call", {{"name", "close"}})) + "\n" + ping(3) + "\n");
    EXPECT_EQ(readMessage()["result"]["content"][0]["text"], "closing");
    EXPECT_TRUE(transport.isClosed());
    transport.close(); // joins the reader, which stopped before the ping
    pollfd fd{output.read, POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 50), 0) << "the ping after close was not served";
}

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
    std::thread handler([&] { result = transport.session().request("ping", Json::object(), 5s); });
    Json sent = readMessage();
    EXPECT_EQ(sent["method"], "ping");
    write(JsonRpc::serialize(JsonRpc::result(sent["id"], {{"ok", true}})) + "\n");
    handler.join();
    EXPECT_EQ(result, (Json{{"ok", true}}));

    transport.session().notify("notifications/message", {{"level", "info"}, {"data", "x"}});
    EXPECT_EQ(readMessage()["method"], "notifications/message");
}

TEST_F(StdioServerTransportTest, ClientGoneOnOutputIsTheEnd) {
    transport.start();
    output.closeRead();
    write(ping(1) + "\n");
    for (int i = 0; i < 500 && !transport.session().isClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(transport.session().isClosed());
    transport.close();
}

} // namespace
} // namespace mcp::protocol
