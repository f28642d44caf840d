/*
 * Runs SshEngine::connect against loopback servers and checks what the caller gets back, how long
 * a failure takes and whether a protocol engine was created. Failures go through connectFailure,
 * which returns the message and the time taken; an empty context_->engines() afterwards shows that
 * no protocol was started. Successful connects are followed through the RecordingContext to the
 * engine it made, whose registration is awaited before its socket is used. Proxy cases replace the
 * server with a ScriptedProxy that plays fixed steps. The last test needs no engine and checks the
 * future alone.
 */
#include "orvanta/nio/SshEngine.hpp"

#include "LoopbackSupport.hpp"
#include "common/nio/SocketChannel.hpp"
#include "RecordingProtocol.hpp"
#include "../../common/util/TestTime.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/DefaultSocketConnectionFactory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <chrono>
#include <string>

namespace orvanta::nio {
namespace {

using namespace std::chrono_literals;
using testsupport::Fd;
using testsupport::RecordingContext;
using testsupport::ScriptedProxy;

// Gives each test a fresh engine and context. Two transfer threads are configured because the load
// test depends on that number.
class SshEngineConnect : public testing::Test {
protected:
    void SetUp() override {
        engine_ = SshEngine::create();
        ASSERT_TRUE(engine_->startup({{"zentrope.config.transfer.threads", "2"}}));
        context_ = std::make_shared<RecordingContext>();
    }
    void TearDown() override {
        // The connections are closed while the engine still runs, and only then is the engine shut
        // down.
        context_->closeAll();
        engine_->shutdownNow(false, 0);
    }

