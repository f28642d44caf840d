/*
 * Runs real engines through start, stop and restart and checks what a caller can see of them:
 * settings, pool threads, log lines and the shutdown future. A typical test builds its own engine
 * with create(), starts it, probes it and ends with shutdownNow(false, 0); a few use the shared
 * default instance instead. The tests that overlap starts and stops put those calls on side
 * threads with bounded waits, so a deadlock shows as a failed assertion and not as a hung run. The
 * last two tests form a pair: one launches this same binary again so that the other runs in a
 * child process.
 */
#include "orvanta/nio/SshEngine.hpp"

#include "NioTestSupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "common/nio/Selector.hpp"
#include "common/ssh/AbstractRequestFuture.hpp"
#include "common/util/ByteBufferPool.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/SelectorThreadPool.hpp"
#include "orvanta/nio/SshEngineContext.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

namespace {

using namespace niotest;
using orvanta::nio::SshEngine;

// Reads the names from the pool's own thread objects, in the pool's order. What the kernel shows
// for the same threads is checked apart from this, through threadNames().
std::vector<std::string> names(const std::shared_ptr<orvanta::nio::SelectorThreadPool>& pool) {
    std::vector<std::string> out;
    for (const auto& t : pool->getThreads()) out.push_back(t->getName());
    return out;
}

// The fallback 2 differs from each number written in the rows, so a result of 2 proves that the
// text was rejected. A lenient parser that skipped blanks or stopped at the first odd character
// would give 3 for " 3", "3 " and "3.0". 99999999999 lies above the int32_t maximum of 2147483647,
// which itself still parses. A leading sign is accepted.
TEST(SshEngineTest, IntegerSettingsParseAsPlainDecimalsOrFallBack) {
    const struct {
        const char* value;
        int32_t expected;
    } cases[] = {
        {" 3", 2}, {"3 ", 2}, {"3.0", 2}, {"99999999999", 2}, {"", 2}, {"0x3", 2},
        {"+3", 3}, {"-3", -3}, {"0", 0}, {"2147483647", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SshEngine::getIntValue({{"n", c.value}}, "n", 2), c.expected);
    }
    // A key that is absent gives the default, just as an unreadable value does.
    EXPECT_EQ(SshEngine::getIntValue({}, "n", 7), 7);
    // The eleven digits that overflow an int32_t fit in 64 bits and come back whole. Twenty nines
    // exceed the 64-bit maximum of about 9.2e18, so the default 5 is returned.
    EXPECT_EQ(SshEngine::getLongValue({{"n", "99999999999"}}, "n", 5), 99999999999);
    EXPECT_EQ(SshEngine::getLongValue({{"n", "99999999999999999999"}}, "n", 5), 5);
    const struct {
        const char* value;
        bool expected;
    } booleans[] = {{"TRUE", true}, {"true", true}, {"True", true}, {"yes", false}, {"1", false}, {"", false}};
    // Only the word "true" switches a flag on, in upper, lower or mixed case; "yes" and "1" do
    // not.
    for (const auto& b : booleans) {
        SCOPED_TRACE(b.value);
        EXPECT_EQ(SshEngine::getBooleanValue({{"b", b.value}}, "b", false), b.expected);
    }
}

// With no settings at all the engine gets one accept, one connect and two transfer threads, and
// the numbers in the names start at 1 within each pool. Other tests rely on these counts.
TEST(SshEngineTest, StartsWithTheDefaultPoolsAndNames) {
    auto engine = SshEngine::create();
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    EXPECT_TRUE(engine->isStarted());
    EXPECT_EQ(names(engine->getAcceptPool()), (std::vector<std::string>{"SSHD-ACCEPT-1"}));
    EXPECT_EQ(names(engine->getConnectPool()), (std::vector<std::string>{"SSHD-CONNECT-1"}));
    EXPECT_EQ(names(engine->getTransferPool()), (std::vector<std::string>{"SSHD-TRANSFER-1", "SSHD-TRANSFER-2"}));
    for (const auto& pool : {engine->getAcceptPool(), engine->getConnectPool(), engine->getTransferPool()}) {
        EXPECT_EQ(pool->getMaximumChannels(), 1000);
        EXPECT_EQ(pool->getIdlePeriod(), 1);
        EXPECT_EQ(pool->getIdleEvents(), 1);
    }
    EXPECT_EQ(engine->getContext().getBufferPool()->getCapacity(), 69632u);
    // The kernel keeps 15 characters of a name; these fit.
    const auto kernel = threadNames();
    // A started thread need not show up under its name in the system's list at once, so each name
    // is polled for, and the list is read afresh in every round.
    for (const char* name : {"SSHD-ACCEPT-1", "SSHD-CONNECT-1", "SSHD-TRANSFER-1", "SSHD-TRANSFER-2"})
        EXPECT_TRUE(eventually([&] {
            const auto now = threadNames();
            return std::find(now.begin(), now.end(), name) != now.end();
        })) << name;
    engine->shutdownNow(false, 0);
}

// Carries the parsing rules through to the pool: text that does not parse leaves the default of
// two threads, "+3" gives three, and "0" is a valid choice that starts an engine whose transfer
// pool has no thread. The permanent count must agree with the threads that really exist.
TEST(SshEngineTest, TransferThreadSettingDecidesThePermanentThreads) {
    const struct {
        const char* value;
        std::size_t threads;
    } cases[] = {{" 3", 2}, {"3.0", 2}, {"99999999999", 2}, {"+3", 3}, {"0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto engine = SshEngine::create();
        ASSERT_TRUE(engine->startup({{"zentrope.config.transfer.threads", c.value}}));
        EXPECT_EQ(engine->getTransferPool()->getThreads().size(), c.threads);
        EXPECT_EQ(engine->getTransferPool()->getPermanentThreads(), static_cast<int32_t>(c.threads));
        engine->shutdownNow(false, 0);
    }
}

TEST(SshEngineTest, ThreadMonitorStartsOnlyForTrueInAnyCase) {
    const struct {
        const char* value;
        bool monitor;
    } cases[] = {{"TRUE", true}, {"yes", false}, {"1", false}};
    // A fresh engine per row keeps a monitor thread of one row from being counted in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto engine = SshEngine::create();
        ASSERT_TRUE(engine->startup({{"zentrope.threadDump", c.value}}));
        auto has = [] {
            const auto now = threadNames();
            return std::find(now.begin(), now.end(), "ThreadMonitor") != now.end();
        };
        if (c.monitor) {
            EXPECT_TRUE(eventually(has));
        } else {
            // An absence cannot be waited for, so the monitor gets 100 ms in which to appear
            // wrongly. The call returns false only if it was not seen in that time.
            EXPECT_FALSE(eventually(has, 100ms));
        }
        const auto start = std::chrono::steady_clock::now();
        engine->shutdownNow(false, 0); // wakes the monitor's sleep of five minutes
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // Checked once, without polling: the monitor must already be gone when shutdownNow
        // returns, not merely be on its way out.
        EXPECT_FALSE(has());
    }
}

// Repeats the cycle on one engine, so that a thread left behind by one run would spoil the count
// of the next. The log and future checks elsewhere would not notice such a leak.
TEST(SshEngineTest, StartStopAndRestartLeaveNoThreadsBehind) {
    const int before = engineThreads();
    auto engine = SshEngine::create();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(engine->startup({{"zentrope.threadDump", "true"}}));
        // Five threads come with each start: one accept, one connect, two transfer and the monitor
        // that the setting switches on. Comparing with the earlier count keeps threads from
        // outside this engine out of the sum.
        EXPECT_TRUE(eventually([&] { return engineThreads() == before + 5; }));
        engine->shutdownNow(false, 0);
        EXPECT_FALSE(engine->isStarted());
        // The future must be complete as soon as shutdownNow returns, and this holds again after
        // each restart.
        EXPECT_TRUE(engine->getShutdownFuture()->isDone());
        EXPECT_TRUE(engine->getShutdownFuture()->isSuccess());
        EXPECT_TRUE(eventually([&] { return engineThreads() == before; }, 2s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST(SshEngineTest, RestartBuildsNewPools) {
    auto engine = SshEngine::create();
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    // Holding the old pool keeps its memory in use. Without this reference the new pool could land
    // at the same address, and the pointer comparison below would mean nothing.
    auto first = engine->getTransferPool();
    engine->shutdownNow(false, 0);
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    EXPECT_NE(engine->getTransferPool(), first);
    EXPECT_EQ(engine->getTransferPool()->getThreads().size(), 2u);
    engine->shutdownNow(false, 0);
}

// The middle task throws. The tasks before and after it must still run, in the order they were
// added, and the exception must not reach the caller of shutdownNow. Tasks stay registered after a
// stop, so the second cycle appends 1 and 3 again.
TEST(SshEngineTest, FailingShutdownTaskDoesNotStopTheOthersAndTasksRunAtEveryShutdown) {
    auto engine = SshEngine::create();
    std::vector<int> ran;
    engine->addShutdownHook([&] { ran.push_back(1); });
    engine->addShutdownHook([] { throw std::runtime_error("task failed"); });
    engine->addShutdownHook([&] { ran.push_back(3); });
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    EXPECT_NO_THROW(engine->shutdownNow(false, 0));
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    // Stopping before the end of the test matters here: the engine is declared before ran and
    // therefore outlives it, while the tasks hold ran by reference.
    engine->shutdownNow(false, 0);
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 1, 3}));
}

// A start that breaks off halfway must undo itself: startup answers false without throwing, the
// thread already running ends, and the cause is kept in getLastStartFailure. A later good start
// clears that cause.
TEST(SshEngineTest, FailedStartIsReportedAndALaterStartWorks) {
    struct Refusing final : common::nio::SelectorProvider {
        std::atomic<int> calls{0};
        std::shared_ptr<common::nio::Selector> openSelector() override {
            // The second selector fails: one thread has started by then.
            if (++calls == 2) throw common::util::IOException("no selector");
            return common::nio::SelectorProvider::provider()->openSelector();
        }
    };
    const int before = engineThreads();
    LogCapture log;
    auto engine = SshEngine::create();
    auto refusing = std::make_shared<Refusing>();
    // The provider has to be in place before startup, because the selectors are opened while the
    // engine starts.
    engine->getContext().setSelectorProvider(refusing);
    EXPECT_FALSE(engine->startup(SshEngine::Settings{}));
    EXPECT_FALSE(engine->isStarted());
    EXPECT_NE(engine->getLastStartFailure(), nullptr);
    // Even though the engine never came up, its shutdown future is complete, so a caller waiting
    // on it is not left hanging.
    EXPECT_TRUE(engine->getShutdownFuture()->isDone());
    EXPECT_TRUE(eventually([&] { return engineThreads() == before; }, 2s));
    EXPECT_NE(log.text().find("The engine failed to start"), std::string::npos);

    engine->getContext().setSelectorProvider(common::nio::SelectorProvider::provider());
    EXPECT_TRUE(engine->startup(SshEngine::Settings{}));
    EXPECT_EQ(engine->getLastStartFailure(), nullptr);
    engine->shutdownNow(false, 0);
}

// The log is copied once, after the stop, and holds both halves of the engine's life.
TEST(SshEngineTest, LogsItsStartAndShutsThePoolsDownAcceptFirst) {
    LogCapture log;
    auto engine = SshEngine::create();
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    engine->shutdownNow(false, 0);
    const std::string text = log.text();
    std::size_t at = 0;
    for (const char* line : {"Product version: 3.2.0-SNAPSHOT", "Runtime: ", "OS: Linux ", "Configuring SSH engine",
                             "Configuration complete", "Shutting down SSHD-ACCEPT thread pool",
                             "Shutting down SSHD-CONNECT thread pool", "Shutting down SSHD-TRANSFER thread pool"}) {
        // Each search begins where the previous line was found, so a line that was logged only
        // before its predecessor fails the test. This turns a list of texts into a check of their
        // order: start messages first, then accept, connect and transfer.
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after offset " << at << " in\n" << text;
        at = found;
    }
}

TEST(SshEngineTest, VersionComesFromTheBuildOrIsDevVersion) {
    EXPECT_EQ(SshEngine::getVersion(), "3.2.0-SNAPSHOT");
    EXPECT_EQ(SshEngine::versionFrom(""), "DEV_VERSION");
    EXPECT_EQ(SshEngine::versionFrom("1.2"), "1.2");
}

// Two threads race to be the first caller. Both must receive the same engine, already started,
// with the two transfer threads of a single start.
TEST(SshEngineTest, TwoFirstCallersGetOneEngineStartedOnce) {
    std::shared_ptr<SshEngine> a, b;
    std::thread t1([&] { a = SshEngine::getDefaultInstance(); });
    std::thread t2([&] { b = SshEngine::getDefaultInstance(); });
    // Both joins come before a and b are read, since the threads write these variables without a
    // lock.
    t1.join();
    t2.join();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->isStarted());
    EXPECT_EQ(a->getTransferPool()->getThreads().size(), 2u);
    a->shutdownNow(false, 0);
    // The same engine starts again on the next request.
    auto again = SshEngine::getDefaultInstance();
    EXPECT_EQ(again, a);
    EXPECT_TRUE(again->isStarted());
    // The default instance belongs to the whole process and outlives this test, so it is left
    // stopped.
    again->shutdownNow(false, 0);
}

