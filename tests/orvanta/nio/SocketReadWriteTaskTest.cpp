/*
 * Drives a real SshEngine over connected channel pairs and loopback sockets and checks how ready
 * keys become handler events, when a key is armed again and when it is cancelled. RecordingHandler
 * turns what happens to it into a string, so a test can compare the order of events as text. A
 * typical test makes the socket readable, registers the handler and then polls with eventually,
 * because the work runs on selector and worker threads. Later tests put a SocketConnection with a
 * UnitEngine protocol in the handler's place, and the last ones cover shutdown and attachments
 * that lack the fitting role.
 */
#include "orvanta/nio/SshEngine.hpp"

#include "NioTestSupport.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/nio/ServerSocketChannel.hpp"
#include "common/nio/SocketChannel.hpp"
#include "orvanta/nio/ClientAcceptor.hpp"
#include "orvanta/nio/ClientConnector.hpp"
#include "orvanta/nio/SelectorThread.hpp"
#include "orvanta/nio/SelectorThreadPool.hpp"
#include "orvanta/nio/SshEngineContext.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace niotest;
using common::nio::SelectionKey;
using common::nio::SocketChannel;
using orvanta::nio::SshEngine;

// Executor owned by one RecordingHandler. The handler passes queue number 1 on each call, so its
// tasks share a single queue and a blocked task holds up those behind it.
class TaskQueues final : public common::ssh::ExecutorOperationSupport {
public:
    TaskQueues() : ExecutorOperationSupport("task-queues") {}
    common::ssh::Context& getContext() override { return context_; }

private:
    TestContext context_;
};

// A handler that records its events; its tasks run on a queue of their own.
class RecordingHandler final : public orvanta::nio::SocketHandler {
public:
    // initialOps is the interest set for the first registration: the tests pass 1 for read alone
    // and 5 (1 + 4) for read and write.
    explicit RecordingHandler(std::shared_ptr<SocketChannel> channel, int32_t initialOps)
        : channel_(std::move(channel)), initialOps_(initialOps) {}