    // The message of the IOException that connect raises, and how long it took.
    std::pair<std::string, std::chrono::milliseconds> connectFailure(const std::string& host, int32_t port,
                                                                    int64_t timeoutMs) {
        // A steady clock, so that a change of the system time can't distort the measured duration.
        const auto start = std::chrono::steady_clock::now();
        try {
            engine_->connect(host, port, context_, timeoutMs);
        } catch (const common::util::IOException& e) {
            return {e.what(), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
        }
        // Reached only if connect returned. The empty message and zero duration then fail the
        // caller's comparisons as well.
        ADD_FAILURE() << "connect to " << host << ":" << port << " passed";
        return {};
    }

    std::shared_ptr<SshEngine> engine_;
    std::shared_ptr<RecordingContext> context_;
};

// The 30-second limit is far above the bound checked below, so a refusal that was waited out or
// retried until the limit would fail the test.
TEST_F(SshEngineConnect, RefusedPortFailsAtOnceWithNoFuture) {
    const testsupport::ClosedPort closed;
    const uint16_t port = closed.port();
    const auto [message, took] = connectFailure("127.0.0.1", port, 30000);
    EXPECT_EQ(message, "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_LT(took, testsupport::scaled(1000ms)); // far below the connect time-out
    EXPECT_TRUE(context_->engines().empty());
}

// The handshake can't complete while the listener's queue is full, so only the engine's own
// time-out can end this attempt.
TEST_F(SshEngineConnect, TimeOutFiresAgainstAFullListenQueue) {
    uint16_t port = 0;
    Fd listener = testsupport::listenLoopback(0, &port);
    // Fill the queue of listen(fd, 0): Linux then drops further SYNs.
    std::vector<Fd> fillers;
    // The sockets are non-blocking and their results ignored: some connects fill the queue and the
    // rest stay pending. The vector keeps them all open until the test ends.
    for (int i = 0; i < 3; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(std::move(fd));
    }
    // Lets the fillers' handshakes settle, so that the queue is full before the measured attempt
    // begins.
    std::this_thread::sleep_for(50ms);

    const auto [message, took] = connectFailure("127.0.0.1", port, 1000);
    EXPECT_EQ(message, "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection timed out after 1000 ms");
    // The lower bound proves that the time-out was really waited for, with 100 ms of slack for
    // timer differences.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 1000ms + testsupport::scaled(2000ms));
    EXPECT_TRUE(context_->engines().empty());
}

// The .invalid domain is reserved and never resolves. The resolver's wording differs between
// systems, so only the prefix and the presence of some text after it are checked.
TEST_F(SshEngineConnect, UnresolvableNameFailsWithTheResolversReason) {
    const auto [message, took] = connectFailure("no-such-host.invalid", 22, 5000);
    EXPECT_EQ(message.rfind("Cannot resolve no-such-host.invalid:22: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Cannot resolve no-such-host.invalid:22: ").size());
    EXPECT_TRUE(context_->engines().empty());
}

TEST_F(SshEngineConnect, ConnectedSocketIsRegisteredNonBlockingAndCarriesBytesBothWays) {
    testsupport::EchoServer echo;
    auto future = engine_->connect("localhost", echo.port(), context_, 5000);
    ASSERT_TRUE(future);
    EXPECT_EQ(future->getHost(), "localhost");
    EXPECT_EQ(future->getPort(), echo.port());
    EXPECT_FALSE(future->isDone()); // the protocol completes it, not the engine

    ASSERT_EQ(context_->engines().size(), 1u);
    auto engine = context_->engines().front();
    EXPECT_EQ(engine->future(), future);
    // connect can return before the transfer thread has finished the registration, so the socket
    // is fetched only after this wait.
    ASSERT_TRUE(testsupport::eventually([&] { return engine->registered(); }));
    auto socket = engine->socket();
    EXPECT_FALSE(socket->getSocket()->isBlocking());
    {
        auto use = socket->getSocket()->use();
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(::getsockopt(use.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        // A set option reads back as any non-zero value, not necessarily 1.
        EXPECT_NE(on, 0);
        EXPECT_NE(::fcntl(use.fd(), F_GETFD) & FD_CLOEXEC, 0);
    }

    engine->send("over the engine\n");
    EXPECT_TRUE(testsupport::eventually([&] { return engine->received() == "over the engine\n"; }))
        << engine->received();
}

// Loads of 0 and 0 give thread 1, then 1 and 0 give thread 2, then 1 and 1 are equal and the first
// is taken again.
TEST_F(SshEngineConnect, ConnectionsGoToTheIdleTransferThreadsThenTheFirstOfEqualLoad) {
    testsupport::EchoServer echo;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        engine_->connect("127.0.0.1", echo.port(), context_, 5000);
        auto engine = context_->engines().back();
        // Each connection must be registered before the next is made, or the next choice could
        // rest on loads that don't count it yet.
        ASSERT_TRUE(testsupport::eventually([&] { return engine->registered(); }));
        names.push_back(engine->threadName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"SSHD-TRANSFER-1", "SSHD-TRANSFER-2", "SSHD-TRANSFER-1"}));
}

TEST_F(SshEngineConnect, FailedHandshakeClosesTheSocketAndGivesNoFuture) {
    // The proxy reads the four bytes of the greeting and answers with version 5 and 255, the
    // SOCKS5 reply for no acceptable method.
    ScriptedProxy proxy({ScriptedProxy::expect(4), ScriptedProxy::send(std::vector<uint8_t>{5, 255})});
    context_->setProxyType(ProxyType::SOCKS5);
    context_->setProxyHost("127.0.0.1");
    context_->setProxyPort(proxy.port());
    const auto [message, took] = connectFailure("target.example", 22, 5000);
    EXPECT_EQ(message, "SOCKS5 server does not support our authentication methods");
    // The proxy sees the greeting and then the end of the stream: the socket was closed.
    EXPECT_EQ(proxy.receivedAll(), (std::vector<uint8_t>{5, 2, 0, 2}));
    EXPECT_TRUE(context_->engines().empty());
}

// The script is empty, so the TCP connect succeeds and then nothing is said. The limit given to
// connect must cover the proxy handshake too.
TEST_F(SshEngineConnect, SilentProxyFailsWithinTheConnectTimeOut) {
    ScriptedProxy proxy({});
    context_->setProxyType(ProxyType::HTTP);
    context_->setProxyHost("127.0.0.1");
    context_->setProxyPort(proxy.port());
    context_->setProxyUsername("puser");
    context_->setProxyPassword("very-secret-password");
    const auto [message, took] = connectFailure("target.example", 22, 400);
    EXPECT_EQ(message, "The proxy 127.0.0.1:" + std::to_string(proxy.port()) + " did not answer in time (400 ms)");
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 400ms + testsupport::scaled(2600ms));
    // The message may name the proxy, but must not carry its password.
    EXPECT_EQ(message.find("very-secret"), std::string::npos);
}

// The proxy's answer and the server's first line are sent together. Bytes read beyond the blank
// line belong to the tunnel, and losing them would stall the protocol.
TEST_F(SshEngineConnect, TunnelBytesSentWithTheProxysAnswerReachTheProtocol) {
    const std::string head = "HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n";
    const std::string identification = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
    // Starts at the first byte of the request and pauses for 100 ms, which leaves time for the
    // rest of it to arrive before the answer is sent.
    ScriptedProxy proxy({ScriptedProxy::expect(1), ScriptedProxy::pause(100), ScriptedProxy::send(head + identification)});
    context_->setProxyType(ProxyType::HTTP);
    context_->setProxyHost("127.0.0.1");
    context_->setProxyPort(proxy.port());
    auto future = engine_->connect("::1", 22, context_, 5000);
    EXPECT_EQ(future->getHost(), "::1");
    EXPECT_EQ(future->getPort(), 22); // the target's, not the proxy's
    auto engine = context_->engines().front();
    EXPECT_TRUE(testsupport::eventually([&] { return engine->received() == identification; })) << engine->received();
    // Ends the tunnel first, because receivedAll collects what the proxy got up to the end of the
    // stream.
    context_->closeAll();
    const auto sent = proxy.receivedAll();
    // An IPv6 address is put in brackets, so that its colons can't be confused with the one before
    // the port.
    EXPECT_EQ(std::string(sent.begin(), sent.end()).rfind("CONNECT [::1]:22 HTTP/1.0\r\n", 0), 0u);
}

// Both orders are tried: a failure after success changes nothing, and neither a second failure nor
// a late connection replaces the first error.
TEST(ConnectRequestFutureTest, FirstOutcomeStands) {
    auto success = std::make_shared<ConnectRequestFuture>("h");
    success->connected(nullptr, std::make_shared<testsupport::RecordingConnection>());
    success->failed(std::make_exception_ptr(common::util::IOException("late")));
    EXPECT_TRUE(success->isDone());
    EXPECT_TRUE(success->isSuccess());
    EXPECT_TRUE(success->getConnection());

    auto failure = std::make_shared<ConnectRequestFuture>("h");
    failure->setLastError(std::make_exception_ptr(common::util::IOException("first")));
    failure->failed(std::make_exception_ptr(common::util::IOException("second")));
    failure->connected(nullptr, std::make_shared<testsupport::RecordingConnection>());
    EXPECT_TRUE(failure->isDone());
    EXPECT_FALSE(failure->isSuccess());
    EXPECT_FALSE(failure->getConnection());
    try {
        // An exception_ptr gives no direct access to its message, so it is thrown again to tell
        // "first" from "second".
        std::rethrow_exception(failure->getLastError());
    } catch (const common::util::IOException& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

} // namespace
} // namespace orvanta::nio
