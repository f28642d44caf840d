// The socket tools' handlers over real loopback connections: what they read,
// answer and register, and what survives their failures.
#include "mcp/McpToolset.hpp"

#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"
#include "common/util/TestTime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using Result = McpToolset::CallToolResult;
using Handler = Result (*)(const Json&, HandleRegistry&);
using common::util::IllegalArgumentException;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound for steps that should end at once, such as a close or a woken call. It is a limit
// and not a delay, so a passing run does not wait it out.
const auto PROMPTLY = testsupport::scaled(std::chrono::seconds(5));

// Matches the whole text, one content item and null structured content. The size check is an
// ASSERT so that content[0] is not reached on an empty answer; it leaves only this helper, and the
// calling test goes on.
void expectError(const Result& result, const std::string& text) {
    EXPECT_TRUE(result.isError);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0]["text"], text);
    EXPECT_TRUE(result.structuredContent.is_null());
}

// Returns the structured content by value, so a caller's const reference keeps the copy alive
// after the Result is gone. A failed answer is reported with its content but does not stop the
// test here.
Json expectOk(const Result& result) {
    EXPECT_FALSE(result.isError) << result.content.dump();
    return result.structuredContent;
}

std::string text(const Result& result) {
    return result.content.at(0).at("text").get<std::string>();
}

// Keys come in the object's iteration order, so comparing them with a vector checks the order of
// the fields as well as their names. The expected lists are not alphabetical and hold only while
// Json keeps insertion order.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

// Reads until at least count bytes have come, since TCP may deliver one write in several pieces. A
// wait of 5000 ms without data, or the end of the stream, gives a short result. The last read is
// not cut to count, so surplus bytes that came with it make the result longer.
std::string readAll(TcpSocket& socket, std::size_t count) {
    std::string received;
    std::vector<uint8_t> buffer(64 * 1024);
    while (received.size() < count) {
        const auto r = socket.read(buffer, 5000);
        if (r.status != TcpSocket::ReadStatus::DATA) break;
        received.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
    }
    return received;
}

// Each test gets a fresh registry and its own loopback listener, which plays the remote side. The
// listener stays outside the registry, so it appears in no snapshot and registry.close() does not
// touch it.
class McpToolsetSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { McpToolset::setFlags(false, true); }

    // Port 0 lets the system pick a free port; peerPort() asks the bound socket for the number.
    McpToolsetSocketTest() { peerListener->bind("127.0.0.1", 0, 0); }
    ~McpToolsetSocketTest() override {
        registry.close();
        peerListener->close();
    }

    int peerPort() const { return peerListener->localEndpoint().port; }

    // socket_open to the peer listener; the peer's end of the connection comes back too.
    std::pair<std::string, std::shared_ptr<TcpSocket>> open(const Json& extra = Json::object()) {
        Json args = {{"host", "127.0.0.1"}, {"port", peerPort()}};
        // Keys in extra are added to the defaults and replace one of the same name.
        args.update(extra);
        const Result result = McpToolset::socketOpen(args, registry);
        const Json& body = expectOk(result);
        // One thread can open first and accept second, because the system completes the handshake
        // for a listening socket and queues the connection.
        auto peer = peerListener->accept(5000);
        EXPECT_NE(peer, nullptr);
        return {body.value("socketHandle", ""), peer};
    }

    Result call(Handler handler, const Json& args) { return handler(args, registry); }

    // A connection made and accepted by the tools, with small buffers on both
    // ends; its accepted end (returned with the other's id) reads only when the test does.
    std::pair<std::string, std::shared_ptr<TcpSocket>> openUnread() {
        // The receive buffer is set on the listener because an accepted socket takes over its
        // listener's size. Setting it after the accept would be too late to keep the peer's window
        // small from the start.
        const Json listened = expectOk(McpToolset::socketListenOpen(
            {{"bindPort", 0}, {"options", {{"receiveBufferSize", 4096}}}}, registry));
        const Json opened = expectOk(McpToolset::socketOpen(
            {{"host", "127.0.0.1"}, {"port", listened["bindPort"]}, {"options", {{"sendBufferSize", 4096}}}},
            registry));
        const Json accepted = expectOk(call(&McpToolset::socketListenAccept,
                                            {{"socketListenerHandle", listened["socketListenerHandle"]}}));
        // The accepted end is registered like the opened one, so registry.close() ends both.
        return {opened.value("socketHandle", ""), registry.socket(accepted.value("socketHandle", ""))};
    }

    // After a write that gave up: the socket's status answers, and the close tool ends it at once.
    void expectOpenThenClosesAtOnce(const std::string& id, TcpSocket& peer) {
        const Json status = expectOk(call(&McpToolset::socketStatus, {{"socketHandle", id}}));
        EXPECT_EQ(status["connected"], true);
        EXPECT_EQ(status["closed"], false);
        // Bytes may still be queued for a peer that has read little; the timing shows that the
        // close does not wait for them to drain.
        const auto start = Clock::now();
        EXPECT_TRUE(registry.closeSocket(id));
        EXPECT_LT(Clock::now() - start, PROMPTLY);
        std::vector<uint8_t> buffer(64 * 1024);
        // Starts as DATA so that the loop reads at least once. Bytes queued before the close
        // arrive ahead of the end of stream and have to be drained first; a timeout also ends the
        // loop and then fails the check.
        TcpSocket::ReadStatus last = TcpSocket::ReadStatus::DATA;
        while (last == TcpSocket::ReadStatus::DATA) last = peer.read(buffer, 5000).status;
        EXPECT_EQ(last, TcpSocket::ReadStatus::END_OF_STREAM) << "the peer sees the end";
    }

    HandleRegistry registry;
    std::shared_ptr<TcpServerSocket> peerListener = std::make_shared<TcpServerSocket>();
};

