// A server that stops answering a blocking send: its window stays at 0 under a
// command that never writes. The send allows ReplyTimeout of silence, then
// fails naming the window and saying what it had sent; the channel stays
// open and takes the next send once the server opens its window again. A
// cancelled call ends the wait at once.
#include "HostilePeerSuite.hpp"
#include "common/util/Cancellation.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using Clock = std::chrono::steady_clock;

class HostileStallTest : public hostile_test::HostilePeerSuite {
protected:
    static std::shared_ptr<SshClient> connect(const std::string& user, int32_t replySeconds) {
        std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
        client->getContext()->setReplyTimeoutSeconds(replySeconds);
        return client;
    }
    // A command the server accepted on a window of 0.
    static std::shared_ptr<client::SessionChannelNG> running(SshClient& client) {
        const auto channel = client.openSessionChannel(20000);
        if (!channel) return nullptr;
        const auto started = channel->executeCommand("cat");
        started->waitFor(20000ms);
        return started->isDone() && started->isSuccess() ? channel : nullptr;
    }
};

// What a send threw, with the counts of a window time-out.
struct SendOutcome {
    std::string text = "<no error>";
    std::optional<std::size_t> sent;
    std::optional<std::size_t> total;
    Clock::duration took{};
};

SendOutcome timedSend(orvanta::ssh::ChannelNG& channel, std::size_t size) {
    SendOutcome out;
    const std::vector<uint8_t> bytes(size, 'x');
    const auto start = Clock::now();
    try {
        channel.sendChannelDataAndBlock(bytes);
    } catch (const orvanta::ssh::WindowSpaceTimeoutException& e) {
        out.text = e.what();
        out.sent = e.bytesSent();
        out.total = e.bytesTotal();
    } catch (const std::exception& e) {
        out.text = e.what();
    }
    out.took = Clock::now() - start;
    return out;
}

TEST_F(HostileStallTest, ASendOnAShutWindowEndsAtTheReplyBoundAndTheChannelGoesOn) {
    // The server opens the window 3 s after it accepted the command: after the
    // first send gave up at 2 s, while the second waits.
    const std::string user = peer_->user("stall-window-resume", 3);
    const auto client = connect(user, 2);
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    const auto channel = running(*client);
    ASSERT_TRUE(channel) << peer_->log();
    const auto stream = channel->getInputStream();

    const auto failed = timedSend(*channel, 1000);
    EXPECT_EQ(failed.text, "The server did not answer within 2000 ms: window space on channel " +
                               std::to_string(channel->getLocalId()));
    EXPECT_GE(failed.took, 2s);
    EXPECT_LT(failed.took, 3s);
    EXPECT_EQ(failed.sent, std::make_optional<std::size_t>(0));
    EXPECT_EQ(failed.total, std::make_optional<std::size_t>(1000));
    EXPECT_TRUE(channel->isOpen());
    EXPECT_TRUE(client->getConnection()->isConnected());

    // A send waiting when the window opens goes through, and the command copies it back.
    const auto resumed = timedSend(*channel, 6);
    EXPECT_EQ(resumed.text, "<no error>");
    std::string echoed;
    std::vector<uint8_t> buffer(64);
    while (echoed.size() < 6) {
        const auto n = stream->readWithin(buffer, 5000ms);
        ASSERT_GT(n, 0) << "echoed so far: " << echoed;
        echoed.append(buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(echoed, "xxxxxx");
    close(*client);

    const auto report = peer_->report(user);
    ASSERT_TRUE(report) << peer_->log();
    EXPECT_EQ((*report)["window_violations"], 0);
    EXPECT_EQ((*report)["error"], nullptr) << report->dump();
}

// A cancelled tool call ends the wait for window at once, long before
// the bound; the channel stays open.
TEST_F(HostileStallTest, ACancelledCallEndsTheWaitForWindow) {
    const auto client = connect(peer_->user("stall-window-close", 30), 30);
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    const auto channel = running(*client);
    ASSERT_TRUE(channel) << peer_->log();
    const auto cancellation = std::make_shared<common::util::Cancellation>();
    std::atomic<Clock::time_point> ended{};
    auto send = std::async(std::launch::async, [&] {
        common::util::Cancellation::Scope bound(cancellation);
        const auto outcome = timedSend(*channel, 1000);
        ended = Clock::now();
        return outcome;
    });
    ASSERT_EQ(send.wait_for(500ms), std::future_status::timeout);
    const auto cancelledAt = Clock::now();
    cancellation->cancel();
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(send.get().text, "Cancelled by the client");
    EXPECT_LT(ended.load() - cancelledAt, 1s); // prompt, not at a bound
    EXPECT_TRUE(channel->isOpen());
    close(*client);
}

} // namespace
