// Waits on a server that never answers, in a call that is cancelled: the
// sign-in, a session open and a remote forward each end soon after the cancel
// (the server would end the connection only 10 s later), and what the call
// started is left as a time-out leaves it; a forward the server accepts after
// the cancel is cancelled on the server. A connect cancelled at any point
// leaves no socket open.
#include "HostilePeerSuite.hpp"
#include "client/SshClient.hpp"
#include "client/SshClientContext.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/util/CancelledWaitSupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Eventually.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "peers/HostilePeer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using common::forwarding::ForwardingRequest;

class HostileCancelledWaitTest : public hostile_test::HostilePeerSuite {
protected:
    static std::shared_ptr<SshClient> signedIn(const std::string& user) {
        using Permission = common::forwarding::ForwardingPolicy::ForwardingPermission;
        std::shared_ptr<common::policy::Policy> tunnels =
            common::forwarding::ForwardingPolicy::ForwardingPolicyBuilder().addPermissions(Permission::TCP).build();
        return builder(user).withPassword("any password").withPolicies({tunnels}).build();
    }
};

// Set once a key exchange of the process is complete, while registered.
class KeyExchangeSeen final : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() == common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) seen_.store(true);
    }
    bool seen() const { return seen_.load(); }

private:
    std::atomic<bool> seen_{false};
};

TEST_F(HostileCancelledWaitTest, TheSignInEndsOnCancelAndClosesTheConnection) {
    const std::string user = peer_->user("stall-auth-close", testsupport::scaled(10s).count() / 1000.0);
    auto& events = common::events::EventServiceImplementation::getInstance();
    const auto keyExchange = std::make_shared<KeyExchangeSeen>();
    events.addListener(keyExchange);
    // Counted from the key exchange's end, however long a loaded machine
    // took for it, and past the service request: the wait is the sign-in's.
    EXPECT_TRUE(test_support::endsOnCancel([&] { builder(user).withPassword("any password").build(); },
                                           testsupport::scaled(250ms), 1000ms,
                                           [&] { return keyExchange->seen(); }));
    events.removeListener(keyExchange);
    const auto report = peer_->report(user);
    ASSERT_TRUE(report) << peer_->log();
    EXPECT_FALSE((*report)["auth"].empty()) << "the cancel came before the sign-in\n" << report->dump();
    EXPECT_FALSE((*report)["authenticated"].get<bool>());
}

TEST_F(HostileCancelledWaitTest, ASessionOpenEndsOnCancel) {
    const auto client = signedIn(peer_->user("stall-open-close", 10));
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    EXPECT_TRUE(test_support::endsOnCancel([&] { client->openSessionChannel(20000); }));
    EXPECT_TRUE(client->isConnectionOpen()) << "the connection stays for the next call";
    close(*client);
}

// Each bind is cancelled in turn: the first left nothing that holds the
// connection's next request, and neither attached a forward.
TEST_F(HostileCancelledWaitTest, ARemoteForwardEndsOnCancelAndHoldsNoOtherBind) {
    const auto client = signedIn(peer_->user("stall-global-close", 10));
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    const auto request = [](int32_t port) {
        return ForwardingRequest::ForwardingRequestBuilder()
            .withBindAddress("127.0.0.1")
            .withBindPort(port)
            .withDestination("127.0.0.1", 9)
            .build();
    };
    for (const int32_t port : {0, 2022}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(test_support::endsOnCancel([&] { client->bindRemote(request(port)); }));
    }
    EXPECT_TRUE(client->isConnectionOpen());
    EXPECT_FALSE(client->getConnection()->getProperty(ForwardingRequest::key(ForwardingRequest::ForwardingType::REMOTE))
                     .has_value())
        << "a cancelled bind attached a forward";
    close(*client);
}