TEST_F(McpToolsetSocketTest, OpenRegistersAConnectedSocket) {
    const Result result = McpToolset::socketOpen({{"host", "127.0.0.1"}, {"port", peerPort()}}, registry);
    const Json& body = expectOk(result);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"socketHandle", "host", "port", "connected", "localAddress",
                                                      "localPort"}));
    const std::string id = body["socketHandle"];
    // rfind from position 0 can match only at the front, so a result of 0 means the id starts with
    // the prefix.
    EXPECT_EQ(id.rfind("socket-", 0), 0u);
    EXPECT_EQ(body["host"], "127.0.0.1");
    EXPECT_EQ(body["port"], peerPort());
    EXPECT_EQ(body["connected"], true);
    EXPECT_EQ(body["localAddress"], "127.0.0.1");
    const auto peer = peerListener->accept(5000);
    ASSERT_NE(peer, nullptr);
    // Our local port is the peer's remote port, so the reported number is checked from the other
    // side of the connection.
    EXPECT_EQ(body["localPort"], peer->remoteEndpoint()->port);
    ASSERT_NE(registry.socket(id), nullptr);
    EXPECT_EQ(text(result), McpToolset::asJson(body));
}

TEST_F(McpToolsetSocketTest, StatusReportsTheSocketInOrder) {
    auto [id, peer] = open();
    peer->close(); // the peer's end does not make ours closed or unconnected
    const Json& body = expectOk(call(&McpToolset::socketStatus, {{"socketHandle", id}}));
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"socketHandle", "connected", "closed", "inputShutdown",
                                                      "outputShutdown", "localAddress", "localPort", "remoteAddress",
                                                      "remotePort"}));
    EXPECT_EQ(body["connected"], true);
    EXPECT_EQ(body["closed"], false);
    EXPECT_EQ(body["inputShutdown"], false);
    EXPECT_EQ(body["outputShutdown"], false);
    EXPECT_EQ(body["remoteAddress"], "127.0.0.1");
    EXPECT_EQ(body["remotePort"], peerPort());
}

