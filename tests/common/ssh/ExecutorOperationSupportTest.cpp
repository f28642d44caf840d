#include "common/ssh/ExecutorOperationSupport.hpp"

#include "../util/Eventually.hpp"
#include "TaskTestSupport.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/ExecutorOperationQueues.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::ssh::ConnectionAwareTask;
using common::ssh::ExecutorOperationQueues;
using common::ssh::ExecutorOperationSupport;
using common::ssh::RequestFuture;
using common::ssh::SshConnection;
using common::ssh::SshException;
using test_support::FakeConnection;
using test_support::FunctionTask;
using test_support::Gate;
using test_support::TestContext;
using test_support::TestOwner;
using namespace std::chrono_literals;

constexpr int32_t EVENTS = ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_EVENTS;

class ExecutorOperationSupportTest : public ::testing::Test {
protected:
    std::shared_ptr<FunctionTask> task(std::function<void()> work) {
        return std::make_shared<FunctionTask>(connection, std::move(work));
    }
    static bool finished(const std::shared_ptr<FunctionTask>& t) { return t->waitFor(10000).isDone(); }
    // A task's future completes inside the run; the run ends once it finds its list empty.
    bool runEnded(int32_t queue) const {
        return testsupport::eventually([&] { return !owner.isQueueRunning(queue); });
    }

    // A task's future completes before its run has unbound the connection:
    // let every worker end before the manager and the rest go.
    void TearDown() override {
        context.executor()->shutdownNow();
        EXPECT_TRUE(context.executor()->awaitTermination(10s));
    }

    orvanta::ssh::ConnectionManager manager{"test"};
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>(manager);
    TestContext context;
    TestOwner owner{context};
};

TEST_F(ExecutorOperationSupportTest, KeepsOrderWithinAQueueUnderLoadAndNeverRunsTwoAtOnce) {
    constexpr int PRODUCERS = 4;
    constexpr int PER_PRODUCER = 500;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> lastSeen(PRODUCERS, -1); // written by the queue's tasks only
    std::atomic<bool> outOfOrder{false};
    std::vector<std::vector<std::shared_ptr<FunctionTask>>> tasks(PRODUCERS);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (int k = 0; k < PER_PRODUCER; ++k) {
                auto t = task([&, p, k] {
                    if (++inside != 1) overlapped = true;
                    if (lastSeen[p] != k - 1) outOfOrder = true;
                    lastSeen[p] = k;
                    --inside;
                });
                tasks[p].push_back(t);
                owner.addTask(7, t);
            }
        });
    }
    for (auto& t : producers) t.join();
    for (auto& list : tasks)
        for (auto& t : list) ASSERT_TRUE(finished(t));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(outOfOrder);
    for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(lastSeen[p], PER_PRODUCER - 1);
}

TEST_F(ExecutorOperationSupportTest, TasksAddedFromThreeThreadsRunInTheOrderAdded) {
    std::mutex mutex;
    std::vector<char> order;
    Gate hold;
    auto blocker = task([&] { hold.waitOpen(); });
    owner.addTask(3, blocker);
    std::vector<std::shared_ptr<FunctionTask>> added;
    for (char name : {'A', 'B', 'C'}) {
        auto t = task([&, name] {
            std::scoped_lock lock(mutex);
            order.push_back(name);
        });
        added.push_back(t);
        std::thread([&] { owner.addTask(3, t); }).join();
    }
    hold.open();
    for (auto& t : added) ASSERT_TRUE(finished(t));
    EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
}

TEST_F(ExecutorOperationSupportTest, QueuesOfOneOwnerAndOfTwoOwnersRunInParallel) {
    TestOwner other(context, "other-owner");
    Gate fromSameOwner;
    Gate fromOtherOwner;
    std::atomic<bool> sawBoth{false};
    // This task can finish only while the two below run beside it.
    auto waiting = task([&] { sawBoth = fromSameOwner.waitOpen() && fromOtherOwner.waitOpen(); });
    owner.addTask(10, waiting);
    auto sameOwner = task([&] { fromSameOwner.open(); });
    owner.addTask(11, sameOwner);
    auto otherOwner = task([&] { fromOtherOwner.open(); });
    other.addTask(10, otherOwner);
    ASSERT_TRUE(finished(waiting));
    EXPECT_TRUE(sawBoth);
    EXPECT_TRUE(finished(sameOwner) && finished(otherOwner));
}

