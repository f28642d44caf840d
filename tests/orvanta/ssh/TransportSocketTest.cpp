// The transport over loopback sockets on the landed engine: the test is the
// server, with its own framing. The threaded cases run under ThreadSanitizer
// in make test-tsan.
#include "orvanta/ssh/TransportProtocol.hpp"

#include "TransportProtocolSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/events/EventCodes.hpp"
#include "common/util/Errors.hpp"
#include "common/util/UniqueFd.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"
#include "orvanta/ssh/PacketCodec.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

namespace orvanta::ssh {
namespace {

using common::events::EventCodes;
using common::logger::LogLevel;
using common::util::UniqueFd;
using transport_test::Bytes;
using transport_test::bytesOf;
using transport_test::frame;
using transport_test::TestTransportProtocol;
using transport_test::operator+;
using namespace std::chrono_literals;

// These are 25 bytes with CR and LF. connect() waits for and compares that many, and the drain
// test starts its byte count at 25, so a change to the line has to reach both.
constexpr const char* OWN_LINE = "SSH-2.0-ZentropeOrvanta\r\n";

// A context whose engines are test transports of one manager.
class SocketContext final : public transport_test::TestSshContext {
public:
    explicit SocketContext(ConnectionManager& manager) : manager_(manager) {}

    // The manager reference and the locked self go into each transport. If self were unset, lock()
    // would hand over a null context, so makeContext() sets it before any connect.
    std::shared_ptr<orvanta::nio::ProtocolEngine> createEngine(
        std::shared_ptr<orvanta::nio::ConnectRequestFuture> future) override {
        auto transport = std::make_shared<TestTransportProtocol>(self.lock(), std::move(future), manager_);
        std::scoped_lock lock(mutex_);
        made_ = transport;
        return transport;
    }
    // Gives null before the first engine is made, and again once the transport's owners have let
    // it go, so callers outside connect() check the result.
    std::shared_ptr<TestTransportProtocol> last() {
        std::scoped_lock lock(mutex_);
        return made_.lock();
    }
    // Weak, because a context holding a shared pointer to itself would never be destroyed.
    std::weak_ptr<SshContext> self;

private:
    ConnectionManager& manager_;
    std::mutex mutex_;
    std::weak_ptr<TestTransportProtocol> made_; // the transport's owners are the socket and its tasks
};

// One accepted loopback connection on the server side.
class Server {
public:
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname() reads
    // it back. Listening starts here, which lets a connect complete in the backlog before accept()
    // is called.
    Server() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen failed");
        port_ = ntohs(a.sin_port);
    }
    int32_t port() const { return port_; }
    // Waits at most 10 s, so a connect that never arrives fails the test instead of hanging it.
    // Meant for one call per Server: read_ and closed_ are not reset for a second peer.
    bool accept() {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        peer_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return peer_.get() >= 0;
    }
    // write() may take only part of the buffer, so the loop goes on from the offset reached.
    void send(const Bytes& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(peer_.get(), bytes.data() + at, bytes.size() - at);
            if (n <= 0) throw std::runtime_error("write failed");
            at += static_cast<std::size_t>(n);
        }
    }
    void send(std::string_view text) { send(bytesOf(text)); }
    // Reads until the condition on all bytes read holds, the peer closes or 10 s pass.
    bool readUntil(const std::function<bool(const Bytes&)>& done) {
        // One deadline covers the whole wait. Each poll gets only the time left, so a peer that
        // trickles bytes cannot extend it.
        const auto end = std::chrono::steady_clock::now() + 10s;
        // The condition sees everything since the accept, not just the latest chunk. If earlier
        // reads already satisfy it, the socket is not touched.
        while (!done(read_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) return done(read_);
            pollfd p{peer_.get(), POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the check of the time left
            // ends the loop.
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            uint8_t chunk[16384];
            const ssize_t n = ::read(peer_.get(), chunk, sizeof chunk);
            // End of stream and a read error both count as closed. The bytes read before stay in
            // read_.
            if (n <= 0) closed_ = true;
            else read_.insert(read_.end(), chunk, chunk + n);
        }
        return true;
    }
    // Reads on the way to the end, so a later view() holds all that arrived before the close.
    // Tests that claim "exactly one packet" call this first to make the count final.
    bool readsEnd() {
        readUntil([&](const Bytes&) { return closed_; });
        return closed_;
    }
    const Bytes& received() const { return read_; }
    // Parses from the first byte on each call, our identification line included, so it depends on
    // read_ never being trimmed.
    transport_test::PeerView view() const { return transport_test::readOutput(read_); }

private:
    UniqueFd listener_;
    UniqueFd peer_;
    int32_t port_ = 0;
    Bytes read_;
    bool closed_ = false;
};

// Each test gets its own manager, context, engine and listening server. connect() brings a
// transport past the exchange of identification lines, where most tests begin.
class TransportSocketTest : public testing::Test {
protected:
    void SetUp() override {
        // Static, so the manager names differ between tests in one process: transport-socket-0,
        // then transport-socket-1.
        static std::atomic<int> managers{0};
        log_ = std::make_shared<log_test::RecordingContext>(LogLevel::DEBUG);
        manager_ = std::make_unique<ConnectionManager>("transport-socket-" + std::to_string(managers++), log_);
        makeContext(*manager_);
        engine_ = orvanta::nio::SshEngine::create();
        ASSERT_TRUE(engine_->startup({{"zentrope.config.transfer.threads", "2"}}));
    }
    void TearDown() override {
        // The transport is killed while the engine still runs. A test may have killed it already,
        // which is harmless since a repeated kill changes nothing, or freed it, in which case
        // last() is null.
        if (auto transport = context_->last()) transport->kill();
        engine_->shutdownNow(false, 0);
    }
    // Replaces the context and its event recorder together. A test that needs another manager
    // calls it again before connecting, and events_ and last() then refer to the new context.
    void makeContext(ConnectionManager& manager) {
        context_ = std::make_shared<SocketContext>(manager);
        context_->self = context_;
        events_ = std::make_shared<transport_test::EventRecorder>();
        context_->setConnectionEventListener(events_);
    }
    // Connects, accepts and reads our line; then the peer's line goes out.
    std::shared_ptr<TestTransportProtocol> connect(const std::string& peerLine = "SSH-2.0-OpenSSH_test\r\n") {
        // The future is kept but not awaited: it is still pending after the lines have crossed, as
        // the peer disconnect test relies on.
        future_ = engine_->connect("127.0.0.1", server_.port(), context_, 5000);
        EXPECT_TRUE(server_.accept());
        // Our line can arrive in pieces, so all 25 bytes are awaited. Their arrival also means the
        // engine has made its transport, so last() below finds it.
        EXPECT_TRUE(server_.readUntil([](const Bytes& b) { return b.size() >= 25; }));
        EXPECT_EQ(std::string(server_.received().begin(), server_.received().begin() + 25), OWN_LINE);
        server_.send(peerLine);
        auto transport = context_->last();
        // Sending the line does not mean it has been processed. Without this wait a test could act
        // on a transport that is still identifying.
        EXPECT_TRUE(testsupport::eventually([&] { return transport->isRemoteVersionAccepted(); }));
        return transport;
    }
    // Waits for at least one call, not exactly one, so that a second clean-up is left for the
    // exact counts in the tests to catch.
    bool cleanedUp(const std::shared_ptr<TestTransportProtocol>& transport) {
        return testsupport::eventually([&] { return transport->onDisconnectedCalls.load() >= 1; });
    }