TEST_F(McpToolsetSocketTest, WriteSendsUtf8OrDecodedBase64) {
    auto [id, peer] = open();
    // Strings that hold a NUL are built with an explicit length; without it they would stop at
    // their first byte and be empty. The last row passes because the blank check sees the text
    // given, "ICAg", and not the three spaces it decodes to.
    const struct {
        const char* name;
        Json args;
        std::string bytes;
    } cases[] = {
        {"text as UTF-8", {{"data", "h\xC3\xA9llo \xE2\x82\xAC"}}, "h\xC3\xA9llo \xE2\x82\xAC"},
        {"base64", {{"data", "AP8QIA=="}, {"base64", true}}, std::string("\x00\xFF\x10\x20", 4)},
        {"base64 unpadded, flush false", {{"data", "AP8"}, {"base64", true}, {"flush", false}}, std::string("\x00\xFF", 2)},
        {"all blanks as base64", {{"data", "ICAg"}, {"base64", true}}, "   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json args = c.args;
        args["socketHandle"] = id;
        const Json& body = expectOk(call(&McpToolset::socketWrite, args));
        // bytesWritten counts the bytes sent, not characters or Base64 digits: the first row has 7
        // characters but 10 bytes, and "AP8QIA==" has 8 digits but gives 4 bytes.
        EXPECT_EQ(body, (Json{{"socketHandle", id}, {"bytesWritten", c.bytes.size()}}));
        EXPECT_EQ(readAll(*peer, c.bytes.size()), c.bytes);
    }
}

// A peer that accepts and never reads: the write gives up after ReplyTimeout
// of silence, says how much the platform took, and the socket goes on.
TEST_F(McpToolsetSocketTest, WriteIntoAPeerThatDoesNotReadFailsAfterReplyTimeout) {
    testsupport::SettingsScope settings;
    // The setting is in seconds: "1" appears as 1000 ms in the message below.
    settings.set("zentrope.ReplyTimeout", "1");
    auto [id, peer] = openUnread();
    ASSERT_NE(peer, nullptr);
    // 32 * 1024 * 1024 is 33554432, the total named in the message. It is far more than the two
    // small buffers take, so the write has to block with part of the text unsent.
    const std::string lots(32 * 1024 * 1024, 'x');
    const auto start = Clock::now();
    const Result result = call(&McpToolset::socketWrite, {{"socketHandle", id}, {"data", lots}});
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(1000) + PROMPTLY);
    ASSERT_TRUE(result.isError);
    std::smatch match;
    const std::string message = text(result);
    ASSERT_TRUE(std::regex_match(
        message, match,
        std::regex("socket_write failed: The peer did not read within 1000 ms: ([0-9]+) of 33554432 bytes were written")))
        << message;
    const std::size_t written = std::stoull(match[1].str());
    // 0 would mean that no byte was taken, and the full length that nothing blocked; only a value
    // between them tests a partial write.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, lots.size());

    const std::string received = readAll(*peer, written);
    EXPECT_EQ(received.size(), written) << "the peer gets exactly what was counted";
    EXPECT_EQ(received.find_first_not_of('x'), std::string::npos);
    // If bytes beyond the counted ones had been left to send, an 'x' would arrive ahead of "after"
    // and the next comparison would fail.
    expectOk(call(&McpToolset::socketWrite, {{"socketHandle", id}, {"data", "after"}}));
    EXPECT_EQ(readAll(*peer, 5), "after");
    expectOpenThenClosesAtOnce(id, *peer);
}

// ReplyTimeout 0 leaves the write no bound of its own; the call's cancel ends it.
TEST_F(McpToolsetSocketTest, ACancelledWriteEndsAtOnceAndLeavesTheSocket) {
    testsupport::SettingsScope settings;
    settings.set("zentrope.ReplyTimeout", "0");
    auto [id, peer] = openUnread();
    ASSERT_NE(peer, nullptr);
    const std::string lots(32 * 1024 * 1024, 'x');
    auto cancellation = std::make_shared<common::util::Cancellation>();
    // Written by the canceller thread and read here only after join(), which orders the two
    // accesses without a lock.
    Clock::time_point cancelledAt{};
    std::thread canceller([&] {
        // Gives the write time to fill the buffers and block, so that the cancel meets a waiting
        // call.
        std::this_thread::sleep_for(milliseconds(300));
        cancelledAt = Clock::now();
        cancellation->cancel();
    });
    Result result;
    {
        common::util::Cancellation::Scope bound(cancellation); // as the runtime binds a call's
        result = call(&McpToolset::socketWrite, {{"socketHandle", id}, {"data", lots}});
    }
    // Taken before join(), so that only the handler's own time is measured.
    const auto ended = Clock::now();
    canceller.join();
    expectError(result, "socket_write failed: Cancelled by the client");
    // Rules out a write that ended by itself before the cancel came.
    EXPECT_GE(ended, cancelledAt);
    EXPECT_LT(ended - cancelledAt, testsupport::scaled(milliseconds(1000))); // generous: the wait steps 50 ms
    expectOpenThenClosesAtOnce(id, *peer);
}