TEST_F(ExecutorOperationSupportTest, TaskAddedWhileTheQueueRunsJoinsTheSameRun) {
    Gate started;
    Gate hold;
    auto first = task([&] {
        started.open();
        hold.waitOpen();
    });
    owner.addTask(4, first);
    ASSERT_TRUE(started.waitOpen());
    auto second = task([] {});
    owner.addTask(4, second);
    hold.open();
    ASSERT_TRUE(finished(first) && finished(second));
    EXPECT_EQ(context.requests.load(), 1); // no second run was submitted

    ASSERT_TRUE(runEnded(4)); // the run finds the list empty and ends
    auto third = task([] {});
    owner.addTask(4, third);
    ASSERT_TRUE(finished(third));
    EXPECT_EQ(context.requests.load(), 2); // a new run
}

TEST_F(ExecutorOperationSupportTest, ConcurrentFirstUseOfAQueueIdMakesOneQueue) {
    Gate go;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::shared_ptr<FunctionTask>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(task([&] {
            if (++inside != 1) overlapped = true;
            std::this_thread::sleep_for(1ms);
            --inside;
        }));
    }
    std::vector<std::thread> adders;
    for (auto& t : tasks)
        adders.emplace_back([&, t] {
            go.waitOpen();
            owner.addTask(12345, t);
        });
    go.open();
    for (auto& a : adders) a.join();
    for (auto& t : tasks) ASSERT_TRUE(finished(t));
    EXPECT_FALSE(overlapped); // one queue, so one at a time
}

TEST_F(ExecutorOperationSupportTest, FailingTaskFailsItsFutureAndTheQueueGoesOn) {
    auto failing = task([] { throw SshException("The channel unexpectedly terminated", SshException::CHANNEL_FAILURE); });
    auto next = task([] {});
    owner.addTask(5, failing);
    owner.addTask(5, next);
    ASSERT_TRUE(finished(failing) && finished(next));
    EXPECT_FALSE(failing->isSuccess());
    EXPECT_TRUE(next->isSuccess());
    ASSERT_TRUE(failing->getLastError());
    try {
        std::rethrow_exception(failing->getLastError());
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The channel unexpectedly terminated");
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
    }
    EXPECT_FALSE(next->getLastError());
}

TEST_F(ExecutorOperationSupportTest, ListenerThrowingOnCompletionFailsTheTaskAndTheQueueGoesOn) {
    auto t = task([] {});
    std::vector<bool> outcomes;
    // Throws on every call: on done(true) the task records the failure and
    // completes with false, and that second failure escapes the task itself.
    t->addFutureListener([&](RequestFuture& f) {
        outcomes.push_back(f.isSuccess());
        throw std::runtime_error("listener");
    });
    auto next = task([] {});
    owner.addTask(6, t);
    owner.addTask(6, next);
    ASSERT_TRUE(finished(next));
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(t->isSuccess());
    EXPECT_THROW(std::rethrow_exception(t->getLastError()), std::runtime_error);
    EXPECT_TRUE(next->isSuccess());
}

TEST_F(ExecutorOperationSupportTest, AddOutgoingTaskUsesTheOutQueue) {
    Gate hold;
    std::atomic<bool> outRan{false};
    auto blocker = task([&] { hold.waitOpen(); });
    owner.addTask(ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_OUT, blocker);
    auto out = task([&] { outRan = true; });
    owner.addOutgoingTask(out);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(outRan); // behind the blocker on the same queue
    hold.open();
    ASSERT_TRUE(finished(out));
    EXPECT_TRUE(outRan);
}

