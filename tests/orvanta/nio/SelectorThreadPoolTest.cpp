/*
 * Runs a selector thread pool with live socket pairs and checks which thread it picks, when it
 * adds or replaces one, and how it winds down. The fixture asks the pool for a thread, registers a
 * channel there and waits for the attachment's callback, so the loads are settled before the next
 * choice. Threads end asynchronously, so the tests poll for the result instead of reading it once.
 * Thread ids start at 1 while the pool's list starts at index 0.
 */
#include "orvanta/nio/SelectorThreadPool.hpp"

#include "NioTestSupport.hpp"
#include "SelectorTestSupport.hpp"
#include "common/nio/ServerSocketChannel.hpp"
#include "common/nio/SocketChannel.hpp"
#include "orvanta/nio/ClientAcceptor.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace niotest;
using common::nio::SelectionKey;
using common::nio::SocketChannel;
using orvanta::nio::SelectorThread;
using orvanta::nio::SelectorThreadPool;

struct Pool {
    Pool(int32_t permanent, int32_t channels)
        : pool(SelectorThreadPool::create(kind, permanent, channels, 1, 1, common::nio::SelectorProvider::provider())) {}
    // Also runs after a test has shut the pool down itself, so a second shutdown has to be
    // harmless.
    ~Pool() { pool->shutdown(); }

    // Registers one more channel where the pool chooses; the chosen thread's id.
    int add(const std::string& name) {
        // Both ends are stored in the map below; if the peer were dropped here, its close could
        // hang up the channel under test.
        auto [a, b] = SocketChannel::pair();
        auto attachment = std::make_shared<RecordingAttachment>();
        auto thread = pool->selectNextThread();
        thread->registerChannel(a, SelectionKey::OP_READ, attachment);
        // Without this wait a later remove() could ask the attachment for a key it has not been
        // given yet.
        EXPECT_TRUE(eventually([&] { return attachment->completions == 1; }));
        channels[name] = {a, b, attachment, thread};
        return thread->getId();
    }
    void remove(const std::string& name) {
        auto& c = channels.at(name);
        // Read before the cancel, because the loop may drop the key at any moment after it.
        const int32_t before = c.thread->getThreadLoad();
        c.attachment->key()->cancel();
        // A cancelled key leaves its selector during a select, so a blocked one has to be woken
        // for the load to fall.
        c.thread->wakeup();
        EXPECT_TRUE(eventually([&] { return c.thread->getThreadLoad() == before - 1; }));
    }

    struct Channel {
        std::shared_ptr<SocketChannel> a, b;
        std::shared_ptr<RecordingAttachment> attachment;
        std::shared_ptr<SelectorThread> thread;
    };
    // Declared before the pool because members are initialised in this order and the pool's
    // initialiser already uses it.
    std::shared_ptr<RecordingKind> kind = std::make_shared<RecordingKind>();
    std::shared_ptr<SelectorThreadPool> pool;
    std::map<std::string, Channel> channels;
};

TEST(SelectorThreadPoolTest, ChoosesIdleFirstThenMostFreeThenEarlierThenATemporaryThread) {
    Pool p(3, 2);
    ASSERT_EQ(p.pool->getThreads().size(), 3u);
    // The rows depend on each other, as each starts from the loads the previous one left. Loads of
    // threads 1 to 3 after each step: c1 to c3 give 1,1,1; c4 gives 2,1,1; c2 leaves and c5 takes
    // its place, 2,1,1 again; c6 gives 2,2,1; c7 gives 2,2,2. With two channels as the limit, c8
    // then needs a fourth thread.
    const struct {
        const char* step;
        const char* remove; // a channel that leaves first, or none
        int expectedThread;
    } steps[] = {
        {"c1 idle first", nullptr, 1},
        {"c2 idle first", nullptr, 2},
        {"c3 idle first", nullptr, 3},
        {"c4 tie goes to the earlier", nullptr, 1},
        {"c5 idle again after c2 left", "c2", 2},
        {"c6 most free over the earlier full thread, tie to the earlier", nullptr, 2},
        {"c7 the only one with room", nullptr, 3},
        {"c8 all full: a temporary thread", nullptr, 4},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        if (s.remove) p.remove(s.remove);
        EXPECT_EQ(p.add("c" + std::to_string(++n)), s.expectedThread);
    }
    // Holding the pointer lets the test ask the thread for its state after the pool has dropped
    // it.
    auto temporary = p.channels.at("c8").thread;
    EXPECT_FALSE(temporary->isPermanent());
    EXPECT_EQ(temporary->getName(), "TEST-SEL-4");
    EXPECT_EQ(p.pool->getThreads().size(), 4u);
    // Its last key gone, the temporary thread ends and leaves the list; nothing replaces it.
    p.remove("c8");
    ASSERT_TRUE(eventually([&] { return temporary->isFinished(); }));
    EXPECT_TRUE(eventually([&] { return p.pool->getThreads().size() == 3u; }));
}

