// The enrolment's poll in a cancelled call: the sleep between polls and a
// token request the service leaves unanswered both end soon after the cancel,
// and a call cancelled before it polls asks the service nothing.
#include "mcp/TorvaneService.hpp"

#include "common/util/CancelledWaitSupport.hpp"
#include "EnrolmentTestSupport.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/UniqueFd.hpp"
#include "torvane/lib/Clock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using enrolment_test::EnrolmentTest;
using enrolment_test::requestsTo;
using namespace std::chrono_literals;

class TorvaneServiceCancelTest : public EnrolmentTest {
protected:
    // The service over the real clock, whose sleeps take their time.
    mcp::TorvaneService realTimeService() const {
        // Opens the same directory with the same password as the fixture's store and differs in
        // the clock alone. With the fake clock there would be no lasting sleep for a cancel to
        // interrupt.
        return mcp::TorvaneService(mcp::TorvaneDeviceStore(base(), std::string_view(enrolment_test::TEST_PASSWORD),
                                                           torvane::lib::Clock::system()));
    }
};

TEST_F(TorvaneServiceCancelTest, ACancelledPollEndsSoonAfterTheCancel) {
    // A minute's timeout keeps the silent server's request from ending by itself, so that a prompt
    // end can be put down to the cancel.
    settings_.set("zentrope.torvane.requestTimeoutMs", "60000");
    auto& pending = fake({{"deviceScript", {"authorization_pending"}}});
    // Both rows use this code, as the silent listener could not answer a registration of its own.
    const std::string deviceCode =
        *service().registerDevice(pending.url(), "torvane-cli", "signing", std::nullopt, 5, 600, false, false, true)
             .deviceCode;
    test_support::SilentListener silent;
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port);
    const struct {
        const char* name;
        std::string url;
        int interval;
        // Chosen to land inside the wait under test: 100 ms is early in the first 5 s sleep, and
        // 1300 ms is 300 ms after the 1 s sleep, with the token request under way.
        std::chrono::milliseconds cancelAfter;
    } rows[] = {
        {"TheSleepBetweenPolls", pending.url(), 5, 100ms},
        // The first poll goes out after 1 s; its answer never comes.
        {"AnUnansweredTokenRequest", silentUrl, 1, 1300ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(test_support::endsOnCancel(
            [&] {
                realTimeService().pollRegistration(row.url, "torvane-cli", deviceCode, "https://v", std::nullopt,
                                                   row.interval, 600, false, true);
            },
            row.cancelAfter));
    }
    EXPECT_TRUE(requestsTo(pending, "token").empty()) << "the cancelled sleep polled nonetheless";
    EXPECT_FALSE(service().isRegistered(pending.url()));
}

TEST_F(TorvaneServiceCancelTest, ACallCancelledBeforeItsPollAsksNothing) {
    // The script would grant a token to the first poll, so a poll that slipped through would show
    // as a registration below.
    auto& pending = fake({{"deviceScript", {"success"}}});
    const std::string deviceCode =
        *service().registerDevice(pending.url(), "torvane-cli", "signing", std::nullopt, 1, 600, false, false, true)
             .deviceCode;
    auto cancellation = std::make_shared<common::util::Cancellation>();
    cancellation->cancel();
    {
        // The cancellation applies within this block alone; the checks after it run unbound.
        common::util::Cancellation::Scope bound(cancellation);
        EXPECT_THROW(service().pollRegistration(pending.url(), "torvane-cli", deviceCode, "https://v", std::nullopt,
                                                1, 600, false, true),
                     common::util::CancelledException);
    }
    // No sleep was recorded either: the cancel is noticed before the first interval, not after it.
    EXPECT_TRUE(clock_->sleeps().empty());
    EXPECT_TRUE(requestsTo(pending, "token").empty());
    EXPECT_FALSE(service().isRegistered(pending.url()));
}

} // namespace