    // Key and thread are stored under the mutex because engine threads write them while the test
    // thread reads them through key() and getSelectorThread().
    void registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>&,
                               const std::shared_ptr<SelectionKey>& key,
                               const std::shared_ptr<orvanta::nio::SelectorThread>& thread) override {
        std::scoped_lock lock(mutex_);
        key_ = key;
        thread_ = thread;
    }
    // A handler can outlive its key. The rebuild test notices the replacement by key() no longer
    // returning the pointer it saved, so the stored key must follow such changes.
    void setSelectionKey(const std::shared_ptr<SelectionKey>& key) override {
        std::scoped_lock lock(mutex_);
        key_ = key;
    }
    // Counts every task that takes the queued route, whether it is then held or run. A task
    // accepted by runTaskHereIfIdle does not pass through here, so a count of 0 means that no
    // worker was involved.
    void addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        tasks++;
        if (holdTasks) {
            std::scoped_lock lock(mutex_);
            held_.push_back(std::move(task));
            return;
        }
        queues_->addTask(1, std::move(task));
    }
    // False tells the caller that the task was not run, and it then arrives through addTask. With
    // runHere set, the queue decides: idle means run on the calling thread, busy means refuse.
    bool runTaskHereIfIdle(const std::shared_ptr<common::ssh::ConnectionAwareTask>& task) override {
        if (!runHere) return false;
        return queues_->runTaskHereIfIdle(1, task);
    }
    // Holds the handler's queue busy until release is set.
    void occupyQueue(std::atomic<bool>& release) {
        // Keeps a reference to the caller's flag rather than a copy, so that setting the flag in
        // the test ends the loop.
        struct Blocking final : common::ssh::ConnectionAwareTask {
            Blocking(std::shared_ptr<common::ssh::SshConnection> c, std::atomic<bool>& r)
                : ConnectionAwareTask(std::move(c)), release(r) {}
            void doTask() override {
                while (!release) std::this_thread::sleep_for(1ms);
            }
            std::atomic<bool>& release;
        };
        queues_->addTask(1, std::make_shared<Blocking>(connection_, release));
    }
    std::shared_ptr<common::ssh::SshConnection> getConnection() override { return connection_; }
    int32_t getInitialOps() override { return initialOps_; }
    std::string getName() override { return "recording-handler"; }
    std::shared_ptr<orvanta::nio::SelectorThread> getSelectorThread() override {
        std::scoped_lock lock(mutex_);
        return thread_;
    }
    // The read event: notes the thread, records R, then fails, or drains the socket and answers
    // with finishOnRead. True tells the engine that the handler is done and its key can go.
    bool processReadEvent() override {
        {
            // The lock needs its own block: record() below takes the same mutex, which is not
            // recursive, so still holding it there would deadlock.
            std::scoped_lock lock(mutex_);
            readThread_ = common::logger::ThreadName::get();
        }
        // Recorded before the throw, so a failing event still shows up as R.
        record('R');
        if (throwOnRead) throw std::runtime_error("read event failed");
        std::vector<uint8_t> sink(4096);
        // Drains the socket until a read gives nothing or reports the end. Bytes left behind would
        // keep it readable, and the armed key would bring further R events that the exact string
        // comparisons don't expect.
        while (channel_->read(std::span(sink)) > 0) {}
        return finishOnRead;
    }
    // Writes nothing, so the socket stays writable and an armed write interest fires again at
    // once. The test with pending output relies on this.
    bool processWriteEvent() override {
        record('W');
        return false;
    }
    void setThread(const std::shared_ptr<orvanta::nio::SelectorThread>& thread) override {
        std::scoped_lock lock(mutex_);
        thread_ = thread;
    }
    bool wantsRead() override { return wantRead.load(); }
    // Being asked here marks the end of a task in the record. "WR|" is therefore two events in one
    // task, while "W|R|" would be two tasks.
    bool wantsWrite() override {
        record('|'); // the task has ended and the key is being armed again
        return wantWrite.load();
    }

    std::string events() {
        std::scoped_lock lock(mutex_);
        return events_;
    }
    std::shared_ptr<SelectionKey> key() {
        std::scoped_lock lock(mutex_);
        return key_;
    }
    std::string readThread() {
        std::scoped_lock lock(mutex_);
        return readThread_;
    }
    // Hands the held tasks over so that they run after the lock is released. Running one ends in
    // record() or key changes, which take the same mutex.
    std::vector<std::shared_ptr<common::ssh::ConnectionAwareTask>> takeHeld() {
        std::scoped_lock lock(mutex_);
        return std::move(held_);
    }

    // Switches that steer the handler. They are atomic because the test thread flips some of them
    // while engine threads are reading them.
    std::atomic<bool> wantWrite{false};
    std::atomic<bool> wantRead{true};
    std::atomic<bool> holdTasks{false};
    std::atomic<bool> throwOnRead{false};
    std::atomic<bool> finishOnRead{false};
    std::atomic<bool> runHere{false};
    std::atomic<int> tasks{0};

private:
    // Must be called without mutex_ held, since it locks it itself.
    void record(char c) {
        std::scoped_lock lock(mutex_);
        events_ += c;
    }
    std::shared_ptr<SocketChannel> channel_;
    const int32_t initialOps_;
    std::shared_ptr<TaskQueues> queues_ = std::make_shared<TaskQueues>();
    std::shared_ptr<TestConnection> connection_ = std::make_shared<TestConnection>();
    std::mutex mutex_;
    // One character for each step: R for a read event, W for a write event, and a bar when the key
    // is about to be armed again.
    std::string events_;
    std::string readThread_;
    std::shared_ptr<SelectionKey> key_;
    std::shared_ptr<orvanta::nio::SelectorThread> thread_;
    std::vector<std::shared_ptr<common::ssh::ConnectionAwareTask>> held_;
};