TEST_F(McpToolsetSocketTest, ReadOutcomes) {
    auto [id, peer] = open();
    const auto read = [&](const Json& extra) {
        Json args = {{"socketHandle", id}};
        if (!extra.is_null()) args.update(extra); // {} is null here
        return call(&McpToolset::socketRead, args);
    };
    // Data, a timeout and the end of the stream are all successful answers with the same fields,
    // told apart by timedOut and eof, so each check covers the whole set.
    const auto expectRead = [&](const Result& result, std::size_t bytes, bool timedOut, bool eof, const std::string& data,
                                const char* encoding) {
        const Json& body = expectOk(result);
        EXPECT_EQ(keysOf(body), (std::vector<std::string>{"socketHandle", "bytesRead", "timedOut", "eof", "data",
                                                          "encoding"}));
        EXPECT_EQ(body["socketHandle"], id);
        EXPECT_EQ(body["bytesRead"], bytes);
        EXPECT_EQ(body["timedOut"], timedOut);
        EXPECT_EQ(body["eof"], eof);
        EXPECT_EQ(body["data"], data);
        EXPECT_EQ(body["encoding"], encoding);
    };

    const auto start = Clock::now();
    expectRead(read({{"waitMs", 100}}), 0, true, false, "", "utf-8");
    // 95 instead of 100 leaves room for timer rounding.
    EXPECT_GE(Clock::now() - start, milliseconds(95));

    // A character split between two reads: each text has its own U+FFFD.
    peer->write(bytesOf("\xE2\x82"));
    // E2 82 are the first two of the three bytes of the euro sign. As one cut-off sequence they
    // become a single U+FFFD, while bytesRead still says 2.
    expectRead(read({}), 2, false, false, "\xEF\xBF\xBD", "utf-8");
    peer->write(bytesOf("\xAC"));
    // Nothing is carried over from the read before: AC alone cannot start a character and is
    // replaced in its turn.
    expectRead(read({}), 1, false, false, "\xEF\xBF\xBD", "utf-8");
    // The same bytes as Base64 come through unchanged.
    peer->write(bytesOf("\xE2\x82"));
    expectRead(read({{"base64", true}}), 2, false, false, "4oI=", "base64");
    peer->write(bytesOf("\xAC"));
    expectRead(read({{"base64", true}}), 1, false, false, "rA==", "base64");

    // waitMs 0 waits for the byte, however late.
    auto late = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(300));
        peer->write(bytesOf("z"));
    });
    // This clock starts after the task was launched, so part of its 300 ms may already have
    // passed; hence the lower bound of 250.
    const auto waited = Clock::now();
    expectRead(read({{"waitMs", 0}}), 1, false, false, "z", "utf-8");
    EXPECT_GE(Clock::now() - waited, milliseconds(250));
    // get() rethrows a failure of the writing thread and makes sure it is done with the peer
    // before the close below.
    late.get();

    peer->close();
    expectRead(read({{"waitMs", 0}}), 0, false, true, "", "utf-8");
}

TEST_F(McpToolsetSocketTest, ReadTakesAtMostOneMebibyteWhateverMaxBytes) {
    // The large receive buffer lets more than 1 MiB wait for a single read; with less queued, the
    // cap would not come into play.
    auto [id, peer] = open({{"options", {{"receiveBufferSize", 4 * 1024 * 1024}}}});
    constexpr std::size_t TOTAL = 3 * 1024 * 1024;
    // Written from another thread because 3 MiB may not fit the buffers, and the write would then
    // block until this thread reads. The capture copies the pointer, so the writer shares
    // ownership of the socket.
    auto writer = std::async(std::launch::async, [peer = peer] { peer->write(std::vector<uint8_t>(TOTAL, 'q')); });
    std::size_t total = 0;
    while (total < TOTAL) {
        // maxBytes is the largest 32-bit int, far above the cap of 1048576 bytes, so the 3 MiB
        // take at least three reads.
        const Json& body = expectOk(call(&McpToolset::socketRead, {{"socketHandle", id}, {"maxBytes", 2147483647},
                                                                   {"waitMs", 5000}, {"base64", true}}));
        const std::size_t n = body["bytesRead"];
        // A read that times out or meets the end brings 0 bytes and total would stand still; the
        // ASSERT keeps the loop from running on forever.
        ASSERT_GT(n, 0u);
        EXPECT_LE(n, 1024u * 1024u);
        total += n;
    }
    EXPECT_EQ(total, TOTAL);
    writer.get();
}

