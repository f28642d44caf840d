// Request floods from the hostile server: it stops reading and sends
// GLOBAL_REQUEST or CHANNEL_REQUEST with want-reply as fast as its socket
// takes them. Our replies may fill our outgoing queue only up to its bound,
// where we stop reading; every request is still answered, the flooded
// connection works once the flood is over, and another connection of the
// process answers all the while.
#include "HostilePeerSuite.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/TestTime.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using client_peer_test::readAll;
using orvanta::ssh::TransportProtocol;

class HostileFloodTest : public hostile_test::HostilePeerSuite {
protected:
    static std::shared_ptr<SshClient> connect(const std::string& user) {
        return builder(user).withPassword("any password").build();
    }
    static std::shared_ptr<TransportProtocol> transportOf(SshClient& client) {
        return std::dynamic_pointer_cast<TransportProtocol>(client.getConnection()->getTransport());
    }
    // The flood is over and every request read and answered once our side
    // stays quiet for a while: reading on, nothing queued, nothing waiting for
    // the service. A flood never leaves it so: the server sends as long as we
    // read. A reading that resumes is no such sign, as the service's backlog
    // pauses and resumes it many times while the flood still runs.
    static bool drained(TransportProtocol& transport, std::chrono::milliseconds limit) {
        std::optional<std::chrono::steady_clock::time_point> quietSince;
        return testsupport::eventually(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                if (transport.isReadPaused() || transport.getQueuedBytes() != 0 || transport.getBacklogBytes() != 0) {
                    quietSince.reset();
                    return false;
                }
                if (!quietSince) quietSince = now;
                return now - *quietSince >= 1s;
            },
            limit, 20ms);
    }
};

TEST_F(HostileFloodTest, AFloodFillsOurQueueOnlyToItsBoundAndEveryRequestIsAnswered) {
    const struct {
        const char* name;
        const char* scenario;
        bool onChannel;   // the flood starts once an exec was accepted, whose command runs after it
        const char* answers;
    } rows[] = {
        {"GLOBAL_REQUEST", "flood-global", false, "request_failure"},
        {"CHANNEL_REQUEST", "flood-channel", true, "channel_failure"},
    };
    // The flood's own end, which our bound must come long before: a quiet
    // machine sends the 150,000-odd requests that fill our queue and the
    // socket's buffers in some 6 s, a loaded one in several times that.
    const auto floodFor = testsupport::scaled(30s);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user = peer_->user(row.scenario, floodFor.count() / 1000.0);
        const auto bystander = connect(peer_->user("honest", row.name));
        ASSERT_TRUE(bystander->isAuthenticated()) << peer_->log();
        const auto flooded = connect(user);
        ASSERT_TRUE(flooded->isAuthenticated()) << peer_->log();
        const auto transport = transportOf(*flooded);
        ASSERT_TRUE(transport);
        std::shared_ptr<client::SessionChannelNG> channel;
        std::shared_ptr<orvanta::ssh::ChannelNG::ChannelInputStream> stream;
        if (row.onChannel) {
            channel = flooded->openSessionChannel(20000);
            ASSERT_TRUE(channel);
            stream = channel->getInputStream();
            const auto answer = channel->executeCommand("echo flooded");
            ASSERT_TRUE(answer->waitFor(20000ms).isDone());
            ASSERT_TRUE(answer->isSuccess());
        }

        ASSERT_TRUE(testsupport::eventually([&] { return transport->isReadPaused(); }, 20s)) << peer_->log();
        EXPECT_EQ(exec(*bystander, "echo meanwhile"), "meanwhile\n");
        // Bounded by the flood's own end and the draining of all it sent,
        // which a loaded machine may take long for (scaled as floodFor is):
        // the calls below then meet a connection that has nothing left to
        // catch up with.
        ASSERT_TRUE(drained(*transport, 30s + 90s)) << peer_->log();
        if (row.onChannel) {
            EXPECT_EQ(readAll(*stream), "flooded\n");
        }
        EXPECT_EQ(exec(*flooded, "echo after"), "after\n");

        // Reading stopped at the queue's bound, or earlier where a loaded
        // machine let the requests waiting for the service reach theirs.
        EXPECT_LT(transport->getQueuedBytesHighWater(),
                  orvanta::ssh::OutgoingQueue::PAUSE_BYTES + (std::size_t{4} << 20));
        EXPECT_GE(transport->getReadPauses(), 1u);
        close(*flooded);
        close(*bystander);

        const auto report = peer_->report(user);
        ASSERT_TRUE(report) << peer_->log();
        const auto& flood = (*report)["flood"];
        ASSERT_TRUE(flood.is_object()) << report->dump();
        EXPECT_EQ(flood["stopped"], "blocked") << "our reading never stopped";
        EXPECT_EQ((*report)[row.answers], flood["sent"]) << "every request answered";
        EXPECT_NE(flood["drained_at"], nullptr);
        EXPECT_EQ((*report)["error"], nullptr);
    }
}

} // namespace
