/*
 * Runs one selector thread against real sockets and checks registration, dispatch, selector
 * rebuilds, idle servicing, error handling and closing. The test thread queues work, the selector
 * thread carries it out, and recording attachments and a recording connection kind note what
 * happened. Results are therefore awaited before they are compared. Knobs shared with the selector
 * provider and an optional test clock let a test script how selects behave and how long they seem
 * to last.
 */
#include "orvanta/nio/SelectorThread.hpp"

#include "NioTestSupport.hpp"
#include "SelectorTestSupport.hpp"
#include "common/nio/ServerSocketChannel.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/nio/IdleStateListener.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace {

using namespace niotest;
using common::nio::SelectionKey;
using common::nio::SocketChannel;
using orvanta::nio::SelectorThread;

// Starts a selector thread on construction and shuts it down on destruction. Test locals declared
// after it are destroyed first, so a callback that captures them by reference must have run before
// the test ends.
struct Thread {
    // The quick selects are set before the thread starts, so that none of its
    // selects (each lasts no time on the test clock) runs unaccounted.
    explicit Thread(bool permanent = true, bool fakeClock = false, int quickSelects = 0, int64_t advanceMs = 0) {
        knobs->quickSelects = quickSelects;
        knobs->advanceMs = advanceMs;
        // With the test clock, time moves only as the knobs say, so timing rules can be checked
        // exactly; otherwise the real monotonic clock is used.
        thread = SelectorThread::create({}, kind, permanent, 1000, 1, 1, 1, std::make_shared<KnobProvider>(knobs),
                                        fakeClock ? knobs->clockFunction() : orvanta::nio::ClockFunction(orvanta::nio::monotonicMillis));
        thread->start();
    }
    ~Thread() { thread->shutdown(); }
    // Runs on the selector thread and waits for it there.
    void onThread(const std::function<void()>& work) {
        // The flag and the work are captured by reference, which is why this waits for them.
        // Called with empty work, it serves as a barrier: the loop has come round and taken the
        // operation.
        std::atomic<bool> done{false};
        thread->addSelectorOperation([&] {
            work();
            done = true;
        });
        ASSERT_TRUE(eventually([&] { return done.load(); }));
    }
    std::shared_ptr<SelectorKnobs> knobs = std::make_shared<SelectorKnobs>();
    std::shared_ptr<RecordingKind> kind = std::make_shared<RecordingKind>();
    std::shared_ptr<SelectorThread> thread;
};

TEST(SelectorThreadTest, RegistersAndTellsTheListenerOnItsOwnThread) {
    Thread t;
    auto [a, b] = SocketChannel::pair();
    auto attachment = std::make_shared<RecordingAttachment>();
    std::string registeringThread;
    bool markedAsSelector = false;
    // Runs on the selector thread. The plain variables it writes are read by the test only after
    // the completion count has reached 1.
    attachment->onCompleted = [&](const auto&) {
        registeringThread = common::logger::ThreadName::get();
        markedAsSelector = common::util::ThreadChecks::isSelectorThread();
    };
    t.thread->registerChannel(a, SelectionKey::OP_READ, attachment);
    ASSERT_TRUE(eventually([&] { return attachment->completions == 1; }));
    EXPECT_EQ(attachment->thread(), t.thread);
    EXPECT_EQ(registeringThread, "TEST-SEL-1");
    EXPECT_TRUE(markedAsSelector);
    // The same question asked on the test thread: the mark belongs to the selector thread, not to
    // the process.
    EXPECT_FALSE(common::util::ThreadChecks::isSelectorThread());
    EXPECT_EQ(t.thread->getName(), "TEST-SEL-1");
    EXPECT_EQ(attachment->key()->interestOps(), SelectionKey::OP_READ);
    EXPECT_EQ(t.thread->getThreadLoad(), 1);
    b->write(std::span<const uint8_t>(pattern(3, 0)));
    ASSERT_TRUE(eventually([&] { return t.kind->dispatches == 1; }));
    EXPECT_EQ(t.kind->keys.front(), attachment->key());
}