// Ties an engine's life to a scope. A failed ASSERT returns from the test early, and the
// destructor still shuts the engine down.
struct Engine {
    explicit Engine(SshEngine::Settings settings = {}) {
        engine = SshEngine::create();
        EXPECT_TRUE(engine->startup(settings));
    }
    ~Engine() { engine->shutdownNow(false, 0); }
    std::shared_ptr<SshEngine> engine;
};

// Two connected channels: tests register local with the engine and use peer as the far end.
struct Pair {
    Pair() { std::tie(local, peer) = SocketChannel::pair(); }
    std::shared_ptr<SocketChannel> local, peer;
};

// Both kinds of readiness are reported by one select and must be served by one task, the write
// first. Two tasks would give "W|R" and the opposite order "RW|".
TEST(SocketReadWriteTaskTest, WriteRunsBeforeReadInOneTask) {
    Engine e;
    Pair p;
    p.peer->write(std::span<const uint8_t>(pattern(5, 0))); // readable and writable at the first select
    auto handler = std::make_shared<RecordingHandler>(p.local, 5);
    e.engine->registerHandler(handler, p.local);
    ASSERT_TRUE(eventually([&] { return handler->events().size() >= 3; }));
    EXPECT_EQ(handler->events().substr(0, 3), "WR|");
}

// Covers both answers of runTaskHereIfIdle. The name of the thread that ran the read event tells
// which route was taken.
TEST(SocketReadWriteTaskTest, HandlerThatTakesItsEventsRunsThemOnTheSelectorWhileItsQueueIsIdle) {
    {
        SCOPED_TRACE("idle queue: the selector thread runs the event and serves the socket on");
        Engine e;
        Pair p;
        auto handler = std::make_shared<RecordingHandler>(p.local, 1);
        handler->runHere = true;
        p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
        e.engine->registerHandler(handler, p.local);
        ASSERT_TRUE(eventually([&] { return handler->events() == "R|"; }));
        EXPECT_EQ(handler->readThread(), "SSHD-TRANSFER-1");
        EXPECT_EQ(handler->tasks, 0); // nothing went to a worker
        EXPECT_EQ(handler->key()->interestOps(), SelectionKey::OP_READ);
        // A second write shows that the key was armed again after the event ran on the selector
        // thread, so that route keeps serving the socket.
        p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
        EXPECT_TRUE(eventually([&] { return handler->events() == "R|R|"; }));
    }
    {
        SCOPED_TRACE("busy queue: the event waits its turn on a worker, after what was queued");
        Engine e;
        Pair p;
        auto handler = std::make_shared<RecordingHandler>(p.local, 1);
        handler->runHere = true;
        std::atomic<bool> release{false};
        // The queue has to be busy before registration. The peer's bytes are already waiting, so
        // the first select could otherwise find it idle and run the event on the selector thread.
        handler->occupyQueue(release);
        p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
        e.engine->registerHandler(handler, p.local);
        ASSERT_TRUE(eventually([&] { return handler->tasks == 1; }));
        // Gives a wrongly started event time to show itself. Without the pause, the empty record
        // could merely mean that nothing had had time to run.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(handler->events(), "");
        release = true;
        ASSERT_TRUE(eventually([&] { return handler->events() == "R|"; }));
        EXPECT_NE(handler->readThread(), "SSHD-TRANSFER-1");
    }
}

