#include "common/util/SpinWait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace common::util {
namespace {

using namespace std::chrono_literals;

// Each case runs on a thread of its own: the budget belongs to the thread.
template <class Body>
void onFreshThread(Body body) {
    std::thread(body).join();
}

TEST(SpinWaitTest, ShortWaitsGrowTheBudgetAndLongOnesTakeItAway) {
    onFreshThread([] {
        EXPECT_EQ(SpinWait::budget(), SpinWait::Clock::duration::zero());
        const SpinWait::Clock::duration grown[] = {25us, 50us, 100us, 200us, 300us, 300us};
        for (const auto expected : grown) {
            SpinWait::adapt(10us);
            EXPECT_EQ(SpinWait::budget(), expected);
        }
        SpinWait::adapt(SpinWait::LONGEST_BUDGET); // still soon enough
        EXPECT_EQ(SpinWait::budget(), 300us);
        const SpinWait::Clock::duration shrunk[] = {150us, 75us, 37500ns, 0us, 0us};
        for (const auto expected : shrunk) {
            SpinWait::adapt(5ms);
            EXPECT_EQ(SpinWait::budget(), expected);
        }
    });
}

TEST(SpinWaitTest, WithoutABudgetTheWaitAsksOnceAndSleeps) {
    onFreshThread([] {
        std::mutex mutex;
        std::unique_lock lock(mutex);
        int asked = 0;
        SpinWait::Scope wait;
        EXPECT_FALSE(wait.spin(lock, [&] { return ++asked > 1; }));
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(lock.owns_lock());
    });
}

TEST(SpinWaitTest, ASpinEndsWithTheLockHeldWhenTheConditionHolds) {
    onFreshThread([] {
        for (int i = 0; i < 5; ++i) SpinWait::adapt(1us); // the longest budget
        std::mutex mutex;
        std::condition_variable changed;
        bool ready = false;
        std::thread setter([&] {
            std::scoped_lock lock(mutex);
            ready = true;
            changed.notify_one();
        });
        {
            std::unique_lock lock(mutex);
            SpinWait::Scope wait;
            if (!wait.spin(lock, [&] { return ready; })) changed.wait(lock, [&] { return ready; });
            EXPECT_TRUE(lock.owns_lock());
            EXPECT_TRUE(ready);
        }
        setter.join();
        // A spin that was answered leaves the budget as it was.
        EXPECT_GT(SpinWait::budget(), SpinWait::Clock::duration::zero());
    });
}

TEST(SpinWaitTest, APollThatAnswersEndsTheSpin) {
    onFreshThread([] {
        for (int i = 0; i < 5; ++i) SpinWait::adapt(1us);
        int polls = 0;
        SpinWait::Scope wait;
        // Answered, the poll is asked no more; unanswered (no spinner free, or a
        // preempted thread whose budget ran out) it never reached its answer.
        const bool answered = wait.spin([&] { return ++polls == 3; });
        EXPECT_EQ(answered, polls == 3);
        EXPECT_LE(polls, 3);
    });
}

} // namespace
} // namespace common::util