    std::shared_ptr<log_test::RecordingContext> log_;
    // context_ keeps a plain reference to this manager, so it is declared first and destroyed
    // after that pointer.
    std::unique_ptr<ConnectionManager> manager_;
    std::shared_ptr<SocketContext> context_;
    std::shared_ptr<transport_test::EventRecorder> events_;
    std::shared_ptr<orvanta::nio::SshEngine> engine_;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future_;
    Server server_;
};

TEST_F(TransportSocketTest, LinesAndPacketsCrossTheSocketAndKillFreesBothEnds) {
    auto transport = connect();
    // Message 2 is an IGNORE with an empty string, four zero length bytes. Nothing handles message
    // 30, so it has to be answered with UNIMPLEMENTED.
    server_.send(frame(Bytes{2, 0, 0, 0, 0}) + frame(Bytes{30, 1, 2}));
    ASSERT_TRUE(server_.readUntil([](const Bytes& b) { return transport_test::readOutput(b).packets.size() == 1; }));
    // The last four bytes name the rejected packet's sequence number. The IGNORE was packet 0 and
    // message 30 packet 1, hence 1.
    EXPECT_EQ(server_.view().packets[0], (Bytes{3, 0, 0, 0, 1}));
    EXPECT_EQ(transport->getRemoteIdentification(), "SSH-2.0-OpenSSH_test");
    EXPECT_EQ(transport->keyExchangeInits.load(), 1);
    EXPECT_TRUE(testsupport::eventually([&] { return transport_test::hasMessage(*log_, "Received SSH_MSG_IGNORE"); }));
    EXPECT_EQ(transport->getRemoteAddress().getPort(), server_.port());

    transport->kill();
    // The second kill must have no effect: the counts below stay at one.
    transport->kill();
    EXPECT_TRUE(server_.readsEnd());
    ASSERT_TRUE(cleanedUp(transport));
    EXPECT_EQ(transport->disconnectedCalls.load(), 1);
    EXPECT_EQ(events_->count(EventCodes::EVENT_DISCONNECTED), 1);
    EXPECT_EQ(server_.view().packets.size(), 1u); // no DISCONNECT
    // The socket connection and the transport let go of each other.
    std::weak_ptr<TestTransportProtocol> watch = transport;
    // The test's own reference has to go first, or watch could never expire.
    transport.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return watch.expired(); }));
}