// After a task the interest set is built afresh from wantsRead and wantsWrite. The initial set
// here is read alone, so any write interest comes from the handler's answer.
TEST(SocketReadWriteTaskTest, KeyIsArmedAgainWithReadAndWithWriteWhenOutputIsPending) {
    {
        SCOPED_TRACE("no output pending: read only, and nothing more comes");
        Engine e;
        Pair p;
        p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
        auto handler = std::make_shared<RecordingHandler>(p.local, 1);
        e.engine->registerHandler(handler, p.local);
        ASSERT_TRUE(eventually([&] { return handler->events() == "R|"; }));
        // Polled, because the bar is recorded while the key is being armed: "R|" can be visible a
        // moment before the new interest set is.
        ASSERT_TRUE(eventually([&] { return handler->key()->interestOps() == SelectionKey::OP_READ; }));
        // An idle socket is writable all the time, so a write interest left on by mistake would
        // add W events during this pause.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(handler->events(), "R|");
        EXPECT_EQ(handler->key()->interestOps(), SelectionKey::OP_READ);
    }
    {
        SCOPED_TRACE("output pending: read and write, so write events keep coming");
        Engine e;
        Pair p;
        auto handler = std::make_shared<RecordingHandler>(p.local, 1);
        handler->wantWrite = true;
        p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
        e.engine->registerHandler(handler, p.local);
        // The fourth task can only be queued after the third has ended and armed the key. By then
        // three tasks are on record, one read and two writes, so the six characters compared below
        // are there.
        ASSERT_TRUE(eventually([&] { return handler->tasks >= 4; }));
        // Ends the stream of write events, which would otherwise go on until the engine is shut
        // down.
        handler->wantWrite = false;
        EXPECT_EQ(handler->events().substr(0, 6), "R|W|W|");
    }
}

// A handler may refuse input while its socket has some. Its key must then carry no read interest,
// which leaves 0 with no output pending and OP_WRITE otherwise.
TEST(SocketReadWriteTaskTest, HandlerThatWantsNoInputIsNotArmedForRead) {
    const struct {
        const char* name;
        bool write;
        int32_t ops;
    } CASES[] = {{"nothing pending", false, 0}, {"output pending", true, SelectionKey::OP_WRITE}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        Engine e;
        Pair p;
        auto handler = std::make_shared<RecordingHandler>(p.local, 1);
        handler->wantRead = false;
        handler->wantWrite = c.write;
        p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
        e.engine->registerHandler(handler, p.local);
        ASSERT_TRUE(eventually([&] { return handler->events().size() >= 2; }));
        // Only the case without output settles on a fixed interest set. With output pending, the
        // key is disarmed and armed again for each write task, so a single look could find 0.
        if (!c.write) {
            ASSERT_TRUE(eventually([&] { return handler->key()->interestOps() == c.ops; }));
        }
        p.peer->write(std::span<const uint8_t>(pattern(5, 0))); // readable again, and nobody asks
        std::this_thread::sleep_for(100ms);
        handler->wantWrite = false;
        const auto events = handler->events();
        EXPECT_EQ(events.substr(0, 2), "R|");
        // The search starts at index 1 to skip the R of the first event. Any other R would mean
        // that the second batch of bytes was read although the handler wanted none.
        EXPECT_EQ(events.find('R', 1), std::string::npos) << events;
        if (!c.write) {
            EXPECT_EQ(handler->tasks, 1);
        }
    }
}

// Holds the task back, cancels its key, then runs the task by hand. Such a late task must neither
// raise an event nor touch the key's interest set.
TEST(SocketReadWriteTaskTest, KeyCancelledWhileItsTaskWaitedIsLeftAlone) {
    Engine e;
    Pair p;
    auto handler = std::make_shared<RecordingHandler>(p.local, 1);
    handler->holdTasks = true;
    p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
    e.engine->registerHandler(handler, p.local);
    ASSERT_TRUE(eventually([&] { return handler->tasks == 1; }));
    auto key = handler->key();
    // The interest set is cleared while a task is outstanding, so that the same readiness isn't
    // dispatched again before the task has served it.
    ASSERT_TRUE(eventually([&] { return key->interestOps() == 0; }));
    key->cancel();
    // run() is called on the test thread, so the task has finished when the loop ends. The cast
    // relies on the engine queueing only SocketReadWriteTask objects for this handler.
    for (auto& task : handler->takeHeld()) std::static_pointer_cast<SshEngine::SocketReadWriteTask>(task)->run();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(handler->events(), ""); // no event, no re-arming
    EXPECT_EQ(key->interestOps(), 0);
    EXPECT_FALSE(key->isValid());
}