TEST(SshEngineTest, RegisteringWithoutAThreadFails) {
    auto engine = SshEngine::create(); // not started: no pools
    auto connection = std::make_shared<orvanta::nio::SocketConnection>();
    auto [a, b] = common::nio::SocketChannel::pair();
    // A try block is used in place of a plain throw check because the message matters as well as
    // the type.
    try {
        engine->registerHandler(connection, a);
        FAIL() << "registered without a thread";
    } catch (const common::util::IOException& e) {
        EXPECT_STREQ(e.what(), "Unable to allocate thread");
    }
    // The failed registration must leave the connection unassigned, with no half-made link to a
    // thread.
    EXPECT_EQ(connection->getSelectorThread(), nullptr);
}

// A context or pool held by a caller must not keep the engine alive, nor lead back to it once it
// is gone. The test holds the only owning reference to the engine, so reset() destroys it while
// context and pool remain usable.
TEST(SshEngineTest, ContextAndPoolsThatOutliveTheEngineNoLongerReachIt) {
    auto engine = SshEngine::create();
    const auto context = engine->getContextPtr();
    EXPECT_EQ(context->getEngine(), engine);
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    const auto pool = engine->getTransferPool();
    engine.reset(); // stops it
    EXPECT_EQ(context->getEngine(), nullptr);
    EXPECT_EQ(pool->getKind()->getName(), "SSHD-TRANSFER");
    EXPECT_TRUE(pool->getThreads().empty());
    // A context made on its own, without an engine, answers null in the same way.
    EXPECT_EQ(std::make_shared<orvanta::nio::SshEngineContext>()->getEngine(), nullptr);
}