TEST_F(TransportSocketTest, DisconnectIsWrittenThenTheSocketCloses) {
    auto transport = connect();
    transport->disconnect(11, "By Application");
    // Only the first call may reach the wire. The packet checked below carries its text and not
    // "twice".
    transport->disconnect(11, "twice");
    EXPECT_TRUE(server_.readsEnd());
    const auto packets = server_.view().packets;
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], transport_test::disconnectPayload(11, "By Application"));
    // The future completes as well as the socket closing, so a caller can wait for the end without
    // watching the connection.
    EXPECT_TRUE(transport->getDisconnectFuture()->waitFor(10000ms).isDone());
    EXPECT_TRUE(cleanedUp(transport));
}

TEST_F(TransportSocketTest, EventsQueuedBehindOurDisconnectRunWhileTheCloseWaitsForThePeer) {
    auto transport = connect();
    transport->disconnect(11, "By Application");
    ASSERT_TRUE(server_.readUntil([](const Bytes& b) { return transport_test::readOutput(b).packets.size() == 1; }));
    // The peer having the packet does not prove that our side has finished the send. The log entry
    // does, so the task below is queued behind the DISCONNECT.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return transport_test::hasMessage(*log_, "Sent SSH_MSG_DISCONNECT reason=11 By Application"); }));
    // The peer has read it and stays: our socket waits for its close, and no event waits with it.
    std::atomic<int> openWhenRun{-1};
    transport->addTask(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_EVENTS,
                       std::make_shared<ConnectionTaskWrapper>(transport->getConnectionInstance(),
                                                               [&] { openWhenRun.store(transport->isConnected()); }));
    ASSERT_TRUE(testsupport::eventually([&] { return openWhenRun.load() != -1; }));
    EXPECT_EQ(openWhenRun.load(), 1) << "the event waited for the close";
    // A peer that never closes is closed on after OWN_DISCONNECT_WAIT, and has heard why.
    EXPECT_TRUE(server_.readsEnd());
    ASSERT_TRUE(cleanedUp(transport));
    const auto packets = server_.view().packets;
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], transport_test::disconnectPayload(11, "By Application"));
}

