/*
 * Exercises the completion, listener and wait behaviour of a request future across threads. done()
 * sets the flags, runs the registered listeners on its own thread and then lets waiters go; a
 * listener added later runs at once on the adding thread. Waits end by completion, by time-out, or
 * by a cancellation bound to the waiting call. Upper time limits are far below the 60 s time-outs,
 * so they tell a woken waiter from one that timed out without depending on exact scheduling.
 */
#include "common/ssh/AbstractRequestFuture.hpp"

#include "TaskTestSupport.hpp"
#include "common/util/Cancellation.hpp"

#include "../util/TestTime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using common::ssh::AbstractRequestFuture;
using common::ssh::RequestFuture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Adds nothing, so the behaviour seen in these tests is the base class's own.
class Future : public AbstractRequestFuture {};

// The steady clock is immune to changes of the system time. The cast drops fractions: 9.9 ms reads
// as 9.
int64_t elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(AbstractRequestFutureTest, StartsPending) {
    Future f;
    EXPECT_FALSE(f.isDone());
    EXPECT_FALSE(f.isSuccess());
}

// Completion is not one-shot: a second done() overwrites the result and calls the listeners
// registered before the first one again, so the listener here sees false and then true.
TEST(AbstractRequestFutureTest, SecondDoneSetsFlagsAgainAndCallsListenersAgain) {
    Future f;
    std::vector<bool> seen;
    f.addFutureListener([&](RequestFuture& r) { seen.push_back(r.isSuccess()); });
    f.done(false);
    EXPECT_TRUE(f.isDone());
    EXPECT_FALSE(f.isSuccess());
    f.done(true);
    EXPECT_TRUE(f.isSuccess());
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(AbstractRequestFutureTest, ListenersAddedBeforeRunInOrderOnCompletingThreadBeforeWaitersWake) {
    Future f;
    std::vector<int> order;
    std::thread::id listenerThread;
    // Atomic because the waiting threads read it; order and listenerThread are touched only by the
    // thread that calls done().
    std::atomic<bool> listenersRan{false};
    f.addFutureListener([&](RequestFuture&) { order.push_back(1); });
    f.addFutureListener([&](RequestFuture& r) {
        order.push_back(2);
        listenerThread = std::this_thread::get_id();
        EXPECT_EQ(&r, &f);
        // Outlasts a waitForever poll (100 ms): a waiter that went by the done
        // flag alone would return while this runs.
        std::this_thread::sleep_for(150ms);
        listenersRan = true;
    });
    std::atomic<bool> foreverRanBeforeWake{false};
    std::atomic<bool> timedRanBeforeWake{false};
    // The gates open just before the waits begin, so done() is not called until both threads are
    // running. The slow listener then gives them time to be inside their waits.
    test_support::Gate foreverStarted, timedStarted;
    std::thread forever([&] {
        foreverStarted.open();
        f.waitForever();
        foreverRanBeforeWake = listenersRan.load();
    });
    std::thread timed([&] {
        timedStarted.open();
        f.waitFor(60000);
        timedRanBeforeWake = listenersRan.load();
    });
    ASSERT_TRUE(foreverStarted.waitOpen());
    ASSERT_TRUE(timedStarted.waitOpen());
    f.done(true);
    forever.join();
    timed.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(listenerThread, std::this_thread::get_id());
    EXPECT_TRUE(foreverRanBeforeWake);
    EXPECT_TRUE(timedRanBeforeWake);
}

// The completing thread does not wait for its own listeners to finish.
TEST(AbstractRequestFutureTest, ListenerWaitingOnItsOwnFutureReturnsAtOnce) {
    Future f;
    bool returned = false;
    f.addFutureListener([&](RequestFuture& r) {
        const auto start = Clock::now();
        // The bounded wait goes first as a probe. If done() made its own thread wait for the
        // listeners, this would time out and the test would fail, rather than hang in waitForever.
        r.waitFor(60000);
        if (elapsedMs(start) >= 10000) return; // kept waiting: waitForever would hang
        r.waitForever();
        returned = r.isDone();
    });
    f.done(true);
    EXPECT_TRUE(returned);
}

TEST(AbstractRequestFutureTest, ListenerAddedAfterDoneRunsAtOnceOnAddingThreadAndIsNotKept) {
    Future f;
    f.done(true);
    int calls = 0;
    std::thread::id where;
    f.addFutureListener([&](RequestFuture& r) {
        ++calls;
        where = std::this_thread::get_id();
        EXPECT_TRUE(r.isSuccess());
    });
    EXPECT_EQ(calls, 1); // before addFutureListener returned
    EXPECT_EQ(where, std::this_thread::get_id());
    // A stored listener would be called again here, as those added before completion are; the
    // count must stay at 1.
    f.done(true);
    EXPECT_EQ(calls, 1);
}

// done() holds back the first exception until the remaining listeners have run and the waiters are
// released, then throws it to its caller. The second listener failure, "second", is not reported.
TEST(AbstractRequestFutureTest, ThrowingListenerStopsNeitherOtherListenersNorWaiters) {
    Future f;
    std::vector<int> ran;
    f.addFutureListener([&](RequestFuture&) { ran.push_back(1); });
    f.addFutureListener([&](RequestFuture&) {
        ran.push_back(2);
        throw std::runtime_error("first");
    });
    f.addFutureListener([&](RequestFuture&) {
        ran.push_back(3);
        throw std::logic_error("second");
    });
    f.addFutureListener([&](RequestFuture&) { ran.push_back(4); });
    std::atomic<int64_t> waited{-1};
    std::thread waiter([&] {
        const auto start = Clock::now();
        f.waitFor(60000);
        waited = elapsedMs(start);
    });
    // Gives the waiter time to block. If it comes late it finds the future done and returns at
    // once, so the checks still hold.
    std::this_thread::sleep_for(20ms);
    try {
        f.done(true);
        ADD_FAILURE() << "the listener's failure was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    waiter.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(f.isDone());
    EXPECT_TRUE(f.isSuccess());
    EXPECT_LT(waited.load(), 10000); // woken by the completion, not by the time-out
}

// With the future already done the listener runs inside addFutureListener, so its exception goes
// straight to the caller.
TEST(AbstractRequestFutureTest, ListenerThrowingWhenAddedToDoneFutureReachesTheAdder) {
    Future f;
    f.done(false);
    EXPECT_THROW(f.addFutureListener([](RequestFuture&) { throw std::runtime_error("late"); }), std::runtime_error);
}

TEST(AbstractRequestFutureTest, WaitOnPendingFutureTimesOutWithoutFailing) {
    const struct {
        const char* name;
        int64_t timeoutMs;
        // Leaves 1 ms of slack below the shortest expected wait: 10 - 1 = 9 for a single step, and
        // 60 - 10 - 1 = 49 for the short time-out.
        int64_t atLeastMs;
    } CASES[] = {
        {"Zero", 0, 9},       // still one wait of 10 ms
        {"Negative", -5, 9},  // likewise
        {"Short", 60, 49},    // ends within 10 ms of the deadline
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        Future f;
        const auto start = Clock::now();
        // A time-out is not an error: the wait returns the same future, still pending, and the
        // caller has to ask isDone().
        RequestFuture& back = f.waitFor(c.timeoutMs);
        const int64_t took = elapsedMs(start);
        EXPECT_EQ(&back, &f);
        EXPECT_FALSE(f.isDone());
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LT(took, 5000);
    }
}

TEST(AbstractRequestFutureTest, WaitOnDoneFutureReturnsAtOnceWhateverTheTimeout) {
    // The extremes matter because adding them to the current time can overflow; on a done future
    // the time-out must make no difference.
    for (const int64_t timeout : {int64_t{0}, int64_t{60000}, std::numeric_limits<int64_t>::max(),
                                  std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(timeout);
        Future f;
        f.done(true);
        const auto start = Clock::now();
        EXPECT_TRUE(f.waitFor(timeout).isSuccess());
        EXPECT_TRUE(f.waitForever().isSuccess());
        EXPECT_LT(elapsedMs(start), testsupport::scaled(1000ms).count());
    }
}

// A deadline computed as now plus the largest int64_t would wrap into the past, and the wait would
// return at once with the future still pending. Completion after 20 ms exposes that, since
// isDone() would then be false.
TEST(AbstractRequestFutureTest, HugeTimeoutEndsWithTheCompletion) {
    Future f;
    std::thread completer([&] {
        std::this_thread::sleep_for(20ms);
        f.done(true);
    });
    const auto start = Clock::now();
    EXPECT_TRUE(f.waitFor(std::numeric_limits<int64_t>::max()).isDone());
    // Covers the chrono overload. The future is normally done by now, so this call should return
    // without blocking.
    EXPECT_TRUE(f.waitFor(std::chrono::milliseconds::max()).isDone());
    completer.join();
    EXPECT_LT(elapsedMs(start), 10000);
}

TEST(AbstractRequestFutureTest, EveryWaiterWakesOnCompletion) {
    Future f;
    constexpr int WAITERS = 16;
    std::atomic<int> woken{0};
    std::atomic<int> sawSuccess{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < WAITERS; ++i) {
        // i is captured by value because the loop changes it while the threads start. Even numbers
        // wait without limit and odd ones with a time-out, eight of each.
        waiters.emplace_back([&, i] {
            RequestFuture& r = (i % 2 == 0) ? f.waitForever() : f.waitFor(60000);
            ++woken;
            if (r.isDone() && r.isSuccess()) ++sawSuccess;
        });
    }
    std::this_thread::sleep_for(30ms);
    // No waiter may return while the future is pending; this must be read before done().
    EXPECT_EQ(woken.load(), 0);
    const auto start = Clock::now();
    f.done(true);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(sawSuccess.load(), WAITERS);
    EXPECT_LT(elapsedMs(start), 10000);
}

// Whether a listener is added just before or just after the completion, it is
// called exactly once.
TEST(AbstractRequestFutureTest, ListenersRacingWithDoneRunExactlyOnce) {
    // A single round hits just one interleaving, so the race is repeated with a fresh future and
    // fresh threads.
    for (int round = 0; round < 50; ++round) {
        Future f;
        constexpr int ADDERS = 4;
        constexpr int PER_ADDER = 25;
        // Atomic since listeners may run at the same time on the completing thread and on several
        // adders.
        std::atomic<int> calls{0};
        test_support::Gate start;
        std::vector<std::thread> adders;
        for (int i = 0; i < ADDERS; ++i) {
            adders.emplace_back([&] {
                start.waitOpen();
                for (int k = 0; k < PER_ADDER; ++k) f.addFutureListener([&](RequestFuture&) { ++calls; });
            });
        }
        // Releases the adders right before done(), so that some additions can land on either side
        // of it.
        start.open();
        f.done(true);
        for (auto& t : adders) t.join();
        // Counted after the joins, when no addition is under way: 4 * 25 = 100 calls. A lower
        // count means a lost listener, a higher one a listener run both by done() and by its
        // adder.
        ASSERT_EQ(calls.load(), ADDERS * PER_ADDER) << "round " << round;
    }
}

} // namespace

namespace {

// A tool call's cancellation ends a long wait within a poll step or two, both
// bounded and unbounded; a wait with nothing bound is not touched by it.
TEST(AbstractRequestFutureTest, ACancelledCallsWaitEndsAtOnce) {
    for (const bool forever : {false, true}) {
        SCOPED_TRACE(forever ? "waitForever" : "waitFor");
        Future f;
        auto cancellation = std::make_shared<common::util::Cancellation>();
        std::thread canceller([&] {
            std::this_thread::sleep_for(100ms);
            cancellation->cancel();
        });
        // The waits take no cancellation argument; they find it through this scope, which
        // therefore has to be alive during the wait.
        common::util::Cancellation::Scope bound(cancellation);
        const auto start = Clock::now();
        // The macro catches the exception, so the join below is reached and the canceller is not
        // left running.
        EXPECT_THROW(forever ? f.waitForever() : f.waitFor(60000), common::util::CancelledException);
        canceller.join();
        // 100 ms pass before the cancel, and the scaled 100 ms is the allowance for noticing it.
        EXPECT_LT(elapsedMs(start), 100 + testsupport::scaled(100ms).count()); // far below the 60 s
        // Cancelling ends the wait, not the request: the future stays pending and can still be
        // completed.
        EXPECT_FALSE(f.isDone());
    }
}

} // namespace
