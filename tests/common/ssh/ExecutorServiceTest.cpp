#include "common/ssh/ExecutorService.hpp"

#include "TaskTestSupport.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::ssh::ExecutorService;
using common::util::IllegalStateException;
using test_support::Gate;
using namespace std::chrono_literals;

TEST(ExecutorServiceTest, RunsWorkOnAWorkerAndReportsItsEnd) {
    ExecutorService pool;
    std::thread::id where;
    auto run = pool.submit([&] { where = std::this_thread::get_id(); });
    run->waitForEnd();
    EXPECT_TRUE(run->hasEnded());
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(ExecutorServiceTest, WaitForEndRethrowsTheWorksFailure) {
    ExecutorService pool;
    auto run = pool.submit([] { throw std::runtime_error("boom"); });
    EXPECT_THROW(run->waitForEnd(), std::runtime_error);
    // The worker survived and takes more work.
    pool.submit([] {})->waitForEnd();
}

TEST(ExecutorServiceTest, ReusesAnIdleWorker) {
    ExecutorService pool;
    pool.submit([] {})->waitForEnd();
    std::this_thread::sleep_for(50ms); // the worker goes back to waiting
    pool.submit([] {})->waitForEnd();
    EXPECT_EQ(pool.getPoolSize(), 1u);
}

TEST(ExecutorServiceTest, TheLastWorkerToGoIdleTakesTheNextWork) {
    ExecutorService pool;
    Gate firstGo, secondGo;
    std::thread::id first, second, next;
    auto a = pool.submit([&] {
        first = std::this_thread::get_id();
        firstGo.waitOpen();
    });
    auto b = pool.submit([&] {
        second = std::this_thread::get_id();
        secondGo.waitOpen();
    });
    firstGo.open();
    a->waitForEnd();
    std::this_thread::sleep_for(100ms); // the first goes back to waiting
    secondGo.open();
    b->waitForEnd();
    std::this_thread::sleep_for(100ms); // and then the second
    pool.submit([&] { next = std::this_thread::get_id(); })->waitForEnd();
    EXPECT_NE(first, second);
    EXPECT_EQ(next, second);
    EXPECT_EQ(pool.getPoolSize(), 2u);
}

// Work waiting for other work never waits in vain: those beyond the busy
// bound get their threads once their moment has passed.
TEST(ExecutorServiceTest, MakesAWorkerForEachBusySubmission) {
    ExecutorService pool;
    constexpr int N = 8;
    std::atomic<int> arrived{0};
    Gate allThere, release;
    std::atomic<int> sawAll{0};
    std::vector<std::shared_ptr<ExecutorService::Run>> runs;
    for (int i = 0; i < N; ++i) {
        runs.push_back(pool.submit([&] {
            if (++arrived == N) allThere.open();
            if (allThere.waitOpen()) ++sawAll; // only possible when all run at once
            release.waitOpen();
        }));
    }
    ASSERT_TRUE(allThere.waitOpen());
    // Counted while all run: once they end, those beyond the idle bound go at once.
    EXPECT_GE(pool.getPoolSize(), static_cast<size_t>(N));
    release.open();
    for (auto& r : runs) r->waitForEnd();
    EXPECT_EQ(sawAll.load(), N);
}

TEST(ExecutorServiceTest, ABurstKeepsOnlyAFewIdleWorkers) {
    ExecutorService pool; // the long idle time: only the bound makes them end
    constexpr int N = static_cast<int>(ExecutorService::MAX_IDLE_WORKERS) + 8;
    std::atomic<int> arrived{0};
    Gate allThere;
    std::vector<std::shared_ptr<ExecutorService::Run>> runs;
    for (int i = 0; i < N; ++i) {
        runs.push_back(pool.submit([&] {
            if (++arrived == N) allThere.open();
            allThere.waitOpen();
        }));
    }
    for (auto& r : runs) r->waitForEnd();
    const auto until = std::chrono::steady_clock::now() + 10s; // each ends as it finds the others idle
    while (pool.getPoolSize() > ExecutorService::MAX_IDLE_WORKERS && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_LE(pool.getPoolSize(), ExecutorService::MAX_IDLE_WORKERS);
    EXPECT_GE(pool.getPoolSize(), 1u); // the rest wait for work as before
    pool.submit([] {})->waitForEnd();
}

// Keeps as many workers busy as make later work wait for one, until opened.
struct BusyWorkers {
    explicit BusyWorkers(ExecutorService& pool) {
        for (size_t i = 0; i < ExecutorService::BUSY_BEFORE_WAITING; ++i)
            runs.push_back(pool.submit([this] {
                {
                    std::scoped_lock lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                release.waitOpen();
            }));
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (busy() < runs.size() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    ~BusyWorkers() {
        release.open();
        for (auto& r : runs) r->waitForEnd();
    }
    size_t busy() {
        std::scoped_lock lock(mutex);
        return threads.size();
    }
    Gate release;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::shared_ptr<ExecutorService::Run>> runs;
};

// Beside workers that stay busy, work still runs: on a thread of its own, once
// the moment it waits for one of them has passed.
TEST(ExecutorServiceTest, WorkBesideBusyWorkersGetsAThreadAfterTheMoment) {
    ExecutorService pool;
    BusyWorkers busy(pool);
    ASSERT_EQ(busy.busy(), ExecutorService::BUSY_BEFORE_WAITING);
    std::thread::id where;
    std::chrono::steady_clock::time_point started;
    const auto submitted = std::chrono::steady_clock::now();
    pool.submit([&] {
            started = std::chrono::steady_clock::now();
            where = std::this_thread::get_id();
        })->waitForEnd();
    EXPECT_GE(started - submitted, ExecutorService::WORKER_WAIT);
    EXPECT_FALSE(busy.threads.contains(where));
}

// A burst that finds the workers busy waits for them instead of a thread
// each: when they come free within the moment they take it in turn. A round
// on a loaded machine may lose its moment (every run then gets its thread), so
// one of a few rounds has to show it.
TEST(ExecutorServiceTest, ABurstBesideBusyWorkersTakesTurnsOnTheirThreads) {
    constexpr size_t N = 64;
    size_t fewest = N + ExecutorService::BUSY_BEFORE_WAITING;
    for (int round = 0; round < 5 && fewest >= N; ++round) {
        ExecutorService pool;
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<size_t> ran{0};
        {
            BusyWorkers busy(pool);
            std::vector<std::shared_ptr<ExecutorService::Run>> runs;
            // Each run holds its thread until the whole burst is in, so that
            // none is free for the next unless it waited.
            for (size_t i = 0; i < N; ++i)
                runs.push_back(pool.submit([&] {
                    busy.release.waitOpen();
                    std::scoped_lock lock(mutex);
                    threads.insert(std::this_thread::get_id());
                    ++ran;
                }));
            busy.release.open();
            for (auto& r : runs) r->waitForEnd();
        }
        EXPECT_EQ(ran.load(), N);
        fewest = std::min(fewest, threads.size());
    }
    EXPECT_LT(fewest, N);
}

// Work still waiting for a worker at a shutdown was accepted: a gentle one
// runs it even while every worker stays busy; shutdownNow may drop it, and
// either way its end is reported.
TEST(ExecutorServiceTest, WorkWaitingForAWorkerAtAShutdown) {
    for (const bool now : {false, true}) {
        ExecutorService pool;
        BusyWorkers busy(pool);
        std::atomic<bool> ran{false};
        auto waiting = pool.submit([&] { ran = true; });
        if (now) {
            pool.shutdownNow();
            try {
                waiting->waitForEnd();
                EXPECT_TRUE(ran);
            } catch (const IllegalStateException&) {
                EXPECT_FALSE(ran);
            }
        } else {
            pool.shutdown();
            EXPECT_NO_THROW(waiting->waitForEnd());
            EXPECT_TRUE(ran);
        }
    }
}

TEST(ExecutorServiceTest, IdleWorkersEnd) {
    ExecutorService pool(20ms);
    pool.submit([] {})->waitForEnd();
    EXPECT_TRUE(pool.awaitTermination(5s));
    EXPECT_EQ(pool.getPoolSize(), 0u);
    pool.submit([] {})->waitForEnd(); // a new worker is made
}

TEST(ExecutorServiceTest, ShutdownRefusesWorkAndLetsRunningWorkEnd) {
    ExecutorService pool;
    Gate release;
    std::atomic<bool> finished{false};
    auto running = pool.submit([&] {
        release.waitOpen();
        finished = true;
    });
    pool.shutdownNow();
    EXPECT_TRUE(pool.isShutdown());
    EXPECT_THROW(pool.submit([] {}), IllegalStateException);
    release.open();
    running->waitForEnd();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(pool.awaitTermination(5s));
}

// The gentle shutdown: work submitted before it runs, whether an idle worker
// had it queued or a new worker was made for it; nothing is taken after it.
TEST(ExecutorServiceTest, GentleShutdownRunsWhatWasSubmittedBefore) {
    for (int round = 0; round < 50; ++round) {
        ExecutorService pool;
        pool.submit([] {})->waitForEnd(); // a worker that goes idle, so the next may be queued
        std::atomic<bool> ran{false};
        auto queued = pool.submit([&] { ran = true; });
        pool.shutdown();
        EXPECT_TRUE(pool.isShutdown());
        EXPECT_THROW(pool.submit([] {}), IllegalStateException);
        EXPECT_NO_THROW(queued->waitForEnd());
        EXPECT_TRUE(ran) << "round " << round;
        EXPECT_TRUE(pool.awaitTermination(5s));
    }
}

// The last owner letting go is a gentle shutdown too: a pool replaced and
// dropped at once (one engine's shutdown) still runs what it had queued.
TEST(ExecutorServiceTest, DroppingThePoolRunsWhatWasSubmittedBefore) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> ran{false};
        std::shared_ptr<ExecutorService::Run> queued;
        {
            ExecutorService pool;
            pool.submit([] {})->waitForEnd();
            queued = pool.submit([&] { ran = true; });
        }
        EXPECT_NO_THROW(queued->waitForEnd());
        EXPECT_TRUE(ran) << "round " << round;
    }
}

TEST(ExecutorServiceTest, DestroyingThePoolWhileWorkRunsIsSafe) {
    Gate release;
    std::shared_ptr<ExecutorService::Run> run;
    {
        ExecutorService pool;
        run = pool.submit([&] { release.waitOpen(); });
    }
    release.open();
    run->waitForEnd();
}

// A stepped pool runs nothing by itself: its owner runs the work, in order
// and on its own thread, with what that work submits meanwhile.
TEST(ExecutorServiceTest, SteppedPoolRunsWorkOnlyWhenItsOwnerSteps) {
    ExecutorService pool{ExecutorService::Stepped{}};
    std::string order;
    std::thread::id where;
    auto first = pool.submit([&] {
        order += 'a';
        where = std::this_thread::get_id();
        pool.submit([&] { order += 'c'; });
    });
    auto second = pool.submit([&] {
        order += 'b';
        throw std::runtime_error("boom");
    });
    EXPECT_FALSE(first->hasEnded());
    EXPECT_EQ(pool.getPoolSize(), 0u);

    EXPECT_EQ(pool.runPending(), 3u);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_NO_THROW(first->waitForEnd());
    EXPECT_THROW(second->waitForEnd(), std::runtime_error);
    EXPECT_EQ(pool.runPending(), 0u);
    EXPECT_EQ(ExecutorService().runPending(), 0u); // a pool of threads has nothing to step
}

// After shutdown a stepped pool refuses work and still runs what it took;
// shutdownNow, and dropping the pool, fail what never ran, so no wait on it
// lasts for ever.
TEST(ExecutorServiceTest, SteppedPoolShutdowns) {
    ExecutorService gentle{ExecutorService::Stepped{}};
    bool ran = false;
    auto queued = gentle.submit([&] { ran = true; });
    gentle.shutdown();
    EXPECT_THROW(gentle.submit([] {}), IllegalStateException);
    EXPECT_EQ(gentle.runPending(), 1u);
    EXPECT_TRUE(ran);
    EXPECT_NO_THROW(queued->waitForEnd());

    ExecutorService now{ExecutorService::Stepped{}};
    auto dropped = now.submit([] { FAIL() << "dropped work ran"; });
    now.shutdownNow();
    EXPECT_EQ(now.runPending(), 0u);
    EXPECT_THROW(dropped->waitForEnd(), IllegalStateException);

    std::shared_ptr<ExecutorService::Run> orphan;
    {
        ExecutorService gone{ExecutorService::Stepped{}};
        orphan = gone.submit([] { FAIL() << "dropped work ran"; });
    }
    EXPECT_THROW(orphan->waitForEnd(), IllegalStateException);
}

} // namespace