// Guards against a deadlock. The stop runs the close handler, the handler waits for a second
// thread, and that thread calls the engine. If the stop held a lock which those calls need, none
// of the three could go on.
TEST(SshEngineTest, ShutdownEndsWhileACloseHandlerWaitsForAThreadThatAsksTheEngine) {
    auto engine = SshEngine::create();
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    // Each field starts with a value that the checks below reject, so an answer that was never
    // given cannot pass as a right one. The shared pointer keeps the struct alive for a handler
    // that is still running when the test gives up.
    struct Answers {
        std::atomic<bool> asked{false};
        std::atomic<bool> started{false};
        std::atomic<bool> restarted{true};
        std::atomic<std::size_t> transferThreads{0};
        std::atomic<std::size_t> bufferSize{0};
    };
    auto answers = std::make_shared<Answers>();
    auto protocol = std::make_shared<UnitEngine>();
    // The handler holds the engine weakly, so that storing it in the protocol does not keep the
    // engine alive.
    protocol->setOnClose([weak = std::weak_ptr<SshEngine>(engine), answers] {
        // The handler waits for another thread, which asks the engine.
        std::thread asker([weak, answers] {
            auto e = weak.lock();
            if (!e) return;
            answers->started = e->isStarted();
            answers->bufferSize = e->getContext().getBufferPool()->getCapacity();
            answers->transferThreads = e->getTransferPool()->getThreads().size();
            answers->restarted = e->startup(SshEngine::Settings{});
            // Set last, so a true value shows that the four calls before it returned.
            answers->asked = true;
        });
        asker.join();
    });
    auto [local, peer] = common::nio::SocketChannel::pair();
    auto connection = std::make_shared<orvanta::nio::SocketConnection>();
    connection->initialize(protocol, engine, local);
    engine->registerHandler(connection, local);
    // The stop must meet a connection that is really open, otherwise the close handler might have
    // nothing to report.
    ASSERT_TRUE(eventually([&] { return protocol->connects() == 1; }));

    auto stopped = runAside([engine] { engine->shutdownNow(false, 0); });
    ASSERT_TRUE(endsWithin(stopped)) << "the shutdown waits for its own close handler";
    stopped.get();
    EXPECT_EQ(protocol->closes(), 1);
    EXPECT_TRUE(answers->asked);
    EXPECT_TRUE(answers->started); // started until the shutdown's end
    EXPECT_EQ(answers->bufferSize, 69632u);
    EXPECT_EQ(answers->transferThreads, 2u);
    EXPECT_FALSE(answers->restarted); // refused while stopping
    EXPECT_FALSE(engine->isStarted());
    EXPECT_TRUE(engine->getTransferPool()->getThreads().empty());
    // The refusal was tied to the stop under way; once that has ended, the same engine starts
    // normally.
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    engine->shutdownNow(false, 0);
}

