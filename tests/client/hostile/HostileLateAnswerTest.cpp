// Answers that come after the caller gave up: a session open cancelled while
// the server holds its answer stays awaiting it under its id. A late
// confirmation is answered with CLOSE and the id is taken again only after
// the server's CLOSE; a late refusal frees the id. The connection goes on in
// both cases, and the server is left holding no channel.
#include "HostilePeerSuite.hpp"
#include "client/SshClient.hpp"
#include "common/util/CancelledWaitSupport.hpp"
#include "common/util/Eventually.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "peers/HostilePeer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using orvanta::ssh::ConnectionProtocol;

class HostileLateAnswerTest : public hostile_test::HostilePeerSuite {
protected:
    static std::shared_ptr<ConnectionProtocol> protocolOf(SshClient& client) {
        return std::dynamic_pointer_cast<ConnectionProtocol>(client.getConnection()->getConnectionProtocol());
    }
    // Opens a session and closes it again, waiting for the server's CLOSE: its local id.
    static int32_t openAndClose(SshClient& client) {
        const auto channel = client.openSessionChannel(20000);
        const int32_t id = channel->getLocalId();
        channel->close();
        channel->getCloseFuture()->waitFor(10s);
        EXPECT_TRUE(channel->getCloseFuture()->isDone()) << "the server did not answer the CLOSE of " << id;
        return id;
    }
    // The number N of the first event that reads "<prefix>N".
    static std::optional<int> eventNumber(const nlohmann::json& report, const std::string& prefix) {
        for (const auto& e : report["events"]) {
            const std::string text = e["event"];
            if (text.rfind(prefix, 0) == 0) return std::stoi(text.substr(prefix.size()));
        }
        return std::nullopt;
    }
    static bool hasEvent(const nlohmann::json& report, const std::string& text) {
        for (const auto& e : report["events"])
            if (e["event"] == text) return true;
        return false;
    }
};

TEST_F(HostileLateAnswerTest, AConfirmationAfterACancelledOpenIsClosedAndItsIdWaitsForTheServersClose) {
    const std::string user = peer_->user("late-confirm", 1.0);
    const auto client = builder(user).withPassword("any password").build();
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    const auto protocol = protocolOf(*client);
    ASSERT_TRUE(protocol);
    EXPECT_TRUE(test_support::endsOnCancel([&] { client->openSessionChannel(20000); }));
    const auto abandoned = protocol->getChannel(0);
    ASSERT_TRUE(abandoned) << "the abandoned open gave its id back before any answer";
    EXPECT_EQ(openAndClose(*client), 1) << "the id of the open awaiting its answer was taken";

    // The late confirmation: answered with CLOSE, the connection stays.
    ASSERT_TRUE(testsupport::eventually([&] { return abandoned->getRemoteId() >= 0; }, 5s));
    EXPECT_TRUE(abandoned->isSentClose());
    EXPECT_FALSE(abandoned->isOpen());
    EXPECT_TRUE(client->isConnectionOpen()) << "a late confirmation ended the connection";
    // The server holds its CLOSE for a second: the id is not free yet.
    EXPECT_EQ(openAndClose(*client), 1);
    EXPECT_EQ(protocol->getChannel(0), abandoned);
    ASSERT_TRUE(testsupport::eventually([&] { return protocol->getChannel(0) == nullptr; }, 5s))
        << "the server's CLOSE did not free the id";
    EXPECT_EQ(openAndClose(*client), 0) << "the id came back with the server's CLOSE";
    EXPECT_TRUE(client->isConnectionOpen());
    close(*client);

    const auto report = peer_->report(user);
    ASSERT_TRUE(report) << peer_->log();
    const auto late = eventNumber(*report, "late confirmation of client channel 0 as ");
    ASSERT_TRUE(late) << report->dump();
    EXPECT_EQ(testsupport::HostilePeer::countMessages(*report, 97, *late), 1) << report->dump();
    EXPECT_EQ(testsupport::HostilePeer::countMessages(*report, 98, *late), 0) << "a request went to the channel";
    EXPECT_TRUE(hasEvent(*report, "channel " + std::to_string(*late) + " closed")) << report->dump();
    ASSERT_TRUE((*report)["disconnect"].is_object()) << report->dump();
    EXPECT_EQ((*report)["disconnect"]["code"], 11) << "ended by the application, not as a protocol error";
}

TEST_F(HostileLateAnswerTest, ARefusalAfterACancelledOpenFreesItsId) {
    const std::string user = peer_->user("late-failure", 1.0);
    const auto client = builder(user).withPassword("any password").build();
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    const auto protocol = protocolOf(*client);
    ASSERT_TRUE(protocol);
    EXPECT_TRUE(test_support::endsOnCancel([&] { client->openSessionChannel(20000); }));
    ASSERT_TRUE(protocol->getChannel(0));
    EXPECT_EQ(openAndClose(*client), 1);
    ASSERT_TRUE(testsupport::eventually([&] { return protocol->getChannel(0) == nullptr; }, 5s))
        << "the late refusal did not free the id";
    EXPECT_TRUE(client->isConnectionOpen()) << "a late refusal ended the connection";
    EXPECT_EQ(openAndClose(*client), 0);
    close(*client);

    const auto report = peer_->report(user);
    ASSERT_TRUE(report) << peer_->log();
    EXPECT_TRUE(hasEvent(*report, "late failure of client channel 0")) << report->dump();
    ASSERT_TRUE((*report)["disconnect"].is_object()) << report->dump();
    EXPECT_EQ((*report)["disconnect"]["code"], 11);
}

// Cancels spread across the moment the confirmation arrives: the open either
// returned its channel, which is closed here, or was cancelled and closed
// itself; either way every channel the server confirmed ends closed by both
// ends while the connection stays.
TEST_F(HostileLateAnswerTest, ACancelAsTheConfirmationArrivesLeavesNoChannel) {
    for (const auto after : {250ms, 280ms, 300ms, 320ms, 350ms}) {
        SCOPED_TRACE(after.count());
        const std::string user = peer_->user("late-confirm", 0.3, "at" + std::to_string(after.count()));
        const auto client = builder(user).withPassword("any password").build();
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        const auto protocol = protocolOf(*client);
        ASSERT_TRUE(protocol);
        auto cancellation = std::make_shared<common::util::Cancellation>();
        std::thread canceller([&] {
            std::this_thread::sleep_for(after);
            cancellation->cancel();
        });
        {
            common::util::Cancellation::Scope bound(cancellation);
            try {
                client->openSessionChannel(20000)->close();
            } catch (const common::util::CancelledException&) {
            }
        }
        canceller.join();
        EXPECT_TRUE(testsupport::eventually(
            [&] { return protocol->getIdleLog() == "0 channels currently open"; }, 5s))
            << protocol->getIdleLog();
        EXPECT_TRUE(client->isConnectionOpen());
        close(*client);
        const auto report = peer_->report(user);
        ASSERT_TRUE(report) << peer_->log();
        const auto late = eventNumber(*report, "late confirmation of client channel 0 as ");
        ASSERT_TRUE(late) << report->dump();
        EXPECT_TRUE(hasEvent(*report, "channel " + std::to_string(*late) + " closed")) << report->dump();
    }
}

} // namespace