TEST(SelectorThreadTest, ChannelClosedBeforeItsRegistrationGetsNoKeyAndNoCallback) {
    Thread t;
    auto [a, b] = SocketChannel::pair();
    auto attachment = std::make_shared<RecordingAttachment>();
    // Hold the loop, queue the registration, close the channel, let go.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    t.thread->addSelectorOperation([&] {
        // The wait is bounded, so a test that fails before releasing the loop cannot hang it for
        // good.
        std::unique_lock lock(m);
        cv.wait_for(lock, 5s, [&] { return release; });
    });
    t.thread->registerChannel(a, SelectionKey::OP_READ, attachment);
    // The loop is held and cannot have made a key yet, so the load already counts a queued
    // registration. A pool choosing by load thus sees channels still on their way.
    EXPECT_EQ(t.thread->getThreadLoad(), 1);
    a->close();
    {
        std::scoped_lock lock(m);
        release = true;
    }
    cv.notify_all();
    // The refused registration has to give its count back, or the thread would look busier than it
    // is.
    ASSERT_TRUE(eventually([&] { return t.thread->getThreadLoad() == 0; }));
    // One more trip through the loop, so that a late callback would have happened before the
    // checks below.
    t.onThread([] {});
    EXPECT_EQ(attachment->completions, 0);
    EXPECT_EQ(attachment->key(), nullptr);
}

TEST(SelectorThreadTest, ListenerMayQueueAnotherRegistrationFromItsCallback) {
    Thread t;
    auto [a, b] = SocketChannel::pair();
    auto [c, d] = SocketChannel::pair();
    auto second = std::make_shared<RecordingAttachment>();
    auto first = std::make_shared<RecordingAttachment>();
    // The callback gets its own share of the channel and registers on the thread it is handed. It
    // queues while the loop is still working through registrations, so a non-recursive queue lock
    // held across the callback would deadlock here.
    first->onCompleted = [&, c = c](const std::shared_ptr<SelectorThread>& thread) {
        thread->registerChannel(c, SelectionKey::OP_READ, second);
    };
    t.thread->registerChannel(a, SelectionKey::OP_READ, first);
    ASSERT_TRUE(eventually([&] { return second->completions == 1; }));
    EXPECT_EQ(first->completions, 1);
}

