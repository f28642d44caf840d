// Waits on a server that never answers, in a call that is cancelled: the
// sign-in, a session open and a remote forward each end soon after the cancel
// (the server would end the connection only 10 s later), and what the call
// started is left as a time-out leaves it.
#include "HostilePeerSuite.hpp"
#include "client/SshClient.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/util/CancelledWaitSupport.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/HostilePeer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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

TEST_F(HostileCancelledWaitTest, TheSignInEndsOnCancelAndClosesTheConnection) {
    const std::string user = peer_->user("stall-auth-close", 10);
    // Late enough for the key exchange to be over: the wait is the sign-in's.
    EXPECT_TRUE(test_support::endsOnCancel([&] { builder(user).withPassword("any password").build(); }, 1500ms));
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

} // namespace
