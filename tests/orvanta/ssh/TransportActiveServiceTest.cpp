// The active service's queue, driven in memory: its backlog count leaves
// exactly what joined whatever the task meets, read interest follows the
// count or the connection ends, and a wait on the server from the queue's
// thread is refused loudly in debug builds.
#include "orvanta/ssh/TransportProtocol.hpp"

#include "TransportProtocolSupport.hpp"
#include "common/ssh/AbstractRequestFuture.hpp"
#include "common/ssh/ExecutorService.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"
#include "orvanta/ssh/Service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace orvanta::ssh {
namespace {

using common::logger::LogLevel;
using transport_test::Bytes;
using transport_test::MemoryPipe;
using transport_test::operator+;
using namespace std::chrono_literals;

constexpr uint8_t GLOBAL_REQUEST = 80; // not among the ids handled on the reading thread

// The test transport's hooks, with a read-interest re-arm that fails on demand.
class RearmProbe final : public TransportProtocol {
public:
    RearmProbe(std::shared_ptr<SshContext> context, std::shared_ptr<orvanta::nio::ConnectRequestFuture> future,
               ConnectionManager& manager)
        : TransportProtocol(context, std::move(future)), context_(std::move(context)), manager_(manager) {}

    void onConnected() override { setConnection(manager_.registerTransport(shared_from_this(), context_)); }
    bool processTransportMessage(int32_t, const Bytes&) override { return false; }
    void disconnected() override {}
    void onDisconnected() override {
        manager_.unregisterTransport(*this);
        onDisconnectedCalls++;
    }
    std::string getName() override { return "rearm-probe"; }
    void sendKeyExchangeInit() override {}
    void performKeyExchange(const Bytes&) override {}

    std::atomic<bool> failRearm{false};
    std::atomic<int> rearms{0};
    std::atomic<int> onDisconnectedCalls{0};

private:
    // In memory there is no socket to re-arm: only the failure is played.
    void readInterestChanged() override {
        rearms++;
        if (failRearm.load()) throw std::bad_alloc();
    }

