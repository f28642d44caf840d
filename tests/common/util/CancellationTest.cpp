/*
 * Exercises cooperative cancellation of blocking work: a shared cancellation bound to the thread
 * by a scope, callbacks that run when it is cancelled, a limit on silence that is checked between
 * the steps of a wait, and a per-thread mark that forbids blocking. Scopes nest and put back what
 * was there before, so a test leaves its thread unbound for the next one. The silence check looks
 * at the bound cancellation as well as at the time, so it can throw even where no limit is set.
 */
#include "common/util/Cancellation.hpp"

#include "TestTime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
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
            // The outer cancellation is already cancelled here, but the null scope hides it; the
            // throw comes once that scope has ended and outer is bound again.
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
    // The callback of the inner block was unregistered when its scope closed, so this adds 1 and
    // not 10 + 1.
    c->cancel();
    EXPECT_EQ(ran, 1);
}

TEST(CancellationTest, TheErrorsSayWhatHappened) {
    EXPECT_STREQ(CancelledException().what(), "Cancelled by the client");
    EXPECT_STREQ(ReplyTimeoutException(5000, "SFTP STAT /srv/a").what(),
                 "The server did not answer within 5000 ms: SFTP STAT /srv/a");
}

TEST(SilenceBoundTest, ExpiresAfterSilenceAndRestartsWhenHeard) {
    // A silence that a busy machine stretched past the bound tells nothing of
    // the restart: that try is made again.
    const auto limit = testsupport::scaled(60ms);
    using Clock = std::chrono::steady_clock;
    for (int attempt = 1;; ++attempt) {
        SilenceBound bound(limit.count());
        EXPECT_NO_THROW(bound.check("SCP stream"));
        // For an unscaled limit of 60 ms both sleeps last 40 ms: 80 ms in all, but 40 ms since
        // heard(). Without the restart the second check would throw.
        std::this_thread::sleep_for(limit * 2 / 3);
        // Read before heard() and compared after the check, so the measured silence is at least as
        // long as the one the bound saw.
        const auto heardAt = Clock::now();
        bound.heard();
        std::this_thread::sleep_for(limit * 2 / 3);
        bool expired = false;
        try {
            bound.check("SCP stream"); // more than the bound in all, less of silence
        } catch (const ReplyTimeoutException&) {
            expired = true;
        }
        // An expiry is held against the bound only if less than the limit had passed since
        // heardAt, or on the fifth attempt; otherwise a fresh bound repeats the sequence.
        if (expired && Clock::now() - heardAt >= limit && attempt < 5) continue;
        EXPECT_FALSE(expired) << "the silence was restarted by what was heard";
        EXPECT_LE(bound.nextStep(), Cancellation::POLL_STEP);
        // Adds 30 ms to the 40 ms already silent in the unscaled case, and 70 ms is past the
        // bound.
        std::this_thread::sleep_for(limit / 2);
        try {
            bound.check("SCP stream");
            FAIL() << "no time-out";
        } catch (const ReplyTimeoutException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The server did not answer within " + std::to_string(limit.count()) + " ms: SCP stream");
        }
        return;
    }
}

TEST(SilenceBoundTest, ZeroNeverExpiresButACancellationStillEndsTheWait) {
    SilenceBound none(0);
    EXPECT_FALSE(none.isLimited());
    // Even without a limit the step stays finite, so that a waiting loop wakes often enough to
    // notice a cancel.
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
    // This style runs the test program anew for the death check instead of continuing from a bare
    // fork, which is unreliable once a process has had several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both statements run in the child process, so the parent's thread is not marked. The expected
    // text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            BlockingWaits::ForbiddenScope marked("the active-service queue");
            BlockingWaits::assertMayBlock("window space");
        },
        "Blocking wait \\(window space\\) on a thread that must not block: the active-service queue");
}
#endif

} // namespace