// An idle queue's task may run on the caller's thread; a busy one keeps its
// order, and what arrives during such a run gets a run of its own after it.
TEST_F(ExecutorOperationSupportTest, OutgoingTaskRunsHereOnlyWhileTheQueueIsIdle) {
    constexpr int32_t OUT = ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_OUT;
    const auto caller = std::this_thread::get_id();
    std::vector<std::string> order; // written by the queue's tasks only, one at a time
    std::thread::id ranOn;
    Gate hold;
    auto blocker = task([&] { hold.waitOpen(); order.push_back("blocker"); });
    owner.addOutgoingTask(blocker);
    EXPECT_FALSE(owner.runOutgoingTaskHereIfIdle(task([&] { order.push_back("refused"); })));
    hold.open();
    ASSERT_TRUE(finished(blocker));
    ASSERT_TRUE(runEnded(OUT));
    const int runs = context.requests.load();

    std::shared_ptr<FunctionTask> late;
    auto here = task([&] {
        ranOn = std::this_thread::get_id();
        order.push_back("here");
        late = task([&] { order.push_back("late"); });
        owner.addOutgoingTask(late); // waits for this task, then runs on a worker
    });
    EXPECT_TRUE(owner.runOutgoingTaskHereIfIdle(here));
    EXPECT_TRUE(finished(here));
    EXPECT_EQ(ranOn, caller);
    ASSERT_TRUE(late && finished(late));
    ASSERT_TRUE(runEnded(OUT));
    EXPECT_EQ(order, (std::vector<std::string>{"blocker", "here", "late"}));
    EXPECT_EQ(context.requests.load(), runs + 1); // only the late task needed a worker
}

// What the thread checks see: a queued task on a pool worker, a task run in
// place on its caller; either holds its queue's turn, and one run in place
// from another task holds both.
TEST_F(ExecutorOperationSupportTest, TasksRunMarkedWithTheirQueue) {
    using common::util::ThreadChecks;
    constexpr int32_t OUT = ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_OUT;
    const void* const key = static_cast<const ExecutorOperationSupport*>(&owner);
    struct Seen {
        ThreadChecks::Role role = ThreadChecks::Role::OTHER;
        bool events = false;
        bool out = false;
    };
    const auto look = [&](Seen& seen) {
        seen = {ThreadChecks::role(), ThreadChecks::isOnQueue(key, EVENTS), ThreadChecks::isOnQueue(key, OUT)};
    };
    Seen queued, inPlace, nested;
    std::shared_ptr<FunctionTask> inner;
    auto outer = task([&] {
        look(queued);
        inner = task([&] { look(nested); });
        EXPECT_TRUE(owner.runOutgoingTaskHereIfIdle(inner));
    });
    owner.addTask(EVENTS, outer);
    ASSERT_TRUE(finished(outer));
    ASSERT_TRUE(runEnded(EVENTS));
    EXPECT_TRUE(owner.runTaskHereIfIdle(EVENTS, task([&] { look(inPlace); })));

    EXPECT_EQ(queued.role, ThreadChecks::Role::POOL);
    EXPECT_TRUE(queued.events);
    EXPECT_FALSE(queued.out);
    EXPECT_EQ(nested.role, ThreadChecks::Role::POOL);
    EXPECT_TRUE(nested.events && nested.out);
    EXPECT_EQ(inPlace.role, ThreadChecks::Role::OTHER);
    EXPECT_TRUE(inPlace.events);
    EXPECT_FALSE(ThreadChecks::isOnQueue(key, EVENTS)); // the turn ends with the task
}

TEST_F(ExecutorOperationSupportTest, CleanupWithoutRunningQueuesOnlyQueuesTheFinalTask) {
    auto final1 = task([] {});
    owner.cleanupOperations(final1);
    ASSERT_TRUE(finished(final1));
    EXPECT_EQ(context.requests.load(), 1); // the events queue's run, no watcher
    ASSERT_TRUE(runEnded(EVENTS));
    auto final2 = task([] {});
    owner.cleanupOperations(final2);
    ASSERT_TRUE(finished(final2));
    EXPECT_EQ(context.requests.load(), 2);
}

