#pragma once
// Runs a wait as a cancellable tool call would, cancels the call from another
// thread after a while, and says how the wait ended and how soon after the cancel.
#include "common/util/Cancellation.hpp"
#include "common/util/UniqueFd.hpp"

#include "TestTime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;

// Success when `wait` threw CancelledException within `within` of the cancel,
// sent `after` from the start of the wait, or from the moment `reached` first
// holds when one is given (polled; for a wait that begins only after steps of
// the call whose time a loaded machine stretches, such as a key exchange).
// The wait must not return or throw anything else. `within` is far above what
// a loaded machine may take to wake the waiting thread, and scaled for this one
// (TestTime.hpp); a wait that ends by its own bound instead fails whatever the
// time, as that is no cancel.
inline testing::AssertionResult endsOnCancel(const std::function<void()>& wait,
                                             std::chrono::milliseconds after = 100ms,
                                             std::chrono::milliseconds within = 1000ms,
                                             const std::function<bool()>& reached = {}) {
    using Clock = std::chrono::steady_clock;
    auto cancellation = std::make_shared<common::util::Cancellation>();
    Clock::time_point cancelledAt{};
    bool wasReached = true;
    std::atomic<bool> waitEnded{false};
    std::thread canceller([&] {
        if (reached) {
            const auto end = Clock::now() + testsupport::scaled(20s);
            while (!(wasReached = reached()) && !waitEnded.load() && Clock::now() < end)
                std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(after);
        cancelledAt = Clock::now();
        cancellation->cancel();
    });
    std::string outcome;
    bool cancelled = false;
    {
        common::util::Cancellation::Scope bound(cancellation);
        try {
            wait();
            outcome = "the wait returned";
        } catch (const common::util::CancelledException& e) {
            cancelled = std::string(e.what()) == "Cancelled by the client";
            if (!cancelled) outcome = std::string("a cancellation said: ") + e.what();
        } catch (const std::exception& e) {
            outcome = std::string("the wait threw: ") + e.what();
        } catch (...) {
            outcome = "the wait threw something unknown";
        }
    }
    const auto ended = Clock::now();
    waitEnded.store(true);
    canceller.join();
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt);
    if (!wasReached) return testing::AssertionFailure() << "the point to cancel at was never reached; " << outcome;
    if (!cancelled) return testing::AssertionFailure() << outcome << " (" << late.count() << " ms after the cancel)";
    if (late > testsupport::scaled(within))
        return testing::AssertionFailure() << "cancelled, but " << late.count() << " ms after the cancel";
    if (late < 0ms) return testing::AssertionFailure() << "ended " << -late.count() << " ms before the cancel";
    return testing::AssertionSuccess();
}

// A loopback listener on a free port: the kernel completes the handshake of
// each connection, and nothing is ever sent on it.
struct SilentListener {
    common::util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    SilentListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
};

} // namespace test_support