TEST_F(McpToolsetSocketTest, ReadWaitLeavesTheStoredTimeout) {
    auto [id, peer] = open({{"options", {{"soTimeoutMs", 7000}}}});
    const auto socket = registry.socket(id);
    EXPECT_EQ(socket->soTimeout(), 7000);
    const auto start = Clock::now();
    EXPECT_EQ(expectOk(call(&McpToolset::socketRead, {{"socketHandle", id}, {"waitMs", 50}}))["timedOut"], true);
    // 4000 lies well between the 50 ms of the call and the stored 7000 ms: a read that used the
    // stored value would miss it, while a slow machine would not.
    EXPECT_LT(Clock::now() - start, milliseconds(4000));
    EXPECT_EQ(socket->soTimeout(), 7000);
}

TEST_F(McpToolsetSocketTest, RegistryCloseWakesCallsBlockedWithoutLimit) {
    auto [id, peer] = open();
    const Json listened = expectOk(McpToolset::socketListenOpen({{"bindPort", 0}}, registry));
    const std::string listenerId = listened["socketListenerHandle"];
    // Nothing is sent and nobody connects, and 0 means no limit for both waitMs and timeoutMs, so
    // only the registry's close can end these two calls.
    auto reading = std::async(std::launch::async,
                              [&, id = id] { return call(&McpToolset::socketRead, {{"socketHandle", id}, {"waitMs", 0}}); });
    auto accepting = std::async(std::launch::async, [&] {
        return call(&McpToolset::socketListenAccept, {{"socketListenerHandle", listenerId}, {"timeoutMs", 0}});
    });
    // Time for both calls to look up their handles and block. A call that started after the close
    // would find no handle and answer with the unknown-handle text instead.
    std::this_thread::sleep_for(milliseconds(200));
    registry.close(); // as the runtime does at exit
    ASSERT_EQ(reading.wait_for(PROMPTLY), std::future_status::ready);
    ASSERT_EQ(accepting.wait_for(PROMPTLY), std::future_status::ready);
    expectError(reading.get(), "socket_read failed: Socket is closed");
    expectError(accepting.get(), "socket_listen_accept failed: Socket is closed");
    std::vector<uint8_t> buffer(1);
    EXPECT_EQ(peer->read(buffer, 5000).status, TcpSocket::ReadStatus::END_OF_STREAM) << "the peer sees the end";
    EXPECT_EQ(registry.socket(id), nullptr);
}

TEST_F(McpToolsetSocketTest, CloseToolEndsTheConnection) {
    auto [id, peer] = open();
    EXPECT_TRUE(registry.closeSocket(id));
    std::vector<uint8_t> buffer(1);
    EXPECT_EQ(peer->read(buffer, 5000).status, TcpSocket::ReadStatus::END_OF_STREAM);
    // A closed handle is forgotten, not kept: status answers that the id is unknown rather than
    // reporting "closed" as true.
    expectError(call(&McpToolset::socketStatus, {{"socketHandle", id}}), "Unknown socketHandle: " + id);
}