TEST_F(ExecutorOperationSupportTest, CleanupWatchesOnlyTheFirstRunningQueueAndDoesNotWaitForIt) {
    Gate hold;
    auto busy = task([&] { hold.waitOpen(); });
    owner.addTask(8, busy);
    EXPECT_EQ(context.requests.load(), 1);
    auto final1 = task([] {});
    owner.cleanupOperations(final1);
    ASSERT_TRUE(finished(final1)); // while queue 8 still runs
    EXPECT_FALSE(busy->isDone());
    EXPECT_EQ(context.requests.load(), 3); // queue 8, its watcher, the events queue
    ASSERT_TRUE(runEnded(EVENTS));
    auto final2 = task([] {});
    owner.cleanupOperations(final2);
    ASSERT_TRUE(finished(final2));
    EXPECT_EQ(context.requests.load(), 4); // no second watcher
    hold.open();
    EXPECT_TRUE(finished(busy));
}

TEST_F(ExecutorOperationSupportTest, FinalTaskRunsAfterTasksAlreadyOnTheEventsQueue) {
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return task([&, n] {
            std::scoped_lock lock(mutex);
            order.push_back(n);
        });
    };
    Gate hold;
    auto first = task([&] { hold.waitOpen(); });
    owner.addTask(EVENTS, first);
    owner.addTask(EVENTS, record(1));
    owner.addTask(EVENTS, record(2));
    auto final = record(3);
    owner.cleanupOperations(final);
    hold.open();
    ASSERT_TRUE(finished(final));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A refused run leaves the queue idle, not wedged: once the context has a
// pool again, the next task runs the refused one first.
TEST_F(ExecutorOperationSupportTest, RefusedRunReachesTheCallerAndTheNextPoolRunsTheTask) {
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return task([&, n] {
            std::scoped_lock lock(mutex);
            order.push_back(n);
        });
    };
    context.executor()->shutdownNow();
    auto refused = record(1);
    EXPECT_THROW(owner.addTask(9, refused), common::util::IllegalStateException);
    EXPECT_FALSE(owner.isQueueRunning(9));
    EXPECT_FALSE(refused->waitFor(50).isDone());
    context.replace(std::make_shared<common::ssh::ExecutorService>());
    auto later = record(2);
    owner.addTask(9, later);
    ASSERT_TRUE(finished(later));
    EXPECT_TRUE(refused->isDone());
    std::scoped_lock lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The process's pool replaced between the context's answer and the submit
// (one engine's shutdown stops the pool that other engines' connections use):
// the run goes to the current pool.
TEST_F(ExecutorOperationSupportTest, APoolShutDownMeanwhileGivesWayToTheCurrentOne) {
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return task([&, n] {
            std::scoped_lock lock(mutex);
            order.push_back(n);
        });
    };
    context.executor()->shutdownNow();
    context.replaceAfterNextRequest(std::make_shared<common::ssh::ExecutorService>());
    auto t = record(1);
    EXPECT_NO_THROW(owner.addTask(9, t));
    ASSERT_TRUE(finished(t));
    std::scoped_lock lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1}));
}

TEST_F(ExecutorOperationSupportTest, OwnerMayGoWhileItsLastRunFinishes) {
    auto temporary = std::make_unique<TestOwner>(context, "temporary");
    Gate hold;
    auto t = task([&] { hold.waitOpen(); });
    temporary->addTask(1, t);
    temporary.reset();
    hold.open();
    EXPECT_TRUE(finished(t)); // and the run ends without touching its owner
}