    const std::shared_ptr<SshContext> context_;
    ConnectionManager& manager_;
};

// Holds every message until released; then, when given one, waits on a future.
class GateService final : public Service {
public:
    std::string getIdleLog() override { return "gate"; }
    int32_t getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    bool processMessage(const Bytes&) override {
        {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return open_; });
        }
        if (waitOn) waitOn->waitFor(10s);
        ++processed;
        return true;
    }
    void stop() override { release(); }
    void release() {
        {
            std::scoped_lock lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }

    std::shared_ptr<common::ssh::AbstractRequestFuture> waitOn; // set before use
    std::atomic<int> processed{0};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

class TransportActiveServiceTest : public testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // A connected transport in memory, its service holding every message.
    void start() {
        static std::atomic<int> managers{0};
        log_ = std::make_shared<log_test::RecordingContext>(LogLevel::INFO);
        manager_ = std::make_unique<ConnectionManager>("transport-service-" + std::to_string(managers++), log_);
        context_ = std::make_shared<transport_test::TestSshContext>();
        transport_ = std::make_shared<RearmProbe>(
            context_, std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1"), *manager_);
        service_ = std::make_shared<GateService>();
        transport_->setActiveService(service_);
        pipe_ = std::make_unique<MemoryPipe>(transport_);
        pipe_->connect();
        pipe_->feed("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
        ASSERT_TRUE(transport_->isRemoteVersionAccepted());
    }
    void stop() {
        service_->release();
        transport_->kill();
        // The clean-up reaches the manager from the events queue.
        EXPECT_TRUE(testsupport::eventually([&] { return transport_->onDisconnectedCalls.load() == 1; }));
    }

    void request() { pipe_->feed(transport_test::frame(Bytes{GLOBAL_REQUEST} + Bytes(30000, 'r'))); }

    std::shared_ptr<log_test::RecordingContext> log_;
    std::unique_ptr<ConnectionManager> manager_;
    std::shared_ptr<transport_test::TestSshContext> context_;
    std::shared_ptr<GateService> service_;
    std::shared_ptr<RearmProbe> transport_;
    std::unique_ptr<MemoryPipe> pipe_;
};

TEST_F(TransportActiveServiceTest, TheBacklogDrainsToZeroAndReadingResumesOrTheConnectionEnds) {
    struct Row {
        const char* name;
        bool rearmFails;
    };
    for (const Row row : {Row{"the re-arm succeeds", false}, Row{"the re-arm throws", true}}) {
        SCOPED_TRACE(row.name);
        if (row.rearmFails) {
            stop();
            start();
        }
        int fed = 0;
        while (!transport_->isReadPaused() && fed < 100) {
            request();
            ++fed;
        }
        ASSERT_TRUE(transport_->isReadPaused());
        EXPECT_GT(transport_->getBacklogBytes(), TransportProtocol::READ_PAUSE_BACKLOG_BYTES);
        const int pausing = transport_->rearms.load();
        transport_->failRearm.store(row.rearmFails);
        service_->release();

        ASSERT_TRUE(testsupport::eventually([&] { return service_->processed.load() == fed; }));
        // Every task left exactly what it added, the one whose re-arm failed too.
        EXPECT_TRUE(testsupport::eventually([&] { return transport_->getBacklogBytes() == 0; }));
        EXPECT_EQ(transport_->rearms.load(), pausing + 1);
        if (row.rearmFails) {
            // Never read again, the connection would hang: it ends, once and cleanly.
            EXPECT_TRUE(testsupport::eventually([&] { return transport_->onDisconnectedCalls.load() == 1; }));
            EXPECT_FALSE(transport_->isConnected());
            EXPECT_EQ(transport_->getTransportState(), TransportState::STATE_CLOSED);
        } else {
            EXPECT_TRUE(transport_->wantsToRead());
            EXPECT_TRUE(transport_->isConnected());
        }
    }
}

TEST_F(TransportActiveServiceTest, AServiceMayAskAFutureThatIsAlreadyDone) {
    service_->waitOn = std::make_shared<common::ssh::AbstractRequestFuture>();
    service_->waitOn->done(true);
    service_->release();
    request();
    EXPECT_TRUE(testsupport::eventually([&] { return service_->processed.load() == 1; }));
    EXPECT_TRUE(transport_->isConnected());
}

// The pool refuses the run of a queued message: the bytes the message added
// to the backlog leave at once, so the count does not stay raised; once a pool
// takes work again the message still runs, and leaves nothing a second time.
TEST_F(TransportActiveServiceTest, AMessageWhoseRunIsRefusedLeavesTheBacklog) {
    service_->release();
    context_->getExecutorService()->shutdownNow(); // kept as the pool: every submit is refused
    try {
        request();
    } catch (const common::util::IllegalStateException&) {
        // the refusal reaches the reader, which ends the connection
    }
    EXPECT_EQ(transport_->getBacklogBytes(), 0u);
    EXPECT_FALSE(transport_->isReadPaused());
    SshContext::useExecutorService(std::make_shared<common::ssh::ExecutorService>());
    // The refused runs wait in their queues (the reader ended the connection,
    // whose clean-up was refused too): the next task of each queue runs them.
    const auto noop = [&] { return std::make_shared<ConnectionTaskWrapper>(transport_->getConnectionInstance(), [] {}); };
    // The message's task runs (its message dropped, the connection having
    // ended) and leaves nothing twice: a debug build would end the process.
    auto after = noop();
    transport_->addTask(TransportProtocol::testActiveServiceQueue(), after);
    EXPECT_TRUE(after->waitFor(10000).isDone());
    EXPECT_EQ(transport_->getBacklogBytes(), 0u);
    transport_->addTask(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_EVENTS, noop());
}

using TransportActiveServiceDeathTest = TransportActiveServiceTest;

#if ZENTROPE_THREAD_CHECKS

TEST_F(TransportActiveServiceDeathTest, AServiceThatWaitsOnAFutureEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            service_->waitOn = std::make_shared<common::ssh::AbstractRequestFuture>(); // never done
            service_->release();
            request();
            // The task, not this thread, is what must die.
            std::this_thread::sleep_for(10s);
        },
        "Blocking wait \\(a request future\\) on a thread that must not block: the active-service queue");
}
#endif

// The count's balance is checked in debug builds only.
#ifndef NDEBUG
TEST_F(TransportActiveServiceDeathTest, MoreLeavingTheBacklogThanJoinedItEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    service_->release();
    request();
    ASSERT_TRUE(testsupport::eventually([&] { return transport_->getBacklogBytes() == 0; }));
    EXPECT_DEATH(transport_->testLeaveBacklog(1),
                 "Unbalanced active-service backlog count: 1 bytes leave, 0 counted");
}
#endif

} // namespace
} // namespace orvanta::ssh