TEST_F(McpToolsetSocketTest, ListenOpenReportsWhatWasBound) {
    // A backlog of 0 is reported as given and does not fall back to the default of 50, whereas an
    // address of blanks counts as none given and leads to 127.0.0.1.
    const struct {
        const char* name;
        Json args;
        int backlog;
    } cases[] = {
        {"defaults", {{"bindPort", 0}}, 50},
        {"blank address, backlog 0", {{"bindAddress", "  "}, {"bindPort", 0}, {"backlog", 0}}, 0},
        {"explicit", {{"bindAddress", "127.0.0.1"}, {"bindPort", 0}, {"backlog", 3}, {"options", {{"soTimeoutMs", 10}}}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json& body = expectOk(McpToolset::socketListenOpen(c.args, registry));
        EXPECT_EQ(keysOf(body), (std::vector<std::string>{"socketListenerHandle", "bindAddress", "bindPort", "backlog"}));
        EXPECT_EQ(body["bindAddress"], "127.0.0.1");
        EXPECT_GT(body["bindPort"].get<int>(), 0);
        EXPECT_EQ(body["backlog"], c.backlog);
        // Ties the answer to the registered object: the handle must lead to a listener bound to
        // the reported port, not to the 0 that was asked for.
        const auto listener = registry.socketListener(body["socketListenerHandle"]);
        ASSERT_NE(listener, nullptr);
        EXPECT_EQ(listener->localEndpoint().port, body["bindPort"]);
    }
}

TEST_F(McpToolsetSocketTest, AcceptTimesOutThenAcceptsOnTheSameListener) {
    const Json listened = expectOk(
        McpToolset::socketListenOpen({{"bindPort", 0}, {"options", {{"soTimeoutMs", 9000}}}}, registry));
    const std::string listenerId = listened["socketListenerHandle"];
    const Json args = {{"socketListenerHandle", listenerId}, {"timeoutMs", 100}};
    // Running out of time is a successful answer. Comparing the whole object also shows that it
    // carries no socketHandle.
    EXPECT_EQ(expectOk(call(&McpToolset::socketListenAccept, args)),
              (Json{{"socketListenerHandle", listenerId}, {"accepted", false}, {"message", "Accept timed out."}}));
    // timeoutMs holds for the one call; the listener's own timeout is as it was.
    EXPECT_EQ(registry.socketListener(listenerId)->soTimeout(), 9000);

    TcpSocket client;
    client.connect("127.0.0.1", listened["bindPort"], 5000);
    const Json& body = expectOk(call(&McpToolset::socketListenAccept,
                                     {{"socketListenerHandle", listenerId}, {"options", {{"tcpNoDelay", true}}}}));
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"socketListenerHandle", "accepted", "socketHandle", "remoteAddress",
                                                      "remotePort", "localAddress", "localPort"}));
    EXPECT_EQ(body["accepted"], true);
    EXPECT_EQ(body["remoteAddress"], "127.0.0.1");
    EXPECT_EQ(body["remotePort"], client.localEndpoint().port);
    EXPECT_EQ(body["localPort"], listened["bindPort"]);
    // The options given to the accept call go to the new connection, which is looked up here by
    // the returned id.
    const auto accepted = registry.socket(body["socketHandle"]);
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->tcpNoDelay());
    client.close();
}

TEST_F(McpToolsetSocketTest, FailedOpenOrAcceptLeavesNoHandleAndNoConnection) {
    const Json before = registry.snapshot();
    // Refused before connecting: the peer never sees a connection.
    expectError(McpToolset::socketOpen({{"host", "127.0.0.1"}, {"port", peerPort()},
                                        {"options", {{"sendBufferSize", 0}}}},
                                       registry),
                "socket_open failed: Send buffer size must be at least 1 (got 0)");
    // A null result after 200 ms shows that no connection was queued, so the option was refused
    // before any connect.
    EXPECT_EQ(peerListener->accept(200), nullptr);

    // Refused after the accept: the accepted connection is closed.
    const Json listened = expectOk(McpToolset::socketListenOpen({{"bindPort", 0}}, registry));
    // A second snapshot, because the listener is registered now as well; the failed accept and the
    // failed bind must both leave the registry in this state.
    const Json withListener = registry.snapshot();
    TcpSocket client;
    client.connect("127.0.0.1", listened["bindPort"], 5000);
    expectError(call(&McpToolset::socketListenAccept,
                     {{"socketListenerHandle", listened["socketListenerHandle"]},
                      {"options", {{"keepAlive", true}, {"trafficClass", 300}}}}),
                "socket_listen_accept failed: Traffic class must be in range 0..255 (got 300)");
    std::vector<uint8_t> buffer(1);
    EXPECT_EQ(client.read(buffer, 5000).status, TcpSocket::ReadStatus::END_OF_STREAM);
    EXPECT_EQ(registry.snapshot(), withListener);

    // Taken by the port: the bind fails and nothing is registered.
    const int taken = listened["bindPort"];
    expectError(McpToolset::socketListenOpen({{"bindPort", taken}}, registry),
                "socket_listen_open failed: Bind to 127.0.0.1 port " + std::to_string(taken) +
                    " failed: Address already in use");
    EXPECT_EQ(registry.snapshot(), withListener);
    // Only the sockets are compared with the start, as the listener is still registered.
    EXPECT_EQ(before["socket"], registry.snapshot()["socket"]);
}