TEST_F(TransportSocketTest, PeerDisconnectEndsTheConnectionWithoutReply) {
    auto transport = connect();
    server_.send(frame(transport_test::disconnectPayload(2, "Too many authentication failures")));
    EXPECT_TRUE(server_.readsEnd());
    // Checked after the end of the stream, so no late reply can be missed.
    EXPECT_TRUE(server_.view().packets.empty());
    ASSERT_TRUE(cleanedUp(transport));
    const auto events = events_->events();
    const bool remote = std::any_of(events.begin(), events.end(), [](const auto& e) {
        return e.code == EventCodes::EVENT_RECEIVED_DISCONNECT && e.reason == "Too many authentication failures";
    });
    EXPECT_TRUE(remote);
    // The connect was still waiting: it fails naming the end, in the peer's words.
    ASSERT_TRUE(future_->waitFor(10000ms).isDone());
    EXPECT_FALSE(future_->isSuccess());
    try {
        std::rethrow_exception(future_->getLastError());
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(e.getReason(), common::ssh::SshException::CONNECTION_CLOSED);
        EXPECT_EQ(std::string(e.what()), "The connection was closed: Too many authentication failures");
    } catch (...) {
        ADD_FAILURE() << "another error";
    }
}

TEST_F(TransportSocketTest, FailingConnectFailsTheFutureAndLeavesNoSocketOpen) {
    testsupport::SettingsScope settings;
    // Not a number, so setting up the logged connection is expected to throw
    // IllegalArgumentException.
    settings.set("zentrope.log.connection.maxFiles", "ten");
    ConnectionManager logged("transport-socket-logged", LogLevel::DEBUG);
    makeContext(logged);
    future_ = engine_->connect("127.0.0.1", server_.port(), context_, 5000);
    // The TCP connect itself succeeds. The failure comes afterwards, with a socket already open
    // that has to be closed again.
    ASSERT_TRUE(server_.accept());
    ASSERT_TRUE(future_->waitFor(10000ms).isDone());
    EXPECT_FALSE(future_->isSuccess());
    try {
        // The empty handler is the passing case; any other type lands in the one below.
        std::rethrow_exception(future_->getLastError());
    } catch (const common::util::IllegalArgumentException&) {
    } catch (...) {
        ADD_FAILURE() << "another error";
    }
    EXPECT_TRUE(server_.readsEnd());
    EXPECT_TRUE(server_.received().empty()); // not even our line
    auto transport = context_->last();
    // The failed transport may already have been freed. If something still holds it, it must be
    // closed.
    if (transport) {
        EXPECT_EQ(transport->getTransportState(), TransportState::STATE_CLOSED);
    }
    EXPECT_EQ(logged.getConnectionCount(), 0U); // the failed registration is undone
}

TEST_F(TransportSocketTest, MessagesPostedFromSeveralThreadsArriveWholeAndInOrder) {
    auto transport = connect();
    constexpr int THREADS = 4;
    // The index travels in one byte, so this must not exceed 256.
    constexpr int EACH = 150;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i)
                transport->postMessage(std::make_shared<ByteArrayMessage>(
                    Bytes{2, 0, 0, 0, 2, static_cast<uint8_t>(t), static_cast<uint8_t>(i)}));
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(server_.readUntil(
        [](const Bytes& b) { return transport_test::readOutput(b).packets.size() == THREADS * EACH; }));
    // Starts at 0 for each poster. Posters may interleave freely; only the order within one thread
    // is checked. Two packets mixed together would fail the size or the index check.
    std::map<int, int> next;
    for (const auto& packet : server_.view().packets) {
        ASSERT_EQ(packet.size(), 7u);
        EXPECT_EQ(packet[6], next[packet[5]]++) << "thread " << int(packet[5]);
    }
    // One number per packet: 4 times 150 gives 600. The identification line is not a packet and
    // does not count.
    EXPECT_EQ(transport->getCodec().getOutgoingSequence(), static_cast<uint64_t>(THREADS * EACH));
}