// A rebuild replaces the key while a task made for the old one still waits. When it runs, the task
// has to serve the socket and arm the handler's present key, or the connection would go silent.
TEST(SocketReadWriteTaskTest, TaskInFlightAcrossASelectorRebuildRunsAndArmsTheNewKey) {
    SettingsScope settings;
    // Set before the engine is created, so that its selector threads run with the workaround from
    // the start.
    settings.set("zentrope.workaroundEpollBug", "true");
    Engine e;
    Pair p;
    auto handler = std::make_shared<RecordingHandler>(p.local, 1);
    handler->holdTasks = true;
    p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
    e.engine->registerHandler(handler, p.local);
    ASSERT_TRUE(eventually([&] { return handler->tasks == 1; }));
    const auto oldKey = handler->key();
    ASSERT_TRUE(eventually([&] { return oldKey->interestOps() == 0; }));

    // Quick empty selects in a row make the thread rebuild its selector while the task waits.
    auto thread = handler->getSelectorThread();
    // Each poll wakes the thread 15 times, 5 ms apart, which gives a run of about 75 ms of selects
    // that find nothing ready. The run is repeated until the handler reports a different key.
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < 15; ++i) {
            thread->wakeup();
            std::this_thread::sleep_for(5ms);
        }
        return handler->key() != oldKey;
    }));
    EXPECT_FALSE(oldKey->isValid());

    // Cleared before the held task runs. That task arms the new key, and the next event would
    // otherwise be held as well and never reach the record.
    handler->holdTasks = false;
    for (auto& task : handler->takeHeld()) std::static_pointer_cast<SshEngine::SocketReadWriteTask>(task)->run();
    ASSERT_TRUE(eventually([&] { return handler->events() == "R|"; }));
    ASSERT_TRUE(eventually([&] { return handler->key()->interestOps() == SelectionKey::OP_READ; }));
    p.peer->write(std::span<const uint8_t>(pattern(5, 0))); // the socket is still served
    EXPECT_TRUE(eventually([&] { return handler->events() == "R|R|"; }));
}

// True from a read event ends the handler's service. The record stays at "R" with no bar, since a
// key that is given up is not armed again.
TEST(SocketReadWriteTaskTest, FinishedHandlerLosesItsKey) {
    Engine e;
    Pair p;
    auto handler = std::make_shared<RecordingHandler>(p.local, 1);
    handler->finishOnRead = true;
    p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
    e.engine->registerHandler(handler, p.local);
    ASSERT_TRUE(eventually([&] { return handler->events() == "R"; }));
    EXPECT_TRUE(eventually([&] { return !handler->key()->isValid(); }));
}

// An exception from an event must not leave a dead socket registered. It costs the handler its key
// and its channel, and for a SocketConnection the protocol hears of the close too.
TEST(SocketReadWriteTaskTest, FailingEventCancelsTheKeyAndClosesTheSocket) {
    // Declared before the engine, so the capture is still in place when the engine's destructor
    // runs.
    LogCapture log;
    Engine e;
    {
        SCOPED_TRACE("any handler: its channel is closed");
        Pair p;
        auto handler = std::make_shared<RecordingHandler>(p.local, 1);
        handler->throwOnRead = true;
        p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
        e.engine->registerHandler(handler, p.local);
        ASSERT_TRUE(eventually([&] { return !p.local->isOpen(); }));
        // Checked without polling: once the channel is seen closed, the key must already be
        // invalid.
        EXPECT_FALSE(handler->key()->isValid());
        EXPECT_EQ(handler->events(), "R");
    }
    {
        SCOPED_TRACE("a socket connection: closed with its protocol told");
        // Only the read event is replaced. Registration, closing and the notice to the protocol
        // are those of the real SocketConnection.
        struct Failing final : orvanta::nio::SocketConnection {
            bool processReadEvent() override { throw std::runtime_error("read event failed"); }
        };
        Pair p;
        auto protocol = std::make_shared<UnitEngine>();
        auto connection = std::make_shared<Failing>();
        connection->initialize(protocol, e.engine, p.local);
        p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
        e.engine->registerHandler(connection, p.local);
        ASSERT_TRUE(eventually([&] { return protocol->closes() == 1; }));
        EXPECT_FALSE(p.local->isOpen());
        // Polled, since the protocol may hear of the close before the key is cancelled.
        EXPECT_TRUE(eventually([&] { return !connection->getSelectionKey()->isValid(); }));
    }
    EXPECT_NE(log.text().find("Socket event failed on"), std::string::npos);
}

