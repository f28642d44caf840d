// The bounds that stop reading, driven in memory: what the outgoing queues
// hold is counted, reading stops above the upper count and resumes below the
// lower one, and every message still goes out in order; the same for what
// waits for the active service.
#include "orvanta/ssh/TransportProtocol.hpp"

#include "TransportProtocolSupport.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/Service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>

namespace orvanta::ssh {
namespace {

using common::logger::LogLevel;
using transport_test::Bytes;
using transport_test::MemoryPipe;
using transport_test::TestTransportProtocol;
using transport_test::operator+;

constexpr std::size_t DATA = 16384;
constexpr std::size_t UNIT = orvanta::ssh::OutgoingQueue::MESSAGE_COST + 5 + DATA; // id, length, data

// An IGNORE whose data carries its number, so order and content can be checked.
Bytes numberedIgnore(uint32_t n) {
    Bytes payload(5 + DATA, static_cast<uint8_t>(n));
    payload[0] = TransportProtocol::SSH_MSG_IGNORE;
    payload[1] = static_cast<uint8_t>(DATA >> 24);
    payload[2] = static_cast<uint8_t>(DATA >> 16);
    payload[3] = static_cast<uint8_t>(DATA >> 8);
    payload[4] = static_cast<uint8_t>(DATA);
    payload[5] = static_cast<uint8_t>(n >> 8);
    payload[6] = static_cast<uint8_t>(n);
    return payload;
}

class TransportQueueBoundTest : public testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> managers{0};
        log_ = std::make_shared<log_test::RecordingContext>(LogLevel::INFO);
        manager_ = std::make_unique<ConnectionManager>("transport-bound-" + std::to_string(managers++), log_);
        context_ = std::make_shared<transport_test::TestSshContext>();
        future_ = std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1");
        transport_ = std::make_shared<TestTransportProtocol>(context_, future_, *manager_);
        pipe_ = std::make_unique<MemoryPipe>(transport_);
        pipe_->connect();
        pipe_->feed("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
        ASSERT_TRUE(transport_->isRemoteVersionAccepted());
    }
    void TearDown() override {
        transport_->kill();
        // The clean-up reaches the manager from the events queue.
        EXPECT_TRUE(testsupport::eventually([&] { return transport_->onDisconnectedCalls.load() == 1; }));
    }

    void post(uint32_t n) { transport_->postMessage(std::make_shared<ByteArrayMessage>(numberedIgnore(n))); }

    std::shared_ptr<log_test::RecordingContext> log_;
    std::unique_ptr<ConnectionManager> manager_;
    std::shared_ptr<transport_test::TestSshContext> context_;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future_;
    std::shared_ptr<TestTransportProtocol> transport_;
    std::unique_ptr<MemoryPipe> pipe_;
};

TEST_F(TransportQueueBoundTest, ReadingStopsAboveTheUpperCountResumesBelowTheLowerAndNothingIsLost) {
    const std::size_t pauseAt = orvanta::ssh::OutgoingQueue::PAUSE_BYTES / UNIT + 1; // the first post above
    const std::size_t resumeAt = (orvanta::ssh::OutgoingQueue::RESUME_BYTES - 1) / UNIT; // messages left then
    uint32_t posted = 0;
    while (posted < pauseAt) {
        ASSERT_FALSE(transport_->isReadPaused()) << "after " << posted;
        ASSERT_TRUE(transport_->wantsToRead());
        post(posted++);
        ASSERT_EQ(transport_->getQueuedBytes(), posted * UNIT);
    }
    EXPECT_TRUE(transport_->isReadPaused());
    EXPECT_FALSE(transport_->wantsToRead());
    EXPECT_EQ(transport_->getReadPauses(), 1u);
    post(posted++); // further posts are queued all the same
    EXPECT_EQ(transport_->queuedMessages(), posted);

    std::size_t queued = posted;
    while (queued > resumeAt + 1) {
        pipe_->writeOne();
        --queued;
        ASSERT_EQ(transport_->getQueuedBytes(), queued * UNIT);
        ASSERT_TRUE(transport_->isReadPaused()) << queued << " left";
    }
    pipe_->writeOne(); // the count drops below the lower one
    EXPECT_FALSE(transport_->isReadPaused());
    EXPECT_TRUE(transport_->wantsToRead());
    EXPECT_EQ(transport_->getQueuedBytes(), resumeAt * UNIT);

    // Between the two counts a rising queue does not stop reading yet.
    while (transport_->getQueuedBytes() + UNIT <= orvanta::ssh::OutgoingQueue::PAUSE_BYTES) post(posted++);
    EXPECT_FALSE(transport_->isReadPaused());
    post(posted++);
    EXPECT_TRUE(transport_->isReadPaused());
    EXPECT_EQ(transport_->getReadPauses(), 2u);

    pipe_->flush();
    EXPECT_EQ(transport_->getQueuedBytes(), 0u);
    EXPECT_FALSE(transport_->isReadPaused());
    EXPECT_EQ(transport_->getQueuedBytesHighWater(), (pauseAt + 1) * UNIT);
    const auto packets = pipe_->peer().packets;
    ASSERT_EQ(packets.size(), posted);
    for (uint32_t n = 0; n < posted; ++n) ASSERT_EQ(packets[n], numberedIgnore(n)) << "message " << n;
}

TEST_F(TransportQueueBoundTest, HeldBytesCountOnTopOfEachMessage) {
    // A reply that carries the peer's long request name costs that name.
    const Bytes small{TransportProtocol::SSH_MSG_IGNORE, 0, 0, 0, 0};
    transport_->postMessage(std::make_shared<ByteArrayMessage>(small));
    transport_->postMessage(std::make_shared<TransportProtocol::DisconnectMessage>(transport_, 11, "Good bye"));
    EXPECT_EQ(transport_->getQueuedBytes(), 2 * orvanta::ssh::OutgoingQueue::MESSAGE_COST + small.size() + 8);
    pipe_->writeOne();
    EXPECT_EQ(transport_->getQueuedBytes(), orvanta::ssh::OutgoingQueue::MESSAGE_COST + 8);
}

// A service that holds every message until the test lets them go.
class HeldService final : public Service {
public:
    std::string getIdleLog() override { return "held"; }
    int32_t getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    bool processMessage(const Bytes&) override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return open_; });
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
    std::atomic<int> processed{0};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

