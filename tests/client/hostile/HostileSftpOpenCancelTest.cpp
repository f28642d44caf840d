// An SFTP session cancelled at each step of its start against a server that
// answers that step 1.5 s late and closes the session 0.3 s after: the call
// ends at the cancel, nothing of it is left listening to the session (the
// server's close of it finds no object of ours gone; the sanitizer build
// would stop at a use after free), the client closes the session itself, and
// the connection goes on.
#include "HostilePeerSuite.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "common/util/Cancellation.hpp"
#include "peers/HostilePeer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool hasEvent(const nlohmann::json& report, const std::string& suffix) {
    for (const auto& e : report["events"]) {
        const auto text = e["event"].get<std::string>();
        if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

class HostileSftpOpenCancelTest : public hostile_test::HostilePeerSuite {};

TEST_F(HostileSftpOpenCancelTest, ACancelAtEachStepLeavesNothingBehind) {
    constexpr auto LATE = 1500ms;
    const struct {
        const char* name;
        const char* scenario;
        std::chrono::milliseconds cancelAt; // negative: cancelled before the call
        bool mayStart;                      // the cancel meets the answer: either end is right
    } rows[] = {
        {"BeforeTheChannelOpens", "late-sftp-open", -1ms, false},
        {"WhileTheChannelOpens", "late-sftp-open", 300ms, false},
        {"WhileTheSubsystemRequestWaits", "late-sftp-subsystem", 300ms, false},
        {"WhileTheVersionWaits", "late-sftp-version", 300ms, false},
        {"AsTheOpenAnswerArrives", "late-sftp-open", LATE, true},
        {"AsTheVersionArrives", "late-sftp-version", LATE, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user = peer_->user(row.scenario, row.name);
        const auto client = builder(user).withPassword("any password").build();
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        const auto cancellation = std::make_shared<common::util::Cancellation>();
        if (row.cancelAt < 0ms) cancellation->cancel();
        const auto started = Clock::now();
        std::thread canceller([&] {
            if (row.cancelAt >= 0ms) std::this_thread::sleep_until(started + row.cancelAt);
            cancellation->cancel();
        });
        std::shared_ptr<client::sftp::SftpChannel> channel;
        std::string failure;
        {
            common::util::Cancellation::Scope scope(cancellation);
            try {
                channel = std::make_shared<client::sftp::SftpChannel>(client->getConnection());
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        const auto ended = Clock::now();
        canceller.join();
        if (!channel || !row.mayStart) {
            EXPECT_EQ(failure, "Cancelled by the client");
            EXPECT_LT(ended - started, std::max(row.cancelAt, 0ms) + 1000ms);
        }
        channel.reset(); // one that started is closed as any other
        // The late answer, then the server's close of the session, come and go.
        std::this_thread::sleep_until(started + LATE + 1500ms);
        EXPECT_TRUE(client->isConnectionOpen()) << "the connection stays for the next call";
        close(*client);
        const auto report = peer_->report(user);
        ASSERT_TRUE(report) << peer_->log();
        if (hasEvent(*report, "answer")) {
            EXPECT_TRUE(hasEvent(*report, "closed by the client")) << "the session was left open\n" << report->dump(1);
        }
        EXPECT_FALSE(hasEvent(*report, "closed by the server")) << report->dump(1);
    }
}

} // namespace