TEST_F(ExecutorOperationSupportTest, TaskBindsItsConnectionOnTheWorkerAndUnbindsAfter) {
    auto otherConnection = std::make_shared<FakeConnection>(manager);
    std::shared_ptr<SshConnection> seenFirst;
    std::shared_ptr<SshConnection> seenSecond;
    std::thread::id worker;
    auto first = task([&] { seenFirst = manager.getCurrentConnection(); });
    auto second = std::make_shared<FunctionTask>(otherConnection, [&] {
        seenSecond = manager.getCurrentConnection();
        worker = std::this_thread::get_id();
    });
    owner.addTask(2, first);
    owner.addTask(2, second);
    ASSERT_TRUE(finished(first) && finished(second));
    EXPECT_EQ(seenFirst, connection);
    EXPECT_EQ(seenSecond, otherConnection);

    // The pool's one worker, idle again after the run: nothing is bound to it.
    // A probe sent before that worker is back among the idle ones gets a new
    // thread, so probe until one lands on it.
    ASSERT_TRUE(runEnded(2));
    std::shared_ptr<SshConnection> seenAfter = connection;
    std::thread::id probeThread;
    testsupport::eventually([&] {
        context.executor()
            ->submit([&] {
                seenAfter = manager.getCurrentConnection();
                probeThread = std::this_thread::get_id();
            })
            ->waitForEnd();
        return probeThread == worker;
    });
    EXPECT_EQ(probeThread, worker);
    EXPECT_EQ(seenAfter, nullptr);
}

TEST(ConnectionAwareTaskTest, RunRestoresTheThreadsBindingAlsoAfterAFailure) {
    orvanta::ssh::ConnectionManager manager("test");
    auto outer = std::make_shared<FakeConnection>(manager);
    auto inner = std::make_shared<FakeConnection>(manager);
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        std::shared_ptr<SshConnection> during;
        FunctionTask t(inner, [&] {
            during = manager.getCurrentConnection();
            if (fails) throw std::runtime_error("work failed");
        });
        EXPECT_EQ(manager.getCurrentConnection(), nullptr);
        t.run();
        EXPECT_EQ(during, inner);
        EXPECT_EQ(manager.getCurrentConnection(), nullptr);
        EXPECT_EQ(t.isSuccess(), !fails);
        {
            common::ssh::SshConnectionManager::Binding binding(outer);
            FunctionTask nested(inner, [&] { during = manager.getCurrentConnection(); });
            nested.run();
            EXPECT_EQ(during, inner);
            EXPECT_EQ(manager.getCurrentConnection(), outer);
        }
        EXPECT_EQ(manager.getCurrentConnection(), nullptr);
    }
}

TEST(ConnectionAwareTaskTest, RefusesANullConnectionWithoutAMessage) {
    try {
        FunctionTask t(nullptr, [] {});
        FAIL() << "a task without a connection was made";
    } catch (const common::util::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(ExecutorOperationQueuesTest, GivesEachNewNameTheNextIdOnce) {
    static int round = 0; // the registry is the process's: fresh names on a repeated run
    const std::string prefix = "ExecutorOperationQueuesTest." + std::to_string(round++) + ".";
    const int32_t first = ExecutorOperationQueues::generateUniqueQueue(prefix + "first");
    const int32_t second = ExecutorOperationQueues::generateUniqueQueue(prefix + "second");
    EXPECT_GE(first, 4); // 0 to 3 are ExecutorOperationSupport's own
    EXPECT_EQ(second, first + 1);
    const std::string TAKEN[] = {"ExecutorOperationSupport.in", "ExecutorOperationSupport.out",
                                 "ExecutorOperationSupport.events", "ExecutorOperationSupport.callbacks",
                                 prefix + "first"};
    for (const auto& name : TAKEN) {
        SCOPED_TRACE(name);
        try {
            ExecutorOperationQueues::generateUniqueQueue(name);
            ADD_FAILURE() << "registered twice";
        } catch (const common::util::IllegalStateException& e) {
            EXPECT_EQ(e.what(), "There is already a queue named " + name);
        }
    }
    // A refusal uses up no id.
    EXPECT_EQ(ExecutorOperationQueues::generateUniqueQueue(prefix + "third"), second + 1);
}

} // namespace
