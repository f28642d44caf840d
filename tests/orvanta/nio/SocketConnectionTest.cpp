/*
 * Checks how a socket connection moves bytes between a socket and its engine, with the test thread
 * calling the read and write events that a worker would. Input is sent through the peer, and the
 * recording engine cuts it into units of ten bytes and keeps a log of its calls. The event methods
 * return false while the connection stays open and true once it is closed. Closing can come from
 * the peer, from a failing engine or from the caller, and the engine is told at most once.
 */
#include "orvanta/nio/SocketConnection.hpp"

#include "NioTestSupport.hpp"
#include "common/nio/ServerSocketChannel.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/util/ByteBufferPool.hpp"
#include "orvanta/nio/SshEngineContext.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace {

using namespace niotest;
using common::nio::SocketChannel;
using orvanta::nio::SocketConnection;
using orvanta::nio::SshEngineContext;

// One socket connection over a socket pair (or loopback TCP), driven by the
// test thread as the worker.
struct Fixture {
    // TCP is for the test that needs small socket buffers; the others use a socket pair, which is
    // connected from the start.
    explicit Fixture(bool tcp = false) {
        if (tcp) {
            auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
            peer = SocketChannel::open();
            // Connecting before accepting works on one thread because the system completes the
            // connection in the listener's backlog.
            peer->connect(listener->getLocalAddress(), 2000);
            local = listener->accept();
            local->configureBlocking(false);
            peer->configureBlocking(false);
        } else {
            std::tie(local, peer) = SocketChannel::pair();
        }
        connection = std::make_shared<SocketConnection>();
        connection->initialize(engine, context, local);
    }
    std::shared_ptr<SshEngineContext> context = std::make_shared<SshEngineContext>(nullptr);
    std::shared_ptr<UnitEngine> engine = std::make_shared<UnitEngine>();
    std::shared_ptr<SocketChannel> local, peer;
    std::shared_ptr<SocketConnection> connection;
};

// Blocking while it writes, so all the bytes are in the socket when this returns and the next read
// event can find them.
void send(SocketChannel& peer, const std::vector<uint8_t>& bytes) {
    peer.configureBlocking(true);
    peer.writeFully(bytes);
    peer.configureBlocking(false);
}