// A connect key has done its work after one event. It is cancelled for false as well as for true,
// while the socket itself stays open.
TEST(SocketReadWriteTaskTest, ConnectorKeyIsCancelledWhateverItAnswers) {
    struct Connector final : orvanta::nio::ClientConnector {
        explicit Connector(bool answer) : answer(answer) {}
        bool finishConnect(const std::shared_ptr<SelectionKey>& key) override {
            // Set before the count that the test waits on.
            connected = std::static_pointer_cast<SocketChannel>(key->channel())->finishConnect();
            calls++;
            return answer;
        }
        bool answer;
        std::atomic<int> calls{0};
        std::atomic<bool> connected{false};
    };
    Engine e;
    auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        auto socket = SocketChannel::open();
        socket->configureBlocking(false);
        // The kernel completes a loopback connect against the listener's queue, so the socket
        // becomes connectable before anyone calls accept.
        socket->beginConnect(listener->getLocalAddress());
        auto connector = std::make_shared<Connector>(answer);
        e.engine->registerConnector(connector, socket);
        ASSERT_TRUE(eventually([&] { return connector->calls == 1; }));
        EXPECT_TRUE(connector->connected);
        std::this_thread::sleep_for(100ms); // still connectable: a live key would be selected again
        EXPECT_EQ(connector->calls, 1);
        EXPECT_TRUE(socket->isOpen());
        // Takes the finished connection off the listener's queue, so the second round starts with
        // an empty one.
        listener->accept();
    }
}

// Both accept threads watch one listener, so a single client can wake both. The one that comes
// second finds nothing to accept, and that must not be logged as an error.
TEST(SocketReadWriteTaskTest, ListenerOnSeveralAcceptThreadsAcceptsEveryClientWithoutErrors) {
    struct Acceptor final : orvanta::nio::ClientAcceptor {
        bool finishAccept(const std::shared_ptr<SelectionKey>& key,
                          const std::shared_ptr<orvanta::nio::ListeningInterface>& li) override {
            EXPECT_EQ(li, nullptr);
            auto listener = std::static_pointer_cast<common::nio::ServerSocketChannel>(key->channel());
            if (auto socket = listener->accept()) {
                std::scoped_lock lock(mutex);
                accepted.push_back(socket);
            } else {
                empty++; // another accept thread took it: no error
            }
            // False keeps the key registered. Three clients are served by two threads, so at least
            // one key has to survive its first accept.
            return false;
        }
        std::size_t count() {
            std::scoped_lock lock(mutex);
            return accepted.size();
        }
        std::mutex mutex;
        std::vector<std::shared_ptr<SocketChannel>> accepted;
        std::atomic<int> empty{0};
    };
    LogCapture log;
    Engine e(SshEngine::Settings{{"zentrope.config.accept.threads", "2"}});
    auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
    // Needed for the race: with a blocking listener, the thread that lost the client would hang in
    // accept instead of getting null.
    listener->configureBlocking(false);
    auto acceptor = std::make_shared<Acceptor>();
    e.engine->registerAcceptor(acceptor, listener);
    auto threads = e.engine->getAcceptPool()->getThreads();
    ASSERT_EQ(threads.size(), 2u);
    // Waits until the listener counts on both threads. Clients connecting sooner might all be
    // served by one thread, and the race would not be exercised.
    ASSERT_TRUE(eventually([&] { return threads[0]->getThreadLoad() == 1 && threads[1]->getThreadLoad() == 1; }));
    std::vector<std::shared_ptr<SocketChannel>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(SocketChannel::open());
        clients.back()->connect(listener->getLocalAddress(), 2000);
    }
    EXPECT_TRUE(eventually([&] { return acceptor->count() == 3; }));
    // Shut down before the log is read, so that errors raised on the way down are searched too.
    // The destructor of e then calls shutdownNow a second time.
    e.engine->shutdownNow(false, 0);
    EXPECT_EQ(log.text().find("encountered an error"), std::string::npos);
}

