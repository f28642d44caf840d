// A proxy that answers CONNECT with 407 and a body that never ends, which
// libcurl reads to its end whatever its own time-out: the exchange still ends
// at the request time-out, or soon after the call's cancellation.
#include "torvane/lib/TorvaneHttpClient.hpp"

#include "common/util/Cancellation.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/PythonPeer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using common::util::Cancellation;
using common::util::CancelledException;
using torvane::lib::TorvaneHttpClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whole milliseconds on the steady clock, which setting the system time does not move. The
// fraction is dropped, so 4999.9 ms gives 4999.
long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Routes the client through the flooding proxy by way of the environment. SetUp saves and clears
// the proxy variables, starts the proxy and points https_proxy at it, and TearDown puts the
// environment back. Clients must be built in the test body, after that.
class TorvaneHttpClientProxyTest : public ::testing::Test {
protected:
    // Both spellings are cleared, since a no_proxy left over from the developer's shell could lead
    // the client past the test proxy.
    static constexpr const char* PROXY_VARIABLES[] = {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY",
                                                      "all_proxy", "ALL_PROXY"};

    void SetUp() override {
        // A variable that was not set is saved as nullopt, which TearDown tells apart from one set
        // to an empty value.
        for (const char* name : PROXY_VARIABLES) {
            if (const char* value = std::getenv(name)) saved_[name] = value;
            else saved_[name] = std::nullopt;
            ::unsetenv(name);
        }
        const auto why = proxy_.start({{"clients", 1}, {"seconds", 30}});
        // A failed assertion in SetUp skips the test body, but TearDown still runs and restores
        // what was saved above.
        ASSERT_EQ(why, "");
        ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
        settings_.set("zentrope.torvane.requestTimeoutMs", "5000");
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    // The proxy's report once the client has gone: it flooded, and the client closed.
    void expectFloodedUntilTheClientLeft() {
        // Ends the proxy's part and collects its report, so this comes last in a test, when the
        // client call is over.
        const auto report = proxy_.finish();
        ASSERT_TRUE(report) << proxy_.log();
        // A single entry means one connection: the client did not try again after the 407. It also
        // has to hold before index 0 is read below.
        ASSERT_EQ((*report)["requests"].size(), 1u);
        EXPECT_EQ((*report)["requests"][0], "CONNECT certs.example:443 HTTP/1.1");
        EXPECT_GT((*report)["bodyBytes"][0].get<long long>(), 0);
        // Shows that the client hung up, and not that the proxy ran out of time and closed first.
        EXPECT_EQ((*report)["closedBy"][0], "client");
    }

    testsupport::PythonPeer proxy_{"connect_flood_proxy.py", "CONNECT flood proxy"};
    testsupport::SettingsScope settings_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(TorvaneHttpClientProxyTest, TheRequestTimeoutEndsAnEndlessConnectAnswer) {
    const TorvaneHttpClient client("https://certs.example", false);
    const auto start = Clock::now();
    // Stays in place if the call returns normally, so the comparison below fails with a readable
    // text.
    std::string error = "<no error>";
    try {
        client.deviceAuthorize("torvane-cli", "signing", std::nullopt);
    } catch (const common::util::IOException& e) {
        error = e.what();
    }
    const auto took = millisSince(start);
    std::cout << "[ measured ] ended " << took << " ms after the start, with a time-out of 5000 ms" << std::endl;
    EXPECT_EQ(error, "The device_authorization request timed out: it did not end within 5000 ms");
    // The lower bound, 100 ms under the time-out, shows that the call waited for it and did not
    // fail early for another reason. The upper one leaves 1.5 seconds for a loaded machine.
    EXPECT_GE(took, 4900);
    EXPECT_LT(took, 6500);
    expectFloodedUntilTheClientLeft();
}

TEST_F(TorvaneHttpClientProxyTest, ACancelEndsAnEndlessConnectAnswerAtOnce) {
    const TorvaneHttpClient client("https://certs.example", false);
    auto cancellation = std::make_shared<Cancellation>();
    // Written by the canceller thread without a lock. That is sound because it is read only after
    // join, which orders the two.
    Clock::time_point cancelledAt{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(1s);
        cancelledAt = Clock::now();
        cancellation->cancel();
    });
    std::string outcome = "returned";
    {
        // Binds the cancellation to the call made inside this block; the other thread reaches the
        // same object through the shared pointer.
        Cancellation::Scope bound(cancellation);
        try {
            client.pollToken("torvane-cli", "device-code", "proof");
        } catch (const CancelledException& e) {
            outcome = e.what();
        } catch (const std::exception& e) {
            // Other errors become text too. An exception leaving the test here would destroy a
            // thread not yet joined, which ends the whole program.
            outcome = std::string("threw: ") + e.what();
        }
    }
    // Taken before the join, so the time spent joining is not counted as lateness.
    const auto ended = Clock::now();
    canceller.join();
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt).count();
    std::cout << "[ measured ] ended " << late << " ms after the cancel" << std::endl;
    EXPECT_EQ(outcome, "Cancelled by the client");
    // A negative value would mean that the call ended before it was cancelled.
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 500); // 100 ms asked, with room for a loaded machine
    expectFloodedUntilTheClientLeft();
}

// A bound too long to add to the clock does not end the exchange at once: it
// runs on, flooded, until its cancellation.
class TorvaneHttpClientLongBoundTest : public TorvaneHttpClientProxyTest,
                                       public ::testing::WithParamInterface<const char*> {};

TEST_P(TorvaneHttpClientLongBoundTest, AnEndlessConnectAnswerRunsUntilTheCancel) {
    // Replaces the 5000 ms from SetUp, and comes before the client is built so that the new bound
    // is in place for it.
    settings_.set("zentrope.torvane.requestTimeoutMs", GetParam());
    const TorvaneHttpClient client("https://certs.example", false);
    auto cancellation = std::make_shared<Cancellation>();
    const auto start = Clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(1s);
        cancellation->cancel();
    });
    std::string outcome = "returned";
    {
        Cancellation::Scope bound(cancellation);
        try {
            client.deviceAuthorize("torvane-cli", "signing", std::nullopt);
        } catch (const CancelledException& e) {
            outcome = e.what();
        } catch (const std::exception& e) {
            outcome = std::string("threw: ") + e.what();
        }
    }
    const auto took = millisSince(start);
    canceller.join();
    EXPECT_EQ(outcome, "Cancelled by the client");
    // The start is taken before the canceller begins its sleep of 1 second, so a shorter time
    // means that something other than the cancel ended the call.
    EXPECT_GE(took, 1000);
    expectFloodedUntilTheClientLeft();
}

// The first value is the largest signed 64-bit number. The second, taken as milliseconds, is just
// past that limit once turned into nanoseconds: 9223372036855 times 1000000 exceeds
// 9223372036854775807. The third is one more than a signed 32-bit number can hold.
INSTANTIATE_TEST_SUITE_P(PastTheClock, TorvaneHttpClientLongBoundTest,
                         ::testing::Values("9223372036854775807", "9223372036855", "2147483648"));

} // namespace