TEST(SocketConnectionTest, TakesInputInWholeUnitsWhateverTheChunking) {
    // Units are ten bytes long, so 35 bytes make three units and leave five waiting.
    const auto input = pattern(35, 1);
    const struct {
        const char* name;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {"ByteByByte", std::vector<std::size_t>(35, 1)},
        {"OneBurst", {35}},
        {"UnevenBursts", {7, 13, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::size_t at = 0;
        for (std::size_t n : c.chunks) {
            send(*f.peer, std::vector<uint8_t>(input.begin() + at, input.begin() + at + n));
            at += n;
            // One read event per chunk keeps the chunk boundaries visible to the engine; sending
            // all of them first would merge them into one read.
            EXPECT_FALSE(f.connection->processReadEvent());
        }
        const auto units = f.engine->units();
        ASSERT_EQ(units.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(units[i], std::vector<uint8_t>(input.begin() + i * 10, input.begin() + i * 10 + 10));
        // Each offer holds the kept prefix followed by the new bytes.
        std::size_t kept = 0;
        const auto offered = f.engine->offered();
        for (std::size_t i = 0; i < offered.size(); ++i) {
            EXPECT_EQ(offered[i], kept + c.chunks[i]);
            // With bursts of 7, 13 and 15: 7 are offered and kept, then 7 + 13 = 20 are offered
            // and used up, then 15 are offered and 5 stay.
            kept = (kept + c.chunks[i]) % 10;
        }
        // One buffer serves all the reads, however finely the input is cut.
        EXPECT_EQ(f.context->getBufferPool()->getCreatedBuffers(), 1);
    }
}

TEST(SocketConnectionTest, EmptyReadWithNothingKeptDoesNotCallTheEngine) {
    Fixture f;
    // Nothing to read is not the end of the stream, so the connection stays open.
    EXPECT_FALSE(f.connection->processReadEvent());
    EXPECT_EQ(f.engine->readCalls(), 0);
    // The buffer went back to the pool: an idle connection holds none.
    EXPECT_EQ(f.context->getBufferPool()->getFreeBuffers(), 1u);
}

TEST(SocketConnectionTest, EndOfStreamClosesTheSocketBeforeOneCloseCallback) {
    Fixture f;
    f.peer->close();
    EXPECT_TRUE(f.connection->processReadEvent());
    EXPECT_EQ(f.engine->closes(), 1);
    EXPECT_FALSE(f.local->isOpen());
    EXPECT_TRUE(f.connection->processReadEvent()); // nothing more once closed
    EXPECT_TRUE(f.connection->processWriteEvent());
    EXPECT_EQ(f.engine->closes(), 1);
}

TEST(SocketConnectionTest, EndOfStreamClosesBeforeTheProtocolIsTold) {
    Fixture f;
    // Gives the engine the connection, so that it can look at the socket from inside its close
    // callback.
    f.engine->onSocketConnect(f.connection);
    f.peer->close();
    EXPECT_TRUE(f.connection->processReadEvent());
    EXPECT_FALSE(f.engine->socketOpenAtClose());
}

TEST(SocketConnectionTest, EngineFailureOnReadClosesAndTellsTheProtocol) {
    Fixture f;
    f.engine->setThrowOnRead(true);
    send(*f.peer, pattern(10, 3));
    EXPECT_TRUE(f.connection->processReadEvent());
    EXPECT_EQ(f.engine->closes(), 1);
    EXPECT_FALSE(f.local->isOpen());
    // The read buffer must go back on the failure path too, or each failed connection would cost
    // the pool one.
    EXPECT_EQ(f.context->getBufferPool()->getFreeBuffers(), 1u);
}

TEST(SocketConnectionTest, ConcurrentClosesCloseOnceAndTellOnce) {
    // Repeated because one round may happen to run the closes one after another; more rounds give
    // them more chances to overlap.
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        constexpr int THREADS = 8;
        // Releases the threads together, so that they reach the close at nearly the same time.
        std::barrier start(THREADS);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                f.connection->closeConnection(true);
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(f.engine->closes(), 1);
        EXPECT_FALSE(f.local->isOpen());
        // The number is free again: a new socket that takes it survives later closes.
        auto [a, b] = SocketChannel::pair();
        f.connection->closeConnection(true);
        EXPECT_TRUE(a->isOpen());
        // Asks the system itself: F_GETFD fails with -1 on a closed descriptor. A stray second
        // close by number would leave the channel object believing it is open.
        EXPECT_NE(fcntl(a->number(), F_GETFD), -1);
        EXPECT_NE(fcntl(b->number(), F_GETFD), -1);
    }
}

TEST(SocketConnectionTest, QuietCloseThenLoudCloseTellsNobody) {
    Fixture f;
    // The quiet close uses up the only close there is, so the later one finds nothing to do and
    // nobody to tell.
    f.connection->closeConnection(false);
    EXPECT_FALSE(f.local->isOpen());
    f.connection->closeConnection(true);
    EXPECT_EQ(f.engine->closes(), 0);
}

TEST(SocketConnectionTest, PartialWritesKeepTheRestAndCallBackAfterTheLastByte) {
    Fixture f(true);
    f.local->setSendBufferSize(4096);
    f.peer->setReceiveBufferSize(4096);
    constexpr std::size_t UNIT_SIZE = 60000;
    std::vector<std::vector<uint8_t>> units;
    for (uint8_t i = 0; i < 3; ++i) {
        // A different start value for each unit (0, 31, 62), so units that were swapped or mixed
        // would not compare equal.
        units.push_back(pattern(UNIT_SIZE, static_cast<uint8_t>(i * 31)));
        f.engine->queueOutput(units.back());
    }
    EXPECT_TRUE(f.connection->wantsWrite());

    // The first event cannot write a whole unit into the small socket buffers.
    EXPECT_FALSE(f.connection->processWriteEvent());
    EXPECT_EQ(f.engine->completed(), 0);
    EXPECT_TRUE(f.connection->wantsWrite());

    std::vector<uint8_t> received;
    std::vector<uint8_t> chunk(8000);
    bool checkedFirst = false;
    ASSERT_TRUE(eventually([&] {
        // Write events alternate with small reads, so the socket keeps filling up and units are
        // cut at many different places.
        EXPECT_FALSE(f.connection->processWriteEvent());
        // Caught in the first round that sees the callback. Bytes of the next unit may leave only
        // after it, so no more than 60000 have been received before and the subtraction below
        // cannot wrap.
        if (!checkedFirst && f.engine->completed() == 1) {
            // Told: every byte of unit 0 is on its way without another write event.
            auto rest = readAvailable(*f.peer, UNIT_SIZE - received.size());
            received.insert(received.end(), rest.begin(), rest.end());
            EXPECT_GE(received.size(), UNIT_SIZE);
            checkedFirst = true;
        }
        // Takes at most 8000 bytes a round, so a unit needs several rounds to get through.
        const int64_t n = f.peer->read(std::span(chunk)); // a slow reader
        if (n > 0) received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        return received.size() == 3 * UNIT_SIZE && f.engine->completed() == 3;
    }, 20s));
    std::vector<uint8_t> expected;
    for (const auto& u : units) expected.insert(expected.end(), u.begin(), u.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(f.engine->callbackOrder(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(f.engine->nonEmptyBuffers(), 0);       // asked only with an empty buffer
    EXPECT_EQ(f.engine->writesBeforeCallback(), 0);  // and only after the last unit's callback
    EXPECT_FALSE(f.connection->wantsWrite());
}

TEST(SocketConnectionTest, KeptInputIsOfferedAgainAfterAWrite) {
    Fixture f;
    send(*f.peer, pattern(14, 9));
    EXPECT_FALSE(f.connection->processReadEvent());
    ASSERT_EQ(f.engine->units().size(), 1u);
    EXPECT_FALSE(f.connection->processWriteEvent());
    // Of 14 bytes ten form a unit and four are kept. The write event brings no new input, yet
    // offers those four again, since an engine may be able to go on after its output has left.
    EXPECT_EQ(f.engine->offered(), (std::vector<std::size_t>{14, 4}));
}

TEST(SocketConnectionTest, AnswersToInputLeaveWithinTheReadEvent) {
    Fixture f;
    f.engine->setAnswerDirectly(true);
    const auto input = pattern(3 * UnitEngine::UNIT, 5);
    send(*f.peer, input);
    EXPECT_FALSE(f.connection->processReadEvent());

    // No write event ran, yet the answers are on their way, in order, and told.
    EXPECT_EQ(f.engine->completed(), 3);
    EXPECT_FALSE(f.connection->wantsWrite());
    std::vector<uint8_t> expected;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto unit = std::span(input).subspan(i * UnitEngine::UNIT, UnitEngine::UNIT);
        // The engine answers a unit with its bytes reversed, so an echo of the input would not
        // pass for an answer.
        expected.insert(expected.end(), unit.rbegin(), unit.rend());
    }
    EXPECT_EQ(readAvailable(*f.peer, expected.size()), expected);
    EXPECT_EQ(f.engine->callbackOrder(), (std::vector<int>{0, 1, 2}));
}

TEST(SocketConnectionTest, WriteEventWritesWhatQueuedBehindItsUnit) {
    Fixture f;
    f.engine->setAnswerDirectly(true);
    std::vector<uint8_t> expected;
    for (uint8_t i = 0; i < 3; ++i) {
        auto unit = pattern(UnitEngine::UNIT, static_cast<uint8_t>(40 * i));
        expected.insert(expected.end(), unit.begin(), unit.end());
        // Moved only after its bytes were copied into the expected output.
        f.engine->queueOutput(std::move(unit));
    }
    EXPECT_FALSE(f.connection->processWriteEvent());
    EXPECT_EQ(f.engine->completed(), 3); // one event, not one per unit
    EXPECT_FALSE(f.connection->wantsWrite());
    EXPECT_EQ(readAvailable(*f.peer, expected.size()), expected);
    EXPECT_EQ(f.engine->callbackOrder(), (std::vector<int>{0, 1, 2}));
}

TEST(SocketConnectionTest, InitialInterestIsReadAndWrite) {
    Fixture f;
    // Read is 1 and write is 4 in the NIO numbering, so both together are 5.
    EXPECT_EQ(f.connection->getInitialOps(), 5);
    EXPECT_EQ(f.connection->getName(), "unit-engine");
    // A socket pair consists of Unix domain sockets, so the remote address has that family instead
    // of an IP one.
    EXPECT_EQ(f.connection->getRemoteAddress().family(), AF_UNIX);
}

} // namespace