// Uses a shutdown task as a vantage point inside a running stop. From there it asks for a stop and
// a start on the stopping thread, then for a start on another thread. The nested stop must return
// at once and both starts must answer false.
TEST(SshEngineTest, StartOrStopAskedForDuringAStopNeitherWaitsNorOverlapsIt) {
    auto engine = SshEngine::create();
    struct Seen {
        std::atomic<int> runs{0};
        std::atomic<bool> ownStart{true};
        std::atomic<bool> otherEnded{false};
        std::atomic<bool> otherStart{true};
    };
    auto seen = std::make_shared<Seen>();
    engine->addShutdownHook([weak = std::weak_ptr<SshEngine>(engine), seen] {
        auto e = weak.lock();
        // Only the first stop does the probing; later ones just add to the count. The count also
        // shows that the nested shutdownNow did not run the tasks a second time, since it would
        // then be 2 after the first stop.
        if (!e || seen->runs++ > 0) return;
        // On the stopping thread itself: the stop under way does the work.
        e->shutdownNow(false, 0);
        seen->ownStart = e->startup(SshEngine::Settings{});
        // On another thread: refused, not queued behind the stop.
        auto other = runAside([e] { return e->startup(SshEngine::Settings{}); });
        seen->otherEnded = endsWithin(other);
        // The result is fetched only if the call has ended, because waiting here would block the
        // stop itself.
        if (seen->otherEnded) seen->otherStart = other.get();
    });
    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    const auto firstPool = engine->getTransferPool();
    auto stopped = runAside([engine] { engine->shutdownNow(false, 0); });
    ASSERT_TRUE(endsWithin(stopped));
    stopped.get();
    EXPECT_EQ(seen->runs, 1);
    EXPECT_FALSE(seen->ownStart);
    EXPECT_TRUE(seen->otherEnded);
    EXPECT_FALSE(seen->otherStart);
    EXPECT_FALSE(engine->isStarted());
    // A start queued behind the stop would have replaced the pool, so the unchanged pointer shows
    // that none ran later.
    EXPECT_EQ(engine->getTransferPool(), firstPool); // nothing started behind the stop
    EXPECT_TRUE(firstPool->getThreads().empty());
    EXPECT_TRUE(engine->getShutdownFuture()->isDone());

    ASSERT_TRUE(engine->startup(SshEngine::Settings{}));
    EXPECT_NE(engine->getTransferPool(), firstPool);
    engine->shutdownNow(false, 0);
    EXPECT_EQ(seen->runs, 2);
}