TEST_F(McpToolsetSocketTest, OpenFailuresCarryThePlatformText) {
    // The row with port 1 expects the text about the timeout and not a refused connection: the
    // timeout is checked before a connect is tried.
    const struct {
        const char* name;
        Json args;
        std::string expected; // a prefix when it ends in ": "
    } cases[] = {
        {"port 0", {{"host", "127.0.0.1"}, {"port", 0}}, "socket_open failed: Connect to 127.0.0.1 port 0 failed: "},
        {"unknown host", {{"host", "no-such-host.invalid"}, {"port", 80}}, "socket_open failed: no-such-host.invalid: "},
        {"negative connect timeout", {{"host", "127.0.0.1"}, {"port", 1}, {"connectTimeoutMs", -1}},
         "socket_open failed: Connect timeout must not be negative (got -1)"},
        // 2^32 + 22 would be port 22 if it wrapped.
        {"port beyond 32 bits", {{"host", "127.0.0.1"}, {"port", 4294967318LL}},
         "socket_open failed: For input string: \"4294967318\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = McpToolset::socketOpen(c.args, registry);
        EXPECT_TRUE(result.isError);
        // What follows the prefix is worded by the system and may differ between machines; the
        // other texts are matched whole.
        if (c.expected.ends_with(": ")) EXPECT_EQ(text(result).rfind(c.expected, 0), 0u) << text(result);
        else EXPECT_EQ(text(result), c.expected);
    }
    EXPECT_TRUE(registry.snapshot()["socket"].empty());
}

TEST_F(McpToolsetSocketTest, SetOptionsAppliesInOrderAndStopsAtARefusal) {
    auto [id, peer] = open();
    const auto socket = registry.socket(id);
    // 70000 is cut to 65535 instead of being refused, and a key the handler does not know is
    // passed over without an error.
    const Json& body = expectOk(call(&McpToolset::socketSetOptions,
                                     {{"socketHandle", id}, {"options", {{"lingerSeconds", 70000}, {"unknown", 1}}}}));
    EXPECT_EQ(body, (Json{{"socketHandle", id}, {"updated", true}}));
    EXPECT_EQ(socket->soLinger(), 65535);
    // -1 switches lingering off and reads back as -1.
    expectOk(call(&McpToolset::socketSetOptions, {{"socketHandle", id}, {"options", {{"lingerSeconds", -1}}}}));
    EXPECT_EQ(socket->soLinger(), -1);
    expectOk(call(&McpToolset::socketSetOptions, {{"socketHandle", id}, {"options", Json::object()}}));

    // The first row names sendBufferSize before tcpNoDelay, yet tcpNoDelay is expected to be set
    // after the loop. The handler applies options in an order of its own, not that of the object,
    // and what it applied before a refusal stays.
    const struct {
        const char* name;
        Json options;
        const char* expected; // null: the number-format failure, whose text is the reader's
    } refusals[] = {
        {"send buffer 0 after tcpNoDelay", {{"sendBufferSize", 0}, {"tcpNoDelay", true}},
         "socket_set_options failed: Send buffer size must be at least 1 (got 0)"},
        {"negative soTimeoutMs", {{"soTimeoutMs", -1}}, "socket_set_options failed: Read timeout must not be negative (got -1)"},
        {"trafficClass 256", {{"trafficClass", 256}}, "socket_set_options failed: Traffic class must be in range 0..255 (got 256)"},
        {"trafficClass beyond 32 bits", {{"trafficClass", 4294967312LL}}, nullptr}, // 2^32 + 16 must not pass as 16
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const Result result = call(&McpToolset::socketSetOptions, {{"socketHandle", id}, {"options", c.options}});
        if (c.expected) expectError(result, c.expected);
        else EXPECT_EQ(text(result).rfind("socket_set_options failed: ", 0), 0u) << text(result);
    }
    EXPECT_TRUE(socket->tcpNoDelay()) << "applied before the refused key";
    // Neither refused value changed the class; 2^32 + 16 cut to 32 bits would have left 16 here.
    EXPECT_EQ(socket->trafficClass(), 0);
    EXPECT_EQ(registry.socket(id), socket) << "still registered";
    expectOk(call(&McpToolset::socketWrite, {{"socketHandle", id}, {"data", "ok"}}));
    EXPECT_EQ(readAll(*peer, 2), "ok");
}

TEST_F(McpToolsetSocketTest, FailedWriteOrReadLeavesTheHandle) {
    auto [id, peer] = open();
    // "Zm9v" fills positions 0 to 3, which puts the line break at 4. A line break inside Base64 is
    // refused, not skipped.
    expectError(call(&McpToolset::socketWrite, {{"socketHandle", id}, {"data", "Zm9v\nYg=="}, {"base64", true}}),
                "socket_write failed: Illegal character in Base64 input at position 4");
    // Lingering for 0 seconds makes close() drop the connection with a reset.
    peer->setSoLinger(true, 0);
    peer->close(); // a reset, not an orderly end
    peer.reset();
    Result result;
    // The first writes may succeed, as they only reach local buffers. 50 tries with 20 ms between
    // them bound the wait to about a second.
    for (int i = 0; i < 50; ++i) { // the reset arrives after a moment
        result = call(&McpToolset::socketWrite, {{"socketHandle", id}, {"data", "x"}});
        if (result.isError) break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(result.isError);
    EXPECT_EQ(text(result).rfind("socket_write failed: Write failed: ", 0), 0u) << text(result);
    // A broken connection does not remove its handle; that takes a close.
    EXPECT_NE(registry.socket(id), nullptr);
}

// Reader failures before the caught region leave the handler; the handle is looked up before later checks.
TEST_F(McpToolsetSocketTest, OwnChecksAndUncaughtFailures) {
    auto [id, peer] = open();
    const Json listened = expectOk(McpToolset::socketListenOpen({{"bindPort", 0}}, registry));
    const std::string listenerId = listened["socketListenerHandle"];
    // A null expected stands for the unknown-handle text, which the loop builds from the row's own
    // key and id. The ids are real but of the other kind, so a lookup must not find a listener
    // among the sockets or the reverse.
    const struct {
        const char* name;
        Handler handler;
        Json args;
        const char* expected;
    } answers[] = {
        {"read maxBytes 0", &McpToolset::socketRead, {{"socketHandle", id}, {"maxBytes", 0}},
         "socket_read requires maxBytes > 0"},
        {"read maxBytes -5", &McpToolset::socketRead, {{"socketHandle", id}, {"maxBytes", -5}},
         "socket_read requires maxBytes > 0"},
        {"read listener id", &McpToolset::socketRead, {{"socketHandle", listenerId}}, nullptr},
        {"status listener id", &McpToolset::socketStatus, {{"socketHandle", listenerId}}, nullptr},
        {"write listener id", &McpToolset::socketWrite, {{"socketHandle", listenerId}, {"data", "x"}}, nullptr},
        {"set_options listener id", &McpToolset::socketSetOptions, {{"socketHandle", listenerId}}, nullptr},
        {"accept socket id", &McpToolset::socketListenAccept, {{"socketListenerHandle", id}}, nullptr},
        {"set_options options not an object", &McpToolset::socketSetOptions, {{"socketHandle", id}, {"options", true}},
         "socket_set_options failed: Argument must be an object: options"},
    };
    for (const auto& c : answers) {
        SCOPED_TRACE(c.name);
        const Result result = c.handler(c.args, registry);
        if (c.expected) {
            expectError(result, c.expected);
        } else {
            const std::string key = c.args.contains("socketHandle") ? "socketHandle" : "socketListenerHandle";
            expectError(result, "Unknown " + key + ": " + c.args[key].get<std::string>());
        }
    }

    // The row with empty data and base64 set shows that blank text is refused before any decoding.
    const struct {
        const char* name;
        Handler handler;
        Json args;
        const char* message;
    } leaving[] = {
        {"write blank data", &McpToolset::socketWrite, {{"socketHandle", id}, {"data", "  "}}, "Blank argument: data"},
        {"write empty data as base64", &McpToolset::socketWrite, {{"socketHandle", id}, {"data", ""}, {"base64", true}},
         "Blank argument: data"},
        {"status blank id", &McpToolset::socketStatus, {{"socketHandle", " "}}, "Blank argument: socketHandle"},
        {"read missing id", &McpToolset::socketRead, Json::object(), "Missing required argument: socketHandle"},
        {"accept blank id", &McpToolset::socketListenAccept, {{"socketListenerHandle", ""}},
         "Blank argument: socketListenerHandle"},
    };
    for (const auto& c : leaving) {
        SCOPED_TRACE(c.name);
        try {
            c.handler(c.args, registry);
            // Reached only if the handler returned a result instead of throwing. An exception of
            // another type is not caught below and fails the test as well.
            ADD_FAILURE() << "answered";
        } catch (const IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
} // namespace mcp