TEST_F(TransportSocketTest, ClosesFromSeveralThreadsRunOneCleanUp) {
    auto transport = connect();
    std::atomic<bool> go{false};
    std::vector<std::thread> closers;
    for (int t = 0; t < 6; ++t)
        closers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Two threads each for kill, disconnect and post, held at the flag so that they start
            // nearly together.
            if (t % 3 == 0) transport->kill();
            else if (t % 3 == 1) transport->disconnect(11, "closing");
            else transport->postMessage(std::make_shared<ByteArrayMessage>(Bytes{2, 0, 0, 0, 0}));
        });
    go.store(true);
    for (auto& c : closers) c.join();
    // By now some close has been requested, but perhaps only a graceful one that waits for the
    // peer. The kill ends it at once.
    transport->kill();
    EXPECT_TRUE(server_.readsEnd());
    ASSERT_TRUE(cleanedUp(transport));
    // A second clean-up would have been queued on the same queue, behind the first.
    EXPECT_TRUE(testsupport::eventually([&] {
        // Waiting for the queue to go idle gives a second clean-up time to be counted before the
        // exact checks.
        return !transport->isQueueRunning(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_EVENTS);
    }));
    EXPECT_EQ(transport->onDisconnectedCalls.load(), 1);
    EXPECT_EQ(transport->disconnectedCalls.load(), 1);
    // Messages that lost the race against the close must not stay queued.
    EXPECT_EQ(transport->queuedMessages(), 0u);
}

TEST_F(TransportSocketTest, APeerThatDoesNotReadIsNotReadUntilOurQueueHasDrained) {
    auto transport = connect();
    // 32768 is 0x8000, so the length field reads 0, 0, 0x80, 0, and only payload[3] is not zero.
    constexpr std::size_t DATA = 32768;
    const auto ignore = [](uint32_t n) {
        // The fill is the low byte of n, which lets the comparison below notice a lost or swapped
        // neighbour. Messages 256 apart look the same.
        Bytes payload(5 + DATA, static_cast<uint8_t>(n));
        payload[0] = 2;
        payload[1] = 0;
        payload[2] = 0;
        payload[3] = DATA >> 8;
        payload[4] = 0;
        return payload;
    };
    // The peer reads nothing: past the bound our reading stops.
    uint32_t posted = 0;
    // The cap of 4096 messages, 128 MiB of data, ends the loop if reading never pauses. Afterwards
    // posted is both the count and one more than the last n.
    while (!transport->isReadPaused() && posted < 4096)
        transport->postMessage(std::make_shared<ByteArrayMessage>(ignore(posted++)));
    ASSERT_TRUE(transport->isReadPaused());
    server_.send(frame(Bytes{30, 7}));
    // That nothing is read cannot be waited for, so the test allows 300 ms for a wrong read to
    // show.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(transport->hookIds().empty()) << "read while the queues were full";

    // Once the peer reads everything, reading resumes and the packet is answered after it.
    std::size_t expected = 25 + frame(Bytes{3, 0, 0, 0, 0}).size();
    for (uint32_t n = 0; n < posted; ++n) expected += frame(ignore(n)).size();
    ASSERT_TRUE(server_.readUntil([&](const Bytes& b) { return b.size() >= expected; }));
    const auto packets = server_.view().packets;
    ASSERT_EQ(packets.size(), posted + 1u);
    for (uint32_t n = 0; n < posted; ++n) ASSERT_EQ(packets[n], ignore(n)) << "message " << n;
    // Sequence number 0, since message 30 was the peer's first packet. It comes last because it
    // was read only after the queue had drained.
    EXPECT_EQ(packets.back(), (Bytes{3, 0, 0, 0, 0}));
    EXPECT_EQ(transport->hookIds(), std::vector<int32_t>{30});
    EXPECT_FALSE(transport->isReadPaused());
    // One pause in all: reading must not flicker on and off while the queue empties.
    EXPECT_EQ(transport->getReadPauses(), 1u);
    EXPECT_GT(transport->getQueuedBytesHighWater(), orvanta::ssh::OutgoingQueue::PAUSE_BYTES);
    EXPECT_EQ(transport->getQueuedBytes(), 0u);
}

} // namespace
} // namespace orvanta::ssh