TEST(SelectorThreadTest, FailingRegistrationListenerLosesItsKeyAndChannelAndTheNextOneRegisters) {
    // An I/O error and any other exception must end the same way: the channel is given up and the
    // loop carries on.
    const struct {
        const char* name;
        std::function<void()> fail;
    } cases[] = {
        {"IoError", [] { throw common::util::IOException("connect step failed"); }},
        {"OtherError", [] { throw std::runtime_error("bad setting"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Thread t;
        auto [a, b] = SocketChannel::pair();
        auto [next, nextPeer] = SocketChannel::pair();
        auto failing = std::make_shared<RecordingAttachment>();
        failing->onCompleted = [&c](const auto&) { c.fail(); };
        std::atomic<bool> openWhenTold{false};
        // Records whether the channel was still open when the attachment was told of the close;
        // the hook is expected to come first.
        failing->onClosed = [&openWhenTold, a = a] { openWhenTold = a->isOpen(); };
        auto after = std::make_shared<RecordingAttachment>();
        t.thread->registerChannel(a, SelectionKey::OP_READ, failing);
        t.thread->registerChannel(next, SelectionKey::OP_READ, after);
        // Queued behind the failing registration, so its completion shows that the loop got past
        // the failure.
        ASSERT_TRUE(eventually([&] { return after->completions == 1; }));
        EXPECT_EQ(failing->completions, 1);
        EXPECT_EQ(failing->closes, 1);
        EXPECT_TRUE(openWhenTold);
        // The key exists because it was made and handed over before the listener threw; it is
        // cancelled afterwards, not withheld.
        EXPECT_FALSE(failing->key()->isValid());
        EXPECT_FALSE(a->isOpen());
        EXPECT_TRUE(b->isOpen());
        EXPECT_EQ(t.thread->getThreadLoad(), 1); // only the second channel's key is left
        // The peer sees the end of the stream, not a silent socket.
        std::vector<uint8_t> buffer(4);
        EXPECT_TRUE(eventually([&] { return b->read(std::span<uint8_t>(buffer)) < 0; }));
        EXPECT_EQ(after->closes, 0);
        EXPECT_TRUE(next->isOpen());
    }
}

TEST(SelectorThreadTest, HungUpSocketAtInterestZeroIsNotDispatchedAgain) {
    Thread t;
    auto [a, b] = SocketChannel::pair();
    auto attachment = std::make_shared<RecordingAttachment>();
    t.thread->registerChannel(a, SelectionKey::OP_READ, attachment);
    ASSERT_TRUE(eventually([&] { return attachment->completions == 1; }));
    b->close(); // hang-up: reported even with an empty interest set unless disarmed
    ASSERT_TRUE(eventually([&] { return t.kind->dispatches == 1; }));
    // The select count tells a quiet loop from a spinning one: dispatches could stay at 1 while
    // the selector keeps returning at once.
    const int selectsBefore = t.knobs->loopSelects;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(t.kind->dispatches, 1);
    // A little slack for a select that was just beginning or a stray wakeup; a loop that spins for
    // 300 ms would go far beyond it.
    EXPECT_LE(t.knobs->loopSelects - selectsBefore, 2);
    // Armed again, it is reported again.
    t.thread->addSelectorOperation([key = attachment->key()] { key->interestOps(SelectionKey::OP_READ); });
    EXPECT_TRUE(eventually([&] { return t.kind->dispatches == 2; }));
}

TEST(SelectorThreadTest, EpollBugWorkaroundRebuildsAfterElevenQuickEmptySelects) {
    // The first open belongs to the thread's creation, so the expected value is 1 plus the
    // rebuilds. Eleven quick selects give 1 + 1 = 2. Thirteen give 4, because the count is not
    // reset by a rebuild: the 11th, 12th and 13th each cause one. In the simulated case 70 selects
    // of 1000 ms make 70000 ms, enough to pass 60001 ms once but not twice, so 2.
    const struct {
        const char* name;
        bool workaround;
        bool simulate;
        int quickSelects;
        int64_t advanceMs; // how long each of them seems to last
        int expectedOpens;
    } cases[] = {
        {"TenQuickDoNotRebuild", true, false, 10, 0, 1},
        {"EleventhRebuilds", true, false, 11, 0, 2},
        {"CounterSurvivesRebuilds", true, false, 13, 0, 4},
        {"WorkaroundOff", false, false, 20, 0, 1},
        {"SimulatedBugRebuildsAfter60001ms", true, true, 70, 1000, 2},
        {"SimulationAloneDoesNothing", false, true, 70, 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsScope settings;
        // The capitals are deliberate: the rows that expect a rebuild pass only if the setting is
        // read without regard to case.
        settings.set("zentrope.workaroundEpollBug", c.workaround ? "TRUE" : "false");
        settings.set("zentrope.simulateEpollBug", c.simulate ? "true" : "false");
        // Created after the settings are in place, so that they already hold for its first select.
        Thread t(true, true, c.quickSelects, c.advanceMs);
        // The select after the last quick one has begun: every result before it was handled.
        ASSERT_TRUE(eventually([&] { return t.knobs->loopSelects.load() > c.quickSelects; }));
        EXPECT_EQ(t.knobs->opens, c.expectedOpens);
    }
}

TEST(SelectorThreadTest, RebuildKeepsInterestAndAttachmentAndHandsOutTheNewKey) {
    SettingsScope settings;
    settings.set("zentrope.workaroundEpollBug", "true");
    Thread t(true, true); // on the real clock a busy machine makes a quick select slow
    // Selects take no time on the test clock by default, so those outside the scripted eleven
    // could count as quick too and cause extra rebuilds, while the test expects exactly one.
    t.knobs->otherSelectsTakeTheirTime = true;
    auto [a, b] = SocketChannel::pair();
    auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
    listener->configureBlocking(false);
    auto reader = std::make_shared<RecordingAttachment>();
    auto acceptor = std::make_shared<RecordingAttachment>();
    t.thread->registerChannel(a, SelectionKey::OP_READ, reader);
    t.thread->registerChannel(listener, SelectionKey::OP_ACCEPT, acceptor);
    ASSERT_TRUE(eventually([&] { return reader->completions == 1 && acceptor->completions == 1; }));
    // Kept from before the rebuild, because the attachments hold the new keys afterwards.
    const auto oldReader = reader->key();
    const auto oldAcceptor = acceptor->key();

    // Set while the loop is running, once both channels are registered, so the rebuild has keys to
    // move.
    t.knobs->quickSelects = 11;
    ASSERT_TRUE(eventually([&] { return t.knobs->opens == 2 && t.knobs->quickSelects == 0; }));
    // Awaited separately from the open: the new selector exists before the attachments have been
    // told of their new keys.
    ASSERT_TRUE(eventually([&] { return reader->rekeys == 1 && acceptor->rekeys == 1; }));
    // A reader and an acceptor go through the same checks, as the interest has to be carried over
    // per key, not set to one common value.
    for (const auto& [attachment, old, ops] : {std::tuple{reader, oldReader, SelectionKey::OP_READ},
                                               std::tuple{acceptor, oldAcceptor, SelectionKey::OP_ACCEPT}}) {
        const auto fresh = attachment->key();
        EXPECT_NE(fresh, old);
        EXPECT_FALSE(old->isValid());
        EXPECT_TRUE(fresh->isValid());
        EXPECT_EQ(fresh->interestOps(), ops);
        EXPECT_EQ(fresh->attachment(), attachment);
        EXPECT_EQ(fresh->channel(), old->channel());
    }
    // Two before and two after: no key was lost in the move, and the cancelled ones are not
    // counted.
    EXPECT_EQ(t.thread->getThreadLoad(), 2);
    // Valid keys alone do not prove that the new selector watches the socket; a byte that gets
    // dispatched does.
    b->write(std::span<const uint8_t>(pattern(1, 0)));
    ASSERT_TRUE(eventually([&] { return t.kind->dispatches == 1; }));
    EXPECT_EQ(t.kind->keys.front(), reader->key());
}

TEST(SelectorThreadTest, ServicesItsIdleManagerFromTheLoop) {
    struct Listener final : orvanta::nio::IdleStateListener {
        std::atomic<int> calls{0};
        std::string thread;
        bool idle() override {
            // The name is written on the first call only, so the test can read it after that call
            // without racing a later one.
            if (calls == 0) thread = common::logger::ThreadName::get();
            calls++; // published after the name
            return false;
        }
    };
    Thread t(true, true);
    auto listener = std::make_shared<Listener>();
    t.onThread([] {});
    // Done on the selector thread because the loop uses the same idle manager.
    t.onThread([&] { t.thread->getIdleStates().registerListener(listener); });
    EXPECT_FALSE(t.thread->getIdleStates().isReady()); // a whole pass has run: it serviced the manager
    t.knobs->clock += 1000;                            // one quiet second, one idle period
    // Moving the test clock does not end a select that is blocked in real time, so the loop has to
    // be woken to notice the new time.
    t.thread->wakeup();
    ASSERT_TRUE(eventually([&] { return listener->calls == 1; }));
    EXPECT_EQ(listener->thread, "TEST-SEL-1");
    t.knobs->clock += 1000;
    t.thread->wakeup();
    // The listener returned false the first time and is still called in the next period.
    EXPECT_TRUE(eventually([&] { return listener->calls == 2; }));
}

TEST(SelectorThreadTest, ErrorsAreLoggedAndTheLoopGoesOn) {
    LogCapture log;
    Thread t;
    std::atomic<bool> second{false};
    // Queued ahead of the harmless operation, so the second one runs only if the exception stays
    // confined to the first.
    t.thread->addSelectorOperation([] { throw std::runtime_error("operation failed"); });
    t.thread->addSelectorOperation([&] { second = true; });
    ASSERT_TRUE(eventually([&] { return second.load(); }));

    auto [a, b] = SocketChannel::pair();
    // The second failure comes from dispatching a ready key instead of a queued operation; the log
    // shows a different message for each.
    t.kind->throwOnce = true;
    t.kind->disarm = true;
    t.thread->registerChannel(a, SelectionKey::OP_READ, std::make_shared<RecordingAttachment>());
    b->write(std::span<const uint8_t>(pattern(1, 0)));
    ASSERT_TRUE(eventually([&] { return t.kind->dispatches >= 2; })); // failed once, then served again
    // Makes the loop take another operation after the failure, which shows it still works and not
    // merely that it is marked as running.
    t.onThread([] {});
    EXPECT_TRUE(t.thread->isRunning());
    const std::string text = log.text();
    EXPECT_NE(text.find("Consumed exception in pending operation"), std::string::npos);
    EXPECT_NE(text.find("Selector thread encountered an error"), std::string::npos);
}

TEST(SelectorThreadTest, TemporaryThreadEndsWhenEmptyAndShutdownThenReturnsAtOnce) {
    // Not permanent and never given a channel, so it ends by itself without being asked.
    Thread t(false);
    ASSERT_TRUE(eventually([&] { return t.thread->isFinished(); }, 5s));
    const auto start = std::chrono::steady_clock::now();
    t.thread->shutdown();
    // There is nothing left to wait for, so a shutdown that waited for an answer from the ended
    // loop would show up here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(SelectorThreadTest, ShutdownClosesEveryChannel) {
    // Declared outside the inner scope so that the sockets outlive the thread; the fixture's
    // destructor is the shutdown being tested.
    auto [a, b] = SocketChannel::pair();
    {
        Thread t;
        auto attachment = std::make_shared<RecordingAttachment>();
        t.thread->registerChannel(a, SelectionKey::OP_READ, attachment);
        ASSERT_TRUE(eventually([&] { return attachment->completions == 1; }));
    }
    EXPECT_FALSE(a->isOpen());
    EXPECT_TRUE(b->isOpen());
}

TEST(SelectorThreadTest, EveryCloseByTheSelectorTellsTheAttachmentBeforeTheChannelCloses) {
    // Three routes to a close. In each, the attachment must hear of it exactly once and while the
    // channel is still open, so that it can still use the channel in its hook.
    const struct {
        const char* name;
        bool registered; // else the registration was never taken
        std::function<void(Thread&, const SelectorThread::Registration&)> close;
    } cases[] = {
        {"CloseAllChannels", true, [](Thread& t, const auto&) { t.thread->closeAllChannels(); }},
        {"EndOfTheThread", true, [](Thread& t, const auto&) { t.thread->shutdown(); }},
        {"RegistrationNoThreadTakes", false, [](Thread&, const auto& r) { orvanta::nio::closeRegistration(r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Thread t;
        auto [a, b] = SocketChannel::pair();
        auto attachment = std::make_shared<RecordingAttachment>();
        std::atomic<bool> openWhenTold{false};
        attachment->onClosed = [&openWhenTold, a = a] { openWhenTold = a->isOpen(); };
        // Built in all rows but used by the last one only, where the registration is closed
        // without ever having been queued on a thread.
        const SelectorThread::Registration registration{a, SelectionKey::OP_READ, attachment};
        if (c.registered) {
            t.thread->registerChannel(a, SelectionKey::OP_READ, attachment);
            ASSERT_TRUE(eventually([&] { return attachment->completions == 1; }));
        }
        c.close(t, registration);
        // Read without polling: each of these calls has told the attachment and closed the channel
        // by the time it returns.
        EXPECT_EQ(attachment->closes, 1);
        EXPECT_TRUE(openWhenTold);
        EXPECT_FALSE(a->isOpen());
        EXPECT_TRUE(b->isOpen());
    }
}

TEST(SelectorThreadTest, AttachmentWithNoRoleIsToldOfItsRegistrationAndNothingElseBreaks) {
    // Only the registration hook is its own; every other hook keeps its default.
    struct Bare final : common::nio::Attachment {
        void registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>&,
                                   const std::shared_ptr<SelectionKey>& key,
                                   const std::shared_ptr<SelectorThread>&) override {
            registered = key != nullptr;
        }
        std::atomic<bool> registered{false};
    };
    SettingsScope settings;
    settings.set("zentrope.workaroundEpollBug", "true");
    Thread t(true, true);
    t.knobs->otherSelectsTakeTheirTime = true;
    auto [a, b] = SocketChannel::pair();
    auto bare = std::make_shared<Bare>();
    t.thread->registerChannel(a, SelectionKey::OP_READ, bare);
    ASSERT_TRUE(eventually([&] { return bare->registered.load(); }));
    t.knobs->quickSelects = 11; // a rebuild moves its key
    ASSERT_TRUE(eventually([&] { return t.knobs->opens == 2 && t.knobs->quickSelects == 0; }));
    t.onThread([] {});
    // The key was moved although the attachment does nothing when it is told of a new one.
    EXPECT_EQ(t.thread->getThreadLoad(), 1);
    // Takes the close route with the default hook, which must not keep the channel from being
    // closed.
    t.thread->closeAllChannels();
    EXPECT_FALSE(a->isOpen());
    EXPECT_TRUE(b->isOpen());
}

} // namespace
