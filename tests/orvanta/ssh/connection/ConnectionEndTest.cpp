// What the peer may no longer do to an open channel, and what the end of a
// connection does to everyone waiting on it: an answer to an open that awaits
// none ends the connection; the connection's end fails every wait at once,
// naming the end.
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/ssh/GlobalRequest.hpp"
#include "common/ssh/SshException.hpp"

#include "ChannelTestSupport.hpp"

#include <chrono>
#include <exception>
#include <thread>

namespace channel_test {
namespace {

using common::logger::LogLevel;
using Clock = std::chrono::steady_clock;

class ConnectionEndTest : public ChannelFixture {
public:
    // The peer's CHANNEL_OPEN of a "session" with its id 5, answered by a probe.
    std::shared_ptr<ProbeChannel> peerOpens() {
        std::shared_ptr<ProbeChannel> channel;
        protocol->factory = [&](const std::string&) { return channel = std::make_shared<ProbeChannel>(); };
        inject(Payload(OPEN).str("session").u32(5).u32(65536).u32(32768));
        return channel;
    }
    // A channel we opened, confirmed by the peer (its id 7).
    std::shared_ptr<ProbeChannel> oursOpen() {
        auto channel = std::make_shared<ProbeChannel>();
        openOurs(channel);
        return channel;
    }
    std::vector<uint8_t> confirmation(int32_t id) const {
        return Payload(CONFIRMATION).u32(id).u32(777).u32(1048576).u32(65536);
    }
    std::vector<uint8_t> failure(int32_t id) const {
        return Payload(OPEN_FAILURE).u32(id).u32(2).str("no").str("");
    }
    // A blocking send of 100 bytes on a channel the peer opened with that window.
    std::function<void()> blockingSend(int64_t window) {
        auto c = std::make_shared<ProbeChannel>();
        openOurs(c, window);
        return [c] {
            const std::vector<uint8_t> bytes(100, 'x');
            c->sendChannelDataAndBlock(bytes);
        };
    }
    // As the transport's close handling does: the connection learns its end
    // first, then the transport is closed and its service stopped.
    void endConnection(const std::optional<std::string>& peerText) {
        connection->ended(peerText);
        transport->close();
        protocol->stop();
    }
};

TEST_F(ConnectionEndTest, AnOpenAnswerForAChannelThatAwaitsNoneEndsTheConnection) {
    const struct {
        const char* name;
        std::function<std::shared_ptr<orvanta::ssh::ChannelNG>(ConnectionEndTest&)> channel;
        bool confirm; // else OPEN_FAILURE
    } rows[] = {
        {"SecondConfirmation", [](ConnectionEndTest& t) { return t.oursOpen(); }, true},
        {"FailureForAnOpenChannel", [](ConnectionEndTest& t) { return t.oursOpen(); }, false},
        {"ConfirmationForAChannelThePeerOpened", [](ConnectionEndTest& t) { return t.peerOpens(); }, true},
        {"FailureForAChannelThePeerOpened", [](ConnectionEndTest& t) { return t.peerOpens(); }, false},
        // Our CLOSE went out; the id stays held until the peer's CLOSE.
        {"ConfirmationForAClosedChannel",
         [](ConnectionEndTest& t) {
             auto c = t.oursOpen();
             c->close(false);
             return c;
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        const auto channel = row.channel(*this);
        ASSERT_NE(channel, nullptr);
        const int32_t id = channel->getLocalId();
        const int32_t remoteId = channel->getRemoteId();
        const auto window = channel->getRemoteWindow();
        const auto wasOpen = channel->isOpen();
        EXPECT_TRUE(inject(row.confirm ? confirmation(id) : failure(id)));
        const std::vector<std::pair<int32_t, std::string>> expected{
            {2, "Unexpected channel open response for channel " + std::to_string(id)}};
        EXPECT_EQ(transport->disconnects(), expected);
        // The live channel kept its peer, window and state; its hooks did not run again.
        EXPECT_EQ(channel->getRemoteId(), remoteId);
        EXPECT_EQ(channel->getRemoteWindow(), window);
        EXPECT_EQ(channel->isOpen(), wasOpen);
        EXPECT_TRUE(channel->getOpenFuture()->isSuccess());
        const auto probe = std::dynamic_pointer_cast<ProbeChannel>(channel);
        EXPECT_EQ(probe->confirmed.load(), 1);
        EXPECT_EQ(probe->failed.load(), 0);
        EXPECT_EQ(protocol->getChannel(id), channel);
    }
}

TEST_F(ConnectionEndTest, AnOpenAnswerForAnUnknownIdIsOnlyLogged) {
    EXPECT_TRUE(inject(confirmation(42)));
    EXPECT_TRUE(inject(failure(43)));
    EXPECT_TRUE(transport->disconnects().empty());
    EXPECT_TRUE(logged(LogLevel::ERROR, "Channel confirmation received with invalid channel id 42"));
    EXPECT_TRUE(logged(LogLevel::ERROR, "Channel open failure received with invalid channel id 43"));
}

TEST_F(ConnectionEndTest, TheFirstAnswerToOurOpenIsStillTaken) {
    auto refused = std::make_shared<ProbeChannel>();
    protocol->openChannel(refused);
    EXPECT_TRUE(inject(failure(refused->getLocalId())));
    EXPECT_TRUE(refused->getOpenFuture()->isDone());
    EXPECT_FALSE(refused->getOpenFuture()->isSuccess());
    auto opened = std::make_shared<ProbeChannel>();
    openOurs(opened);
    EXPECT_EQ(opened->getRemoteId(), 7);
    EXPECT_TRUE(transport->disconnects().empty());
}

// Each kind of wait, blocked on its own thread when the connection ends.
TEST_F(ConnectionEndTest, TheEndOfTheConnectionFailsEveryWaitAtOnceNamingTheEnd) {
    using Wait = std::function<void()>;
    const struct {
        const char* name;
        std::function<Wait(ConnectionEndTest&)> prepare; // runs on the test thread, answers the blocking wait
    } rows[] = {
        {"ChannelOpen",
         [](ConnectionEndTest& t) -> Wait {
             auto c = std::make_shared<ProbeChannel>();
             t.protocol->openChannel(c);
             return [c] { c->getOpenFuture()->waitFor(std::chrono::milliseconds(30000)); };
         }},
        {"ChannelRequest",
         [](ConnectionEndTest& t) -> Wait {
             auto c = t.oursOpen();
             auto future = std::make_shared<common::ssh::ChannelRequestFuture>();
             c->sendChannelRequest("pty-req", true, std::nullopt, future);
             return [future] { future->waitFor(std::chrono::milliseconds(30000)); };
         }},
        {"GlobalRequest",
         [](ConnectionEndTest& t) -> Wait {
             auto request = std::make_shared<common::ssh::GlobalRequest>("tcpip-forward", t.connection);
             auto protocol = t.protocol;
             return [protocol, request] {
                 protocol->sendGlobalRequestAndWait(request, std::chrono::milliseconds(30000));
             };
         }},
        {"WindowSpace", [](ConnectionEndTest& t) { return t.blockingSend(0); }},
        // The bytes are posted; the writer never reports them sent.
        {"SendLeaving", [](ConnectionEndTest& t) { return t.blockingSend(2097152); }},
        {"StreamRead",
         [](ConnectionEndTest& t) -> Wait {
             auto c = t.oursOpen();
             auto stream = c->getInputStream();
             return [c, stream] {
                 uint8_t byte[1];
                 stream->read(std::span<uint8_t>(byte));
             };
         }},
    };
    for (const auto& peerText : {std::optional<std::string>(), std::optional<std::string>("Server is going down")}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (peerText ? " after DISCONNECT" : " after a close"));
            make();
            const Wait wait = row.prepare(*this);
            std::string failure = "<no error>";
            Clock::time_point failed;
            std::thread waiter([&] {
                try {
                    wait();
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                failed = Clock::now();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the wait has begun
            const auto ended = Clock::now();
            endConnection(peerText);
            waiter.join();
            EXPECT_EQ(failure, peerText ? "The connection was closed: " + *peerText : "The connection was closed");
            // Well before any wait's own time-out.
            EXPECT_LT(failed - ended, std::chrono::seconds(3));
        }
    }
}

TEST_F(ConnectionEndTest, AWaitThatBeginsAfterTheEndFailsAtOnce) {
    endConnection("Bye");
    auto channel = std::make_shared<ProbeChannel>();
    protocol->openChannel(channel);
    try {
        channel->getOpenFuture()->waitFor(std::chrono::milliseconds(30000));
        ADD_FAILURE() << "the wait returned";
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(std::string(e.what()), "The connection was closed: Bye");
        EXPECT_EQ(e.getReason(), common::ssh::SshException::CONNECTION_CLOSED);
    }
    auto request = std::make_shared<common::ssh::GlobalRequest>("tcpip-forward", connection);
    EXPECT_THROW(protocol->sendGlobalRequestAndWait(request, std::chrono::milliseconds(30000)),
                 common::ssh::SshException);
}

} // namespace
} // namespace channel_test