// The protocol's setting alone decides where a SocketConnection handles its input: on the selector
// thread when allowed, otherwise on another thread. The peer must see the same answer either way.
TEST(SocketReadWriteTaskTest, SocketConnectionReadsOnTheSelectorOnlyWhenItsProtocolAllowsIt) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        Engine e;
        Pair p;
        auto protocol = std::make_shared<UnitEngine>();
        protocol->setEventsOnSelector(allowed);
        protocol->setAnswerDirectly(true);
        auto connection = std::make_shared<orvanta::nio::SocketConnection>();
        connection->initialize(protocol, e.engine, p.local);
        e.engine->registerHandler(connection, p.local);
        ASSERT_TRUE(eventually([&] { return protocol->connects() == 1; }));
        p.peer->write(std::span<const uint8_t>(pattern(10, 3)));
        ASSERT_TRUE(eventually([&] { return protocol->units().size() == 1; }));
        EXPECT_EQ(protocol->readThread() == "SSHD-TRANSFER-1", allowed) << protocol->readThread();
        // The answer posted inside the event goes out when the read ends, on either thread.
        auto answer = pattern(10, 3);
        // UnitEngine answers a unit with its bytes reversed, so the expected answer is the sent
        // pattern back to front.
        std::reverse(answer.begin(), answer.end());
        EXPECT_EQ(readAvailable(*p.peer, 10), answer);
    }
}

// Follows one TCP connection through its life: output queued early, input cut into units, output
// flagged later, and the peer's close.
TEST(SocketReadWriteTaskTest, SocketConnectionCarriesBytesBothWaysThroughTheEngine) {
    Engine e;
    auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
    auto peer = SocketChannel::open();
    peer->connect(listener->getLocalAddress(), 2000);
    auto local = listener->accept();
    local->configureBlocking(false);
    peer->configureBlocking(false);
    auto protocol = std::make_shared<UnitEngine>();
    protocol->queueOutput(pattern(10, 100)); // queued before registration: the first write event takes it
    auto connection = std::make_shared<orvanta::nio::SocketConnection>();
    connection->initialize(protocol, e.engine, local);
    e.engine->registerHandler(connection, local);

    ASSERT_TRUE(eventually([&] { return protocol->connects() == 1; }));
    EXPECT_EQ(protocol->connectThread(), "SSHD-TRANSFER-1");
    EXPECT_EQ(connection->getSelectorThread()->getName(), "SSHD-TRANSFER-1");
    // Asked from the test thread, which is not the connection's selector thread.
    EXPECT_FALSE(connection->isSelectorThread());
    // The addresses are compared, not the contents: the connection must share the idle states of
    // its selector thread rather than keep its own.
    EXPECT_EQ(&connection->getIdleStates(), &connection->getSelectorThread()->getIdleStates());
    EXPECT_EQ(readAvailable(*peer, 10), pattern(10, 100));

    // Blocking while the peer writes its 25 bytes in full, and non-blocking again before the next
    // readAvailable.
    peer->configureBlocking(true);
    peer->writeFully(pattern(25, 1));
    // The 25 bytes hold two whole units of 10. The remaining 5 are no unit yet, so the count stops
    // at 2.
    ASSERT_TRUE(eventually([&] { return protocol->units().size() == 2; }));

    protocol->queueOutput(pattern(30, 50));
    // By now the key may be armed for read alone, and queueing output in the protocol doesn't
    // change that. flagWrite asks for the write event that sends it.
    connection->flagWrite();
    peer->configureBlocking(false);
    EXPECT_EQ(readAvailable(*peer, 30), pattern(30, 50));

    // The close reaches the connection as the end of its stream. The protocol must be told exactly
    // once.
    peer->close();
    ASSERT_TRUE(eventually([&] { return protocol->closes() == 1; }));
    EXPECT_FALSE(local->isOpen());
    EXPECT_TRUE(eventually([&] { return !connection->getSelectionKey()->isValid(); }));
}