// The server accepts a remote forward only after the call was cancelled: the
// client cancels what the server then bound (the port it allocated, for port
// 0), wanting no reply, so the same bind succeeds again. A second bind sent
// while the first was held takes its own answer, not the late one.
TEST_F(HostileCancelledWaitTest, AForwardAcceptedAfterItsCancelIsCancelledOnTheServer) {
    const auto request = [](int32_t port) {
        return ForwardingRequest::ForwardingRequestBuilder()
            .withBindAddress("127.0.0.1")
            .withBindPort(port)
            .withDestination("127.0.0.1", 9)
            .build();
    };
    constexpr int32_t SECOND_PORT = 3033;
    const struct {
        const char* name;
        int32_t port;
    } rows[] = {{"PortZero", 0}, {"FixedPort", 2022}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user = peer_->user("late-forward", 1.5, row.name);
        const auto client = signedIn(user);
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        EXPECT_TRUE(test_support::endsOnCancel([&] { client->bindRemote(request(row.port)); }, 200ms));
        // Sent while the first is held: answered after the late acceptance.
        const auto second = client->bindRemote(request(SECOND_PORT));
        EXPECT_EQ(second->boundPort(), SECOND_PORT);
        const auto retry = client->bindRemote(request(row.port));
        retry->close();
        second->close();
        close(*client);

        const auto report = peer_->report(user);
        ASSERT_TRUE(report) << peer_->log();
        const auto& requests = (*report)["forward_requests"];
        ASSERT_EQ(requests.size(), 6u) << report->dump(1);
        const auto& late = requests[0];
        EXPECT_EQ(late["name"], "tcpip-forward");
        EXPECT_EQ(late["port"], row.port);
        ASSERT_TRUE(late["bound"].is_number()) << report->dump(1);
        if (row.port != 0) {
            EXPECT_EQ(late["bound"], row.port);
        }
        EXPECT_EQ(requests[1]["port"], SECOND_PORT);
        EXPECT_EQ(requests[1]["answer"], "success");
        const auto& undo = requests[2];
        EXPECT_EQ(undo["name"], "cancel-tcpip-forward") << report->dump(1);
        EXPECT_EQ(undo["want_reply"], false);
        EXPECT_EQ(undo["address"], "127.0.0.1");
        EXPECT_EQ(undo["port"], late["bound"]) << "the cancel names the port the server bound";
        EXPECT_EQ(requests[3]["name"], "tcpip-forward");
        EXPECT_EQ(requests[3]["answer"], "success") << "the same bind was refused: the late one still held it";
        EXPECT_EQ(retry->boundPort(), requests[3]["bound"].get<int32_t>());
        for (const std::size_t i : {4u, 5u}) {
            EXPECT_EQ(requests[i]["name"], "cancel-tcpip-forward");
            EXPECT_EQ(requests[i]["answer"], "success");
        }
    }
}

// Our sockets to the port that are open or that the peer has closed and we
// have not: none once a connect that gave up has cleaned up.
long openSocketsTo(int port) {
    const auto out = testsupport::runCommand("ss -Htn state established state close-wait '( dport = :" +
                                             std::to_string(port) + " )' 2>/dev/null | wc -l");
    return out ? std::stol(*out) : -1;
}

// A cancel at any point of a connect: while the server says nothing (the
// kernel took the connection), and spread over the key exchange and the
// sign-in, with the host key trusted or refused (our DISCONNECT must go out
// and the socket close even in the cancelled call). Whatever the call ended
// with, no socket is left open to the server and no connection registered.
TEST_F(HostileCancelledWaitTest, ACancelAtAnyPointOfAConnectLeavesNoSocket) {
    if (!testsupport::haveCommand("ss")) GTEST_SKIP() << "no ss";
    {
        test_support::SilentListener silent;
        EXPECT_TRUE(test_support::endsOnCancel([&] {
            SshClient::SshClientBuilder::create()
                .withTarget("127.0.0.1", silent.port)
                .withUsername("nobody")
                .withConnectTimeout(20s)
                .withPassword("any password")
                .build();
        }));
        EXPECT_TRUE(testsupport::eventually([&] { return openSocketsTo(silent.port) == 0; }, 3s))
            << openSocketsTo(silent.port) << " sockets left open";
    }
    ASSERT_TRUE(testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " +
                                        (dir_ / "other").string() + " </dev/null"));
    const auto otherKey = testsupport::readFile(dir_ / "other.pub");
    const std::string otherLine =
        "[127.0.0.1]:" + std::to_string(peer_->port()) + " " + std::string(otherKey.begin(), otherKey.end());
    for (const bool trusted : {true, false}) {
        testsupport::writeFile(dir_ / "known_hosts", trusted ? peer_->knownHostsLine() : otherLine);
        for (const auto after : {0ms, 1ms, 2ms, 3ms, 4ms, 6ms, 8ms, 10ms, 12ms, 15ms, 18ms, 22ms, 26ms, 30ms, 40ms, 60ms}) {
            SCOPED_TRACE(std::string(trusted ? "trusted" : "refused") + " host key, cancel after " +
                         std::to_string(after.count()) + " ms");
            auto cancellation = std::make_shared<common::util::Cancellation>();
            std::thread canceller([&] {
                std::this_thread::sleep_for(after);
                cancellation->cancel();
            });
            {
                common::util::Cancellation::Scope bound(cancellation);
                try {
                    const auto client = builder(peer_->user("honest", "connect" + std::to_string(after.count())))
                                            .withPassword("any password")
                                            .build();
                    EXPECT_TRUE(trusted) << "a refused host key signed in";
                    close(*client);
                } catch (const std::exception&) {
                    // Cancelled, or the host key refused: either leaves nothing.
                }
            }
            canceller.join();
            EXPECT_TRUE(testsupport::eventually([&] { return openSocketsTo(peer_->port()) == 0; }, 3s))
                << openSocketsTo(peer_->port()) << " sockets left open";
            EXPECT_TRUE(testsupport::eventually(
                [] { return client::SshClientContext::getConnectionManager().getConnectionCount() == 0; }, 3s))
                << "a connection stayed registered";
        }
    }
}

} // namespace