TEST_F(TransportQueueBoundTest, ReadingStopsWhileTheActiveServiceLagsFarBehind) {
    const auto service = std::make_shared<HeldService>();
    transport_->setActiveService(service);
    const Bytes request = Bytes{80} + Bytes(30000, 'r'); // a GLOBAL_REQUEST for the service's queue
    const std::size_t each = orvanta::ssh::OutgoingQueue::MESSAGE_COST + request.size();
    const int pauseAt = static_cast<int>(TransportProtocol::READ_PAUSE_BACKLOG_BYTES / each + 1);
    for (int n = 1; n <= pauseAt; ++n) {
        ASSERT_FALSE(transport_->isReadPaused()) << "after " << n - 1;
        pipe_->feed(transport_test::frame(request));
    }
    EXPECT_TRUE(transport_->isReadPaused());
    EXPECT_FALSE(transport_->wantsToRead());
    EXPECT_EQ(transport_->getQueuedBytes(), 0u) << "the outgoing queues are not what stopped it";
    service->release();
    ASSERT_TRUE(testsupport::eventually([&] { return service->processed.load() == pauseAt; }));
    EXPECT_TRUE(testsupport::eventually([&] { return transport_->wantsToRead(); }));
    EXPECT_FALSE(transport_->isReadPaused());
    EXPECT_EQ(transport_->getReadPauses(), 1u);
    EXPECT_EQ(transport_->getBacklogBytes(), 0u) << "every message left exactly what it added";
}

TEST_F(TransportQueueBoundTest, AFloodOfAnswersLeavesEveryCountAtZeroOnceWritten) {
    // Requests no service handles: each is answered with UNIMPLEMENTED, an answer to the peer.
    const Bytes request = Bytes{80} + Bytes(200, 'q');
    const int requests = 3000;
    for (int n = 0; n < requests; ++n) pipe_->feed(transport_test::frame(request), false);
    ASSERT_TRUE(testsupport::eventually([&] { return transport_->getBacklogBytes() == 0; }));
    ASSERT_TRUE(testsupport::eventually([&] { return transport_->queuedMessages() == std::size_t(requests); }));
    const std::size_t answer = orvanta::ssh::OutgoingQueue::MESSAGE_COST; // UNIMPLEMENTED holds nothing
    EXPECT_EQ(transport_->getQueuedBytes(), requests * answer);
    EXPECT_EQ(transport_->getQueuedAnswerBytes(), requests * answer);
    transport_->postMessage(std::make_shared<ByteArrayMessage>(numberedIgnore(1))); // ours, no answer
    EXPECT_EQ(transport_->getQueuedAnswerBytes(), requests * answer);
    pipe_->flush();
    EXPECT_EQ(transport_->getQueuedBytes(), 0u);
    EXPECT_EQ(transport_->getQueuedAnswerBytes(), 0u);
    EXPECT_EQ(pipe_->peer().packets.size(), std::size_t(requests) + 1);
}

} // namespace
} // namespace orvanta::ssh