// The engine is held by a unique_ptr so that it can be shut down in mid-test, with the protocol
// and the socket still there to be examined.
TEST(SocketReadWriteTaskTest, EngineShutdownClosesTransferSocketsAndTellsTheirProtocols) {
    auto e = std::make_unique<Engine>();
    Pair p;
    auto protocol = std::make_shared<UnitEngine>();
    auto connection = std::make_shared<orvanta::nio::SocketConnection>();
    connection->initialize(protocol, e->engine, p.local);
    e->engine->registerHandler(connection, p.local);
    ASSERT_TRUE(eventually([&] { return protocol->connects() == 1; }));
    e.reset();
    // No polling here: the protocol must have been told by the time shutdownNow returns.
    EXPECT_EQ(protocol->closes(), 1);
    EXPECT_FALSE(p.local->isOpen());
}

// Each pool expects its attachments to play a certain role. A ready key whose attachment can't is
// cancelled, since it would otherwise be selected again and again with nobody to serve it.
TEST(SocketReadWriteTaskTest, ReadyKeyWhoseAttachmentLacksTheKindsRoleIsCancelled) {
    // No role at all: it only hears of its registration.
    struct Roleless final : common::nio::Attachment {
        void registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>&,
                                   const std::shared_ptr<SelectionKey>& k,
                                   const std::shared_ptr<orvanta::nio::SelectorThread>&) override {
            std::scoped_lock lock(mutex);
            key = k;
        }
        bool cancelled() {
            std::scoped_lock lock(mutex);
            // The key is null until registration has completed, which counts as not cancelled.
            return key && !key->isValid();
        }
        std::mutex mutex;
        std::shared_ptr<SelectionKey> key;
    };
    Engine e;
    auto target = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
    // Without these references the far ends would be released when makeReady returns, and the
    // readiness under test would be mixed with a hang-up.
    std::vector<std::shared_ptr<common::nio::SelectableChannel>> kept; // the far ends
    // One row for each kind of selector thread: its pool, the interest set, and a function that
    // returns a channel already ready for it.
    const struct {
        const char* name;
        std::shared_ptr<orvanta::nio::SelectorThreadPool> pool;
        int32_t ops;
        std::function<std::shared_ptr<common::nio::SelectableChannel>()> makeReady;
    } cases[] = {
        {"Accept", e.engine->getAcceptPool(), SelectionKey::OP_ACCEPT,
         [&] {
             auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
             listener->configureBlocking(false);
             auto client = SocketChannel::open();
             client->connect(listener->getLocalAddress(), 2000); // pending: ready for accept
             kept.push_back(client);
             return listener;
         }},
        {"Connect", e.engine->getConnectPool(), SelectionKey::OP_CONNECT,
         [&] {
             auto socket = SocketChannel::open();
             socket->configureBlocking(false);
             socket->beginConnect(target->getLocalAddress());
             return socket;
         }},
        {"Transfer", e.engine->getTransferPool(), SelectionKey::OP_READ,
         [&] {
             Pair p;
             p.peer->write(std::span<const uint8_t>(pattern(5, 0)));
             kept.push_back(p.peer);
             return p.local;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = c.makeReady();
        auto attachment = std::make_shared<Roleless>();
        // Registers on the thread itself, because registerAcceptor, registerConnector and
        // registerHandler are the routes for attachments that do have the role.
        c.pool->selectNextThread()->registerChannel(channel, c.ops, attachment);
        EXPECT_TRUE(eventually([&] { return attachment->cancelled(); }));
        EXPECT_TRUE(channel->isOpen()); // the kinds only let go of the key
    }
}

} // namespace
