/*
 * Tests an IdleStateManager against a hand-moved clock, so idle times are exact and nothing
 * sleeps. Each test registers listeners, advances the clock by some milliseconds, calls service()
 * for one pass and checks who was called and who is still registered. A listener is due once it
 * has been quiet for period times events seconds, counted from its registration or last reset. The
 * tests also pin down what may happen inside a pass: idle() may register, reset, try to remove, or
 * throw.
 */
#include "orvanta/nio/IdleStateManager.hpp"

#include "orvanta/nio/IdleStateListener.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using orvanta::nio::IdleStateListener;
using orvanta::nio::IdleStateManager;

// The returned function reads this object on each call, so the Clock has to outlive the manager
// and must not be copied or moved afterwards. Declaring it before the manager in each test ensures
// that.
struct Clock {
    int64_t now = 1000000;
    orvanta::nio::ClockFunction function() {
        return [this] { return now; };
    }
};

// The call is counted before the hook runs, and the hook runs inside the manager's pass, which
// lets a test call the manager from within idle().
struct Listener final : IdleStateListener {
    int calls = 0;
    bool answer = false;
    std::function<void()> during;
    bool idle() override {
        ++calls;
        if (during) during();
        return answer;
    }
};

TEST(IdleStateManagerTest, CallsListenersQuietForPeriodTimesEvents) {
    const struct {
        const char* name;
        // The limit is period * events * 1000 ms: 5 and 3 give 15000, so 14900 is too early and
        // 15000 itself already counts.
        int32_t period, events;
        int64_t quietMs;
        bool called;
    } cases[] = {
        {"FifteenSecondsLessATenth", 5, 3, 14900, false},
        {"FifteenSeconds", 5, 3, 15000, true},
        {"MoreThanFifteen", 5, 3, 20000, true},
        {"DefaultsJustUnderOneSecond", 1, 1, 999, false},
        {"DefaultsOneSecond", 1, 1, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock clock;
        IdleStateManager manager(c.period, c.events, clock.function());
        auto listener = std::make_shared<Listener>();
        manager.registerListener(listener);
        clock.now += c.quietMs;
        manager.service();
        EXPECT_EQ(listener->calls, c.called ? 1 : 0);
        // Nothing resets it: every later pass calls it again.
        clock.now += c.period * 1000;
        manager.service();
        // One more period takes the early cases over their limit, 14900 + 5000 = 19900 and 999 +
        // 1000 = 1999, hence their first call here.
        EXPECT_EQ(listener->calls, c.called ? 2 : 1);
    }
}

TEST(IdleStateManagerTest, ReadyAtFirstThenOncePerPeriod) {
    Clock clock;
    IdleStateManager manager(5, 3, clock.function());
    EXPECT_TRUE(manager.isReady());
    // A pass starts the period anew: 4999 ms later it is still running, at 5000 it is over.
    manager.service();
    EXPECT_FALSE(manager.isReady());
    clock.now += 4999;
    EXPECT_FALSE(manager.isReady());
    clock.now += 1;
    EXPECT_TRUE(manager.isReady());
}

TEST(IdleStateManagerTest, ResetPutsOffTheCallAndDoesNotRegisterUnknownListeners) {
    Clock clock;
    IdleStateManager manager(1, 1, clock.function());
    auto known = std::make_shared<Listener>();
    auto unknown = std::make_shared<Listener>();
    manager.registerListener(known);
    clock.now += 900;
    manager.reset(known.get());
    manager.reset(unknown.get());
    // 1800 ms since registration but only 900 since the reset, which is under the limit of 1000.
    clock.now += 900;
    manager.service();
    EXPECT_EQ(known->calls, 0);
    EXPECT_FALSE(manager.isRegistered(unknown.get()));
    clock.now += 5000;
    manager.service();
    EXPECT_EQ(known->calls, 1);
    EXPECT_EQ(unknown->calls, 0);
}

TEST(IdleStateManagerTest, TrueFromIdleForgetsTheListenerAndRemoveDuringAPassDoesNothing) {
    Clock clock;
    IdleStateManager manager(1, 1, clock.function());
    auto done = std::make_shared<Listener>();
    done->answer = true;
    auto removesItself = std::make_shared<Listener>();
    // Captured by reference: a shared_ptr copied into the listener's own hook would keep it alive
    // forever.
    removesItself->during = [&] { manager.remove(removesItself.get()); };
    manager.registerListener(done);
    manager.registerListener(removesItself);
    clock.now += 1000;
    manager.service();
    EXPECT_FALSE(manager.isRegistered(done.get()));
    EXPECT_TRUE(manager.isRegistered(removesItself.get()));
    manager.remove(removesItself.get()); // outside a pass it works
    EXPECT_FALSE(manager.isRegistered(removesItself.get()));
}

TEST(IdleStateManagerTest, IdleMayRegisterAndResetOnTheSameManager) {
    Clock clock;
    IdleStateManager manager(1, 1, clock.function());
    auto newcomer = std::make_shared<Listener>();
    auto caller = std::make_shared<Listener>();
    caller->during = [&] {
        manager.registerListener(newcomer);
        manager.reset(caller.get());
    };
    manager.registerListener(caller);
    clock.now += 1000;
    manager.service();
    EXPECT_EQ(caller->calls, 1);
    EXPECT_TRUE(manager.isRegistered(newcomer.get()));
    EXPECT_EQ(newcomer->calls, 0); // registered just now: not idle yet
    // 500 ms since the reset made during the pass; counted from registration it would be 1500 and
    // the listener would be called.
    clock.now += 500;
    manager.service();
    EXPECT_EQ(caller->calls, 1); // its reset counted
}

TEST(IdleStateManagerTest, FailingListenerEndsThePassButNotTheNextOne) {
    Clock clock;
    IdleStateManager manager(1, 1, clock.function());
    struct Failing final : IdleStateListener {
        int calls = 0;
        bool idle() override {
            ++calls;
            throw std::runtime_error("idle failed");
        }
    };
    auto failing = std::make_shared<Failing>();
    manager.registerListener(failing);
    clock.now += 1000;
    EXPECT_THROW(manager.service(), std::runtime_error);
    // The pass is over: remove works again.
    auto other = std::make_shared<Listener>();
    // If the failed pass still counted as running, the remove below would do nothing and the
    // listener would stay registered.
    manager.registerListener(other);
    manager.remove(other.get());
    EXPECT_FALSE(manager.isRegistered(other.get()));
    // The clock has not moved, yet the listener is called again: throwing neither removed it nor
    // restarted its quiet time.
    EXPECT_THROW(manager.service(), std::runtime_error);
    EXPECT_EQ(failing->calls, 2);
}

TEST(IdleStateManagerTest, ListenerThatIsGoneIsForgotten) {
    Clock clock;
    IdleStateManager manager(1, 1, clock.function());
    auto listener = std::make_shared<Listener>();
    manager.registerListener(listener);
    // This drops the test's only reference, so the expected size of 0 also requires that the
    // manager does not keep listeners alive.
    listener.reset();
    clock.now += 1000;
    manager.service();
    EXPECT_EQ(manager.size(), 0u);
}

} // namespace
