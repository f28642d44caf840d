// A tool result whose structured content is ready-made text (JsonRpc::rawJson)
// reaches the client byte for byte as the same content given as a tree would:
// through the serializer, the stdio transport and both HTTP answer forms.
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BeastTestClient.hpp"
#include "PipeLines.hpp"

#include "mcp/protocol/HttpServer.hpp"
#include "mcp/protocol/JsonRpc.hpp"
#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/McpSession.hpp"
#include "mcp/protocol/StdioServerTransport.hpp"
#include "mcp/protocol/StreamableHttpServerTransport.hpp"

namespace mcp::protocol {
namespace {

using namespace std::chrono_literals;

// Content that needs every kind of escape and replacement the writer knows.
Json oddContent() {
    // Insertion order matters here: ToolAnswersAsTheTreeDoes expects "text" to be the first key of
    // the serialized content.
    Json content = Json::object();
    // The explicit length keeps the embedded NUL, where a plain literal would stop. The literal
    // spells 16 characters, so 17 also takes in its terminator and the string ends in a second
    // NUL.
    content["text"] = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f\0end", 17);
    // Ill-formed UTF-8 of several kinds: a byte that is never valid, two- and three-byte sequences
    // cut short by ASCII, an encoded surrogate, and a four-byte sequence cut off by the end of the
    // string.
    content["notUtf8"] = std::string("a\xff\xc3(\xe2\x82|\xed\xa0\x80\xf0\x9f\x98");
    content["other scripts \xc3\xa9"] = "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\x80";
    // Both ends of the 64-bit range, which a detour through double would round.
    content["numbers"] = Json::array({0, -1, std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<uint64_t>::max(), 2.5, true, false, nullptr});
    content["nested"] = Json{{"empty", Json::object()}, {"list", Json::array()}, {"s", ""}};
    return content;
}

// The text comes from the serializer itself, so ill-formed bytes are already replaced in it and
// tree and text can be compared byte for byte.
Json rawOf(const Json& value) {
    const std::string text = JsonRpc::serialize(value);
    return JsonRpc::rawJson(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Two tools with the same answer, its structured content as a tree and as text.
void addTools(McpServer& server) {
    for (const bool raw : {false, true})
        server.addTool({raw ? "raw" : "tree", "", Json{{"type", "object"}}, [raw](const Json&, McpSession&) {
                            CallToolResult result = CallToolResult::text("the same \"text\"\n");
                            result.structuredContent = raw ? rawOf(oddContent()) : oddContent();
                            return result;
                        }});
}

// The id is echoed in the answer, so calls to be compared must pass the same one.
std::string callBody(int id, const std::string& tool) {
    return JsonRpc::serialize(JsonRpc::request(id, "tools/call", {{"name", tool}, {"arguments", Json::object()}}));
}

TEST(RawStructuredContentTest, SerializesAsTheTreeDoes) {
    const Json tree = oddContent();
    const Json raw = rawOf(tree);
    EXPECT_TRUE(JsonRpc::isRawJson(raw));
    // Raw text is also handed over as bytes, so an ordinary binary value is the near miss that
    // must not count as raw.
    EXPECT_FALSE(JsonRpc::isRawJson(Json::binary({1, 2})));
    EXPECT_FALSE(JsonRpc::isRawJson(tree));
    const auto answer = [](Json content) {
        Json result = Json::object();
        result["content"] = Json::array({{{"type", "text"}, {"text", "t"}}});
        result["structuredContent"] = std::move(content);
        result["isError"] = false;
        return JsonRpc::result(3, std::move(result));
    };
    EXPECT_EQ(JsonRpc::serialize(answer(raw)), JsonRpc::serialize(answer(tree)));
    // Both sides above go through JsonRpc::serialize and would share a mistake in it; the
    // library's own dump is an independent reference. The replace handler is needed because the
    // default one throws on the ill-formed strings.
    EXPECT_EQ(JsonRpc::serialize(answer(raw)), answer(tree).dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(JsonRpc::sizeHint(raw), JsonRpc::serialize(tree).size());
    // Here the raw value is the whole document, framed by a prefix and suffix as a server-sent
    // event.
    EXPECT_EQ(JsonRpc::serialize(raw, "data: ", "\n\n"), "data: " + JsonRpc::serialize(tree) + "\n\n");
}

TEST(RawStructuredContentTest, ToolAnswersAsTheTreeDoes) {
    McpServer server{{"raw-test", "1"}, ""};
    addTools(server);
    McpSession session([](const Json&) {});
    // The session is initialized before any tool is called.
    ASSERT_TRUE(server.handleText(session, JsonRpc::serialize(JsonRpc::request(
                                               1, "initialize", {{"protocolVersion", "2025-11-25"}}))));
    const auto tree = server.handleText(session, callBody(2, "tree"));
    const auto raw = server.handleText(session, callBody(2, "raw"));
    ASSERT_TRUE(tree && raw);
    EXPECT_EQ(*raw, *tree);
    EXPECT_NE(tree->find("\"structuredContent\":{\"text\""), std::string::npos); // after content, before isError
    EXPECT_LT(tree->find("\"content\""), tree->find("\"structuredContent\""));
    EXPECT_LT(tree->find("\"structuredContent\""), tree->find("\"isError\""));
}

using testing_pipes::Pipe;

TEST(RawStructuredContentTest, StdioAnswersAsTheTreeDoes) {
    McpServer server{{"raw-test", "1"}, ""};
    addTools(server);
    Pipe input;
    Pipe output;
    // The transport reads what the test writes to input.write, and its answers come out at
    // output.read.
    StdioServerTransport transport(server, input.read, output.write);
    transport.start();
    // Lives across exchanges, since one read may bring in bytes beyond the line being returned.
    std::string pending;
    // One line out, one line back. This works as framing because newlines inside JSON strings are
    // escaped; a short write counts as a failure.
    const auto exchange = [&](const std::string& line) {
        const std::string bytes = line + "\n";
        if (::write(input.write, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write to the transport failed");
        return testing_pipes::nextLine(output.read, pending, 30000);
    };
    exchange(JsonRpc::serialize(JsonRpc::request(1, "initialize", {{"protocolVersion", "2025-11-25"}})));
    const std::string tree = exchange(callBody(2, "tree"));
    EXPECT_EQ(exchange(callBody(2, "raw")), tree);
    // Compared with a round trip, not with oddContent() directly, because serializing replaces the
    // ill-formed bytes and the parsed text differs from the original tree there.
    EXPECT_EQ(JsonRpc::parse(tree)["result"]["structuredContent"], JsonRpc::parse(JsonRpc::serialize(oddContent())));
    transport.close();
}

TEST(RawStructuredContentTest, HttpAnswersAsTheTreeDoes) {
    McpServer server{{"raw-test", "1"}, ""};
    addTools(server);
    StreamableHttpServerTransport transport(server, {});
    HttpServer http;
    transport.mount(http);
    // Port 0 lets the system pick a free port, so the number to connect to is known only from the
    // return value.
    const int port = http.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    http.start();
    // Each post opens its own client, so only the Mcp-Session-Id header ties the calls to one
    // session.
    const auto post = [port](const std::string& body, testsupport::HttpHeaders headers) {
        testsupport::BeastTestClient client("127.0.0.1", port, 30s);
        return client.post("/mcp", headers, body, "application/json");
    };
    const auto opened = post(JsonRpc::serialize(JsonRpc::request(1, "initialize", {{"protocolVersion", "2025-11-25"}})),
                             {{"Accept", "application/json, text/event-stream"}});
    ASSERT_TRUE(opened && opened->status == 200);
    const std::string session = opened->header("Mcp-Session-Id");
    // Accepting both types yields a plain JSON body; accepting only the event stream yields the
    // same answer as an event.
    const struct {
        const char* accept;
        const char* contentType;
    } forms[] = {{"application/json, text/event-stream", "application/json"}, {"text/event-stream", "text/event-stream"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.accept);
        const testsupport::HttpHeaders headers = {{"Accept", form.accept}, {"Mcp-Session-Id", session}};
        const auto tree = post(callBody(2, "tree"), headers);
        const auto raw = post(callBody(2, "raw"), headers);
        ASSERT_TRUE(tree && raw);
        EXPECT_EQ(raw->status, 200);
        EXPECT_EQ(raw->header("Content-Type"), form.contentType);
        EXPECT_EQ(raw->body, tree->body);
        // Guards against two equal bodies that are both errors; the content must appear unbroken
        // in the event form too.
        EXPECT_NE(tree->body.find(JsonRpc::serialize(oddContent())), std::string::npos);
    }
    transport.close();
    http.stop();
}

} // namespace
} // namespace mcp::protocol