// The opposite of the test before: a call that arrives during a start is not refused but waits.
// Holding the first selector back keeps the first start open long enough for a second call to meet
// it.
TEST(SshEngineTest, StartOrStopAskedForDuringAStartWaitsForItsOutcome) {
    // Holds the first selector back until let go, so that the first start stays under way.
    struct HeldProvider final : common::nio::SelectorProvider {
        std::shared_ptr<common::nio::Selector> openSelector() override {
            // Only the first opening is held; the later ones pass straight through. The waits end
            // after 10 seconds at the latest, so a broken test fails and does not hang.
            if (opens++ == 0) {
                std::unique_lock lock(mutex);
                entered = true;
                cv.notify_all();
                cv.wait_for(lock, 10s, [this] { return released; });
            }
            return common::nio::SelectorProvider::provider()->openSelector();
        }
        bool waitEntered() {
            std::unique_lock lock(mutex);
            return cv.wait_for(lock, 10s, [this] { return entered; });
        }
        void release() {
            {
                // The flag changes under the mutex so that a waiter between its check and its
                // sleep cannot miss the wake-up.
                std::scoped_lock lock(mutex);
                released = true;
            }
            cv.notify_all();
        }
        std::atomic<int> opens{0};
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool released = false;
    };
    const struct {
        const char* name;
        bool stop; // else a second start
        bool startedAfter;
    } cases[] = {{"SecondStartAnswersTrueAndStartsNothingMore", false, true},
                 {"StopRunsOnceTheStartHasEnded", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = SshEngine::create();
        auto provider = std::make_shared<HeldProvider>();
        engine->getContext().setSelectorProvider(provider);
        auto first = runAside([engine] { return engine->startup(SshEngine::Settings{}); });
        ASSERT_TRUE(provider->waitEntered());
        auto second = runAside([engine, stop = c.stop] {
            if (stop) engine->shutdownNow(false, 0);
            // In the stop case the answer is simply true, which marks that shutdownNow returned;
            // otherwise it is the second start's own answer.
            return stop || engine->startup(SshEngine::Settings{});
        });
        provider->release();
        ASSERT_TRUE(endsWithin(first));
        ASSERT_TRUE(endsWithin(second));
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(second.get());
        // A second real start would have opened four more selectors and brought the count to 8.
        EXPECT_EQ(provider->opens, 4); // one connect, two transfer and one accept thread: one start
        EXPECT_EQ(engine->isStarted(), c.startedAfter);
        EXPECT_EQ(engine->getTransferPool()->getThreads().size(), c.startedAfter ? 2u : 0u);
        // In the stop case the engine is already down, so this also exercises a repeated stop.
        engine->shutdownNow(false, 0);
    }
}

} // namespace

