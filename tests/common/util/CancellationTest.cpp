#include "common/util/Cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using common::util::Cancellation;
using common::util::CancelledException;
using common::util::ReplyTimeoutException;
using common::util::SilenceBound;
using namespace std::chrono_literals;

TEST(CancellationTest, ScopeBindsAndRestoresTheThreadsCancellation) {
    EXPECT_EQ(Cancellation::current(), nullptr);
    auto outer = std::make_shared<Cancellation>();
    {
        Cancellation::Scope bound(outer);
        EXPECT_EQ(Cancellation::current(), outer);
        {
            Cancellation::Scope none(nullptr); // a close that must run to its end
            EXPECT_EQ(Cancellation::current(), nullptr);
            outer->cancel();
            EXPECT_NO_THROW(Cancellation::throwIfCancelled());
        }
        EXPECT_THROW(Cancellation::throwIfCancelled(), CancelledException);
    }
    EXPECT_EQ(Cancellation::current(), nullptr);
    EXPECT_NO_THROW(Cancellation::throwIfCancelled());
}

TEST(CancellationTest, CallbacksRunOnceAndNotAfterRemoval) {
    Cancellation c;
    int ran = 0, removed = 0;
    c.onCancel([&] { ++ran; });
    c.onCancel([] { throw 1; }); // dropped; the others still run
    const auto id = c.onCancel([&] { ++removed; });
    c.removeOnCancel(id);
    c.cancel();
    c.cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(removed, 0);
    c.onCancel([&] { ++ran; }); // already cancelled: at once
    EXPECT_EQ(ran, 2);
}

TEST(CancellationTest, CallbackScopeRegistersOnTheBoundCancellationOnly) {
    int ran = 0;
    { Cancellation::Callback none([&] { ++ran; }); } // nothing bound: never runs
    auto c = std::make_shared<Cancellation>();
    Cancellation::Scope bound(c);
    { Cancellation::Callback gone([&] { ran += 10; }); }
    Cancellation::Callback kept([&] { ++ran; });
    c->cancel();
    EXPECT_EQ(ran, 1);
}

TEST(CancellationTest, TheErrorsSayWhatHappened) {
    EXPECT_STREQ(CancelledException().what(), "Cancelled by the client");
    EXPECT_STREQ(ReplyTimeoutException(5000, "SFTP STAT /srv/a").what(),
                 "The server did not answer within 5000 ms: SFTP STAT /srv/a");
}

TEST(SilenceBoundTest, ExpiresAfterSilenceAndRestartsWhenHeard) {
    SilenceBound bound(60);
    EXPECT_NO_THROW(bound.check("SCP stream"));
    std::this_thread::sleep_for(40ms);
    bound.heard();
    std::this_thread::sleep_for(40ms);
    EXPECT_NO_THROW(bound.check("SCP stream")); // 80 ms in all, 40 ms of silence
    EXPECT_LE(bound.nextStep(), Cancellation::POLL_STEP);
    std::this_thread::sleep_for(30ms);
    try {
        bound.check("SCP stream");
        FAIL() << "no time-out";
    } catch (const ReplyTimeoutException& e) {
        EXPECT_STREQ(e.what(), "The server did not answer within 60 ms: SCP stream");
    }
}

TEST(SilenceBoundTest, ZeroNeverExpiresButACancellationStillEndsTheWait) {
    SilenceBound none(0);
    EXPECT_FALSE(none.isLimited());
    EXPECT_EQ(none.nextStep(), Cancellation::POLL_STEP);
    EXPECT_NO_THROW(none.check("x"));
    auto c = std::make_shared<Cancellation>();
    Cancellation::Scope bound(c);
    c->cancel();
    EXPECT_THROW(none.check("x"), CancelledException);
}

} // namespace

#include "common/util/BlockingWaits.hpp"
#include "common/util/ThreadChecks.hpp"

namespace {

using common::util::BlockingWaits;

TEST(BlockingWaitsTest, ScopesNestAndRestore) {
    EXPECT_EQ(BlockingWaits::forbiddenOwner(), nullptr);
    {
        BlockingWaits::ForbiddenScope outer("the active-service queue");
        {
            BlockingWaits::ForbiddenScope inner("inner");
            EXPECT_STREQ(BlockingWaits::forbiddenOwner(), "inner");
        }
        EXPECT_STREQ(BlockingWaits::forbiddenOwner(), "the active-service queue");
    }
    EXPECT_EQ(BlockingWaits::forbiddenOwner(), nullptr);
    BlockingWaits::assertMayBlock("a wait on an unmarked thread"); // returns
}

#if ZENTROPE_THREAD_CHECKS
TEST(BlockingWaitsDeathTest, AWaitOnAMarkedThreadEndsTheProcessNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            BlockingWaits::ForbiddenScope marked("the active-service queue");
            BlockingWaits::assertMayBlock("window space");
        },
        "Blocking wait \\(window space\\) on a thread that must not block: the active-service queue");
}
#endif

} // namespace