TEST(SelectorThreadPoolTest, PermanentThreadThatEndsIsReplacedWithAWarning) {
    LogCapture log;
    Pool p(3, 2);
    auto second = p.pool->getThreads().at(1);
    second->flagShutdown();
    ASSERT_TRUE(eventually([&] { return second->isFinished(); }));
    // The size alone proves nothing, since it is 3 before the thread leaves too; the old thread
    // must also be gone.
    ASSERT_TRUE(eventually([&] {
        auto threads = p.pool->getThreads();
        return threads.size() == 3u && std::find(threads.begin(), threads.end(), second) == threads.end();
    }));
    // The new thread is appended. With thread 2 gone the list is 1, 3, so the next number is 2 + 1
    // = 3 and the list becomes 1, 3, 3.
    auto replacement = p.pool->getThreads().back();
    EXPECT_TRUE(replacement->isPermanent());
    EXPECT_EQ(replacement->getId(), 3); // the list's size plus one: a number still in use
    EXPECT_EQ(p.pool->getThreads().at(1)->getName(), "TEST-SEL-3");
    EXPECT_NE(log.text().find("A permanent thread was re-created because TEST-SEL-2 shutdown"), std::string::npos);
}

TEST(SelectorThreadPoolTest, NothingIsReplacedAfterClosingAllChannels) {
    Pool p(2, 2);
    p.add("c1");
    p.pool->closeAllChannels();
    // Checked without polling: the channels are closed by the time the call returns.
    EXPECT_FALSE(p.channels.at("c1").a->isOpen());
    auto first = p.pool->getThreads().front();
    first->flagShutdown();
    ASSERT_TRUE(eventually([&] { return first->isFinished(); }));
    // An absence cannot be polled for, so a replacement gets a fixed time in which it would show
    // up.
    std::this_thread::sleep_for(50ms);
    auto threads = p.pool->getThreads();
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.front(), first); // the ended thread stays listed
}

TEST(SelectorThreadPoolTest, NoRegistrationLandsOnAnEndingThread) {
    Pool p(2, 2);
    auto first = p.pool->getThreads().front();
    // Only asks the thread to end; the next check must hold whether it is still ending or already
    // finished.
    first->flagShutdown();
    // Passed over while it ends, though it is idle and earlier.
    EXPECT_NE(p.pool->selectNextThread(), first);
    ASSERT_TRUE(eventually([&] { return first->isFinished(); }));
    // A registration handed to it after its end goes to a running thread.
    auto [a, b] = SocketChannel::pair();
    auto attachment = std::make_shared<RecordingAttachment>();
    first->registerChannel(a, SelectionKey::OP_READ, attachment);
    ASSERT_TRUE(eventually([&] { return attachment->completions == 1; }));
    EXPECT_NE(attachment->thread(), first);
    EXPECT_TRUE(attachment->thread()->isRunning());
}

TEST(SelectorThreadPoolTest, ListeningChannelGoesToEveryPermanentThreadOnly) {
    Pool p(2, 1);
    p.add("c1");
    p.add("c2");
    p.add("c3"); // both full: a temporary third thread
    ASSERT_EQ(p.pool->getThreads().size(), 3u);
    struct Acceptor final : orvanta::nio::ClientAcceptor {
        bool finishAccept(const std::shared_ptr<SelectionKey>&,
                          const std::shared_ptr<orvanta::nio::ListeningInterface>&) override {
            return false;
        }
    };
    auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
    listener->configureBlocking(false);
    p.pool->registerAcceptor(listener, std::make_shared<Acceptor>());
    auto threads = p.pool->getThreads();
    // Each permanent thread is at its limit of one channel, yet takes the listener as well: 1 + 1
    // = 2. The limit steers the choice of a thread, not this registration.
    EXPECT_TRUE(eventually([&] { return threads[0]->getThreadLoad() == 2 && threads[1]->getThreadLoad() == 2; }));
    EXPECT_EQ(threads[2]->getThreadLoad(), 1);
}

TEST(SelectorThreadPoolTest, ShutdownEndsAndJoinsEveryThread) {
    // Taken as a baseline, so that only the three threads started below are measured.
    const int before = engineThreads();
    {
        Pool p(3, 2);
        EXPECT_TRUE(eventually([&] { return engineThreads() == before + 3; }));
        const auto start = std::chrono::steady_clock::now();
        p.pool->shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(p.pool->getThreads().empty());
    }
    EXPECT_TRUE(eventually([&] { return engineThreads() == before; }, 2s));
}

} // namespace