namespace {

// Run by the test below in a process of its own: the process's exit runs the
// engine's hook.
TEST(SshEngineExitTest, ChildProcess) {
    // In a normal run of the suite this test skips itself, since exit(0) below would end the whole
    // run.
    if (std::getenv("ZENTROPE_NIO_EXIT_CHILD") == nullptr) GTEST_SKIP() << "run by ExitRunsTheEngineShutdownHook";
    // The parent judges this process by its output, so console logging is switched on before the
    // configuration is loaded and before the engine logs anything.
    common::util::ProcessSettings::set("zentrope.log.console", "true");
    common::logger::Log::getDefaultContext().loadFile();
    auto engine = SshEngine::getDefaultInstance();
    engine->addShutdownHook([] { common::logger::Log::info("engine task ran"); });
    common::util::ShutdownHooks::exit(0);
}

// Starts the running test binary again with a filter for the one child test. The variable lifts
// that test's skip, timeout ends a child that hangs, and 2>&1 puts both output streams into the
// text that is searched.
TEST(SshEngineExitTest, ExitRunsTheEngineShutdownHook) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto out = testsupport::runCommand("ZENTROPE_NIO_EXIT_CHILD=1 timeout 20 '" + self +
                                             "' --gtest_filter=SshEngineExitTest.ChildProcess 2>&1");
    ASSERT_TRUE(out.has_value());
    std::size_t at = 0;
    // The order shows where engine tasks run in a stop: after the accept pool has been told to go
    // and before the connect and transfer pools.
    for (const char* line : {"Configuration complete", "The system is shutting down",
                             "Shutting down SSHD-ACCEPT thread pool", "engine task ran",
                             "Shutting down SSHD-CONNECT thread pool", "Shutting down SSHD-TRANSFER thread pool"}) {
        const std::size_t found = out->find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << *out;
        at = found;
    }
}

} // namespace
