// Work scheduled on a pool for later: it is handed to the pool once due and
// not before, in the order of its times, a stepped pool's at the owner's
// step; a shutdown drops what is not yet due. The transport closes its
// socket after its DISCONNECT with it, so no worker waits for the time.
#include "common/ssh/ExecutorService.hpp"

#include "common/util/Errors.hpp"

#include "../../common/logger/LogTestSupport.hpp"
#include "../../common/util/TestTime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace common::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ExecutorServiceScheduleTest, WorkRunsOnAWorkerOnceDueAndInTheOrderOfItsTimes) {
    ExecutorService pool;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Clock::duration> after;
    const auto start = Clock::now();
    const auto record = [&](int n) {
        return [&, n] {
            std::scoped_lock lock(mutex);
            order.push_back(n);
            after.push_back(Clock::now() - start);
        };
    };
    // Work that falls due together runs on workers side by side, in no order:
    // the times lie further apart than a busy machine may hold up the timer.
    const auto gap = testsupport::scaled(40ms);
    pool.schedule(3 * gap, record(3));
    pool.schedule(gap, record(1));
    pool.schedule(2 * gap, record(2));
    pool.submit(record(0)); // not held up by the timers
    ASSERT_TRUE(testsupport::eventually([&] {
        std::scoped_lock lock(mutex);
        return order.size() == 4;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_GE(after[1], gap);
    EXPECT_GE(after[2], 2 * gap);
    EXPECT_GE(after[3], 3 * gap);
}

TEST(ExecutorServiceScheduleTest, SteppedPoolRunsDueWorkAtItsOwnersStep) {
    ExecutorService pool{ExecutorService::Stepped{}};
    std::vector<int> ran;
    pool.schedule(400ms, [&] { ran.push_back(2); });
    pool.schedule(0ms, [&] { ran.push_back(1); });
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.runPending(), 1u);
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(pool.runPending(), 0u) << "not due yet";
    std::this_thread::sleep_for(420ms);
    EXPECT_EQ(pool.runPending(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ExecutorServiceScheduleTest, ShutdownsDropWhatIsNotYetDueAndRefuseMore) {
    struct Row {
        const char* name;
        bool now;
    };
    for (const Row row : {Row{"shutdown", false}, Row{"shutdownNow", true}}) {
        SCOPED_TRACE(row.name);
        ExecutorService pool;
        auto held = std::make_shared<int>(1);
        const std::weak_ptr<int> watch = held;
        std::atomic<bool> ran{false};
        pool.schedule(1h, [held = std::move(held), &ran] { ran.store(true); });
        if (row.now) pool.shutdownNow();
        else pool.shutdown();
        EXPECT_TRUE(watch.expired()) << "what the dropped work held is freed at once";
        EXPECT_TRUE(pool.awaitTermination(5000ms)) << "the timer thread ends too";
        EXPECT_FALSE(ran.load());
        EXPECT_THROW(pool.schedule(1ms, [] {}), common::util::IllegalStateException);
    }
}

} // namespace
} // namespace common::ssh
