// The platform sockets of the socket tools, over real loopback connections.
#include "mcp/TcpServerSocket.hpp"
#include "mcp/TcpSocket.hpp"

#include "common/util/CancelledWaitSupport.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mcp {
namespace {

using common::util::IllegalArgumentException;
using common::util::IOException;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: the sanitizer build is slow, and a wake-up that works is quick anyway.
constexpr auto PROMPTLY = std::chrono::seconds(5);

// Copies char by char without a terminator, so "ping" becomes exactly four bytes on the wire.
std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The exception type is named by the caller and the message is compared in full. ADD_FAILURE only
// records the failure, so the test goes on afterwards; an exception of another type is not caught
// here and leaves through the caller.
template <class E>
void expectFailure(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no failure, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// A listener on a free loopback port and one connection to it, both ends ours.
struct Pair {
    // The first two exist before the constructor body runs, so options can be set on them while
    // they are still unbound and unconnected.
    std::shared_ptr<TcpServerSocket> listener = std::make_shared<TcpServerSocket>();
    std::shared_ptr<TcpSocket> client = std::make_shared<TcpSocket>();
    // Null until the constructor body has accepted the connection.
    std::shared_ptr<TcpSocket> server;

    // bufferBytes: small send and receive buffers, so that a large write soon finds no room.
    explicit Pair(const std::string& address = "127.0.0.1", int bufferBytes = 0) {
        // The receive size goes on the listener because the server end does not exist yet and
        // takes its buffer from there. Both sizes are set before bind and connect, so the
        // connection starts out with them. With 0 the platform's own sizes stay.
        if (bufferBytes > 0) {
            listener->setReceiveBufferSize(bufferBytes);
            client->setSendBufferSize(bufferBytes);
        }
        // Port 0 lets the platform pick a free port, which the connect then reads back. One thread
        // is enough for both ends: the platform completes the connection into the listener's
        // queue, and accept takes it from there afterwards.
        listener->bind(address, 0, 0);
        client->connect(address, listener->localEndpoint().port, 5000);
        server = listener->accept(5000);
        // accept answers a timeout with null. Throwing here means that a Pair that was built has
        // all three sockets, which the destructor and the tests rely on when they dereference
        // them.
        if (!server) throw IOException("test peer: no connection accepted");
    }
    // A test may already have closed an end itself; closing it again here has no effect.
    ~Pair() {
        listener->close();
        client->close();
        server->close();
    }
};

// Makes a single read, so it returns what has arrived by then and does not wait for max bytes. The
// status check is not fatal: after a timeout or an end of stream, r.bytes is 0 and the caller gets
// an empty string, which then fails its own comparison.
std::string readText(TcpSocket& socket, std::size_t max = 256, int waitMs = 5000) {
    std::vector<uint8_t> buffer(max);
    const auto r = socket.read(buffer, waitMs);
    EXPECT_EQ(r.status, TcpSocket::ReadStatus::DATA);
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes)};
}

TEST(TcpSocketTest, ConnectsAcceptsAndMovesBytesBothWays) {
    Pair p;
    EXPECT_TRUE(p.client->isConnected());
    EXPECT_TRUE(p.server->isConnected());
    EXPECT_EQ(p.client->remoteEndpoint()->address, "127.0.0.1");
    // The ports are compared crosswise. An accepted socket keeps the listener's port as its local
    // one, while the client has a port of its own that the platform chose, so the server must see
    // that one as remote.
    EXPECT_EQ(p.client->remoteEndpoint()->port, p.listener->localEndpoint().port);
    EXPECT_EQ(p.server->remoteEndpoint()->port, p.client->localEndpoint().port);
    EXPECT_EQ(p.server->localEndpoint().port, p.listener->localEndpoint().port);
    EXPECT_EQ(p.client->localEndpoint().address, "127.0.0.1");

    p.client->write(bytesOf("ping"));
    EXPECT_EQ(readText(*p.server), "ping");
    p.server->write(bytesOf("pong"));
    EXPECT_EQ(readText(*p.client), "pong");
}

TEST(TcpSocketTest, OneReadReturnsWhatOneReceiveDelivers) {
    Pair p;
    p.client->write(bytesOf("abcdef"));
    std::vector<uint8_t> small(4);
    // Give the six bytes time to arrive: the first read still takes only four.
    std::this_thread::sleep_for(milliseconds(50));
    // The buffer's size caps the read at four bytes. The other two stay in the platform's buffer,
    // and the next read returns them at once as "ef", although it offers room for 256.
    auto r = p.server->read(small, 1000);
    EXPECT_EQ(r.status, TcpSocket::ReadStatus::DATA);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_EQ(readText(*p.server), "ef");
}

TEST(TcpSocketTest, ReadWaitsWithItsOwnDeadlineAndLeavesTheStoredTimeout) {
    Pair p;
    // The stored timeout is far above the 100 ms passed below, so finishing under 4000 ms proves
    // that the argument was used and not this value.
    p.client->setSoTimeout(5000);
    std::vector<uint8_t> buffer(16);
    auto start = Clock::now();
    auto r = p.client->read(buffer, 100);
    EXPECT_EQ(r.status, TcpSocket::ReadStatus::TIMED_OUT);
    EXPECT_EQ(r.bytes, 0u);
    // A little under the 100 ms asked for, to leave room for timer and rounding differences.
    EXPECT_GE(millisSince(start), 95);
    EXPECT_LT(millisSince(start), 4000);
    EXPECT_EQ(p.client->soTimeout(), 5000);

    // Without its own wait, a read takes the stored one.
    p.client->setSoTimeout(50);
    start = Clock::now();
    // The shorter stored value of 50 ms now ends the read, where the 5000 ms set earlier would
    // have gone far past it.
    EXPECT_EQ(p.client->read(buffer).status, TcpSocket::ReadStatus::TIMED_OUT);
    EXPECT_GE(millisSince(start), 45);

    p.server->write(bytesOf("late")); // a timed-out socket stays usable
    EXPECT_EQ(readText(*p.client), "late");
}

// Two threads read from the same socket at once. If the wait were kept as one setting on the
// socket, the later reader would change the deadline of the earlier one.
TEST(TcpSocketTest, ConcurrentReadersKeepTheirOwnDeadlines) {
    Pair p;
    auto shortWait = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(16);
        return p.client->read(buffer, 150).status;
    });
    auto longWait = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(16);
        return p.client->read(buffer, 20000);
    });
    // get() blocks until the short read has ended. Only then is the byte written, so it cannot be
    // taken by the wrong reader.
    EXPECT_EQ(shortWait.get(), TcpSocket::ReadStatus::TIMED_OUT);
    p.server->write(bytesOf("x")); // after the short one gave up: only the long one is waiting
    // Five seconds is well below the 20 seconds the long read would wait, so being ready here
    // means that the byte woke it and not its deadline.
    ASSERT_EQ(longWait.wait_for(PROMPTLY), std::future_status::ready);
    const auto r = longWait.get();
    EXPECT_EQ(r.status, TcpSocket::ReadStatus::DATA);
    EXPECT_EQ(r.bytes, 1u);
}

TEST(TcpSocketTest, PeerClosingGivesEndOfStreamAndTheSocketStaysConnected) {
    Pair p;
    p.server->write(bytesOf("bye"));
    p.server->close();
    EXPECT_EQ(readText(*p.client), "bye"); // what came before the end is still read
    std::vector<uint8_t> buffer(16);
    // A wait of 0 sets no limit, yet this returns: the peer has closed and its bytes are used up,
    // so the end of the stream is already there.
    const auto r = p.client->read(buffer, 0);
    EXPECT_EQ(r.status, TcpSocket::ReadStatus::END_OF_STREAM);
    EXPECT_EQ(r.bytes, 0u);
    // The end of the stream only says that the peer sends no more. It changes nothing in the state
    // of this end, which has to be closed by its owner.
    EXPECT_TRUE(p.client->isConnected());
    EXPECT_FALSE(p.client->isClosed());
}

TEST(TcpSocketTest, CloseWakesABlockedReadWithoutReleasingTheDescriptor) {
    Pair p;
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(16);
        p.client->read(buffer, 0); // no limit of its own
    });
    // Gives the reader time to enter its wait. Were close to come first, the read would be refused
    // with the same message and the wake-up would go untested.
    std::this_thread::sleep_for(milliseconds(100));
    p.client->close();
    ASSERT_EQ(reader.wait_for(PROMPTLY), std::future_status::ready);
    // get() rethrows in this thread what the read threw in the other one. A read cut off by a
    // local close fails with an exception and is not reported as an end of stream.
    expectFailure<IOException>([&] { reader.get(); }, "Socket is closed");
    std::vector<uint8_t> buffer(1);
    EXPECT_EQ(p.server->read(buffer, 5000).status, TcpSocket::ReadStatus::END_OF_STREAM) << "the peer sees the end";
    EXPECT_TRUE(p.client->isClosed());
    EXPECT_TRUE(p.client->isConnected()) << "connected once, connected for good";
}

TEST(TcpSocketTest, CloseWakesABlockedWrite) {
    Pair p;
    p.client->setSendBufferSize(4096);
    auto writer = std::async(std::launch::async, [&] {
        const std::vector<uint8_t> lots(64 * 1024 * 1024, 'x'); // far more than the peer will take unread
        p.client->write(lots);
    });
    // The future not being ready after 300 ms shows that the write is still waiting for room.
    // Without this check a write that had already returned could pass for one that was woken.
    ASSERT_EQ(writer.wait_for(milliseconds(300)), std::future_status::timeout) << "the write should be blocked";
    p.client->close();
    ASSERT_EQ(writer.wait_for(PROMPTLY), std::future_status::ready);
    expectFailure<IOException>([&] { writer.get(); }, "Socket is closed");
}

// What the peer can read until nothing more comes for a moment, all of it `fill`.
std::size_t drain(TcpSocket& socket, char fill) {
    std::size_t count = 0;
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
        // The connection may still be open, so there is no end of stream to wait for; 500 ms of
        // silence ends the loop instead.
        const auto r = socket.read(buffer, 500);
        if (r.status != TcpSocket::ReadStatus::DATA) return count;
        for (std::size_t i = 0; i < r.bytes; ++i)
            if (buffer[i] != fill) {
                // count holds the bytes of the earlier reads, so count + i is the position in
                // everything drained, not in this buffer.
                ADD_FAILURE() << "byte " << count + i << " is not the written one";
                return count + i;
            }
        count += r.bytes;
    }
}

// A peer that accepts and never reads: the write gives up after the bound of
// silence, says how much the platform took, and the socket goes on from there.
TEST(TcpSocketTest, AWriteIntoAPeerThatDoesNotReadEndsAfterItsBound) {
    // With 4 KiB buffers asked for at both ends, the 32 MiB below cannot all be stored by the
    // platform, so the write has to stop part of the way.
    Pair p("127.0.0.1", 4096);
    constexpr std::size_t SIZE = 32 * 1024 * 1024;
    const std::vector<uint8_t> lots(SIZE, 'x');
    const auto start = Clock::now();
    std::string message;
    try {
        p.client->write(lots, 500);
        FAIL() << "the write returned";
    } catch (const IOException& e) {
        message = e.what();
    }
    const auto took = millisSince(start);
    // The bound runs from the last progress, so the whole call takes at least 500 ms, plus the
    // time in which the first bytes were still being taken.
    EXPECT_GE(took, 500);
    EXPECT_LT(took, 500 + 5000);
    // The match holds positions inside message, so message must stay alive and unchanged until the
    // count has been read from it.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match,
                                 std::regex("The peer did not read within 500 ms: ([0-9]+) of 33554432 bytes were written")))
        << message;
    const std::size_t written = std::stoull(match[1].str());
    // The total in the message, 33554432, is 32 * 1024 * 1024. The count must lie strictly between
    // 0 and that: some bytes went into the buffers, but not all.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, SIZE);

    EXPECT_FALSE(p.client->isClosed());
    // Compares the count in the message with what arrives, so a caller could resume from that
    // offset. Draining also makes room for the next write and removes the old bytes, which would
    // otherwise be read in front of "after".
    EXPECT_EQ(drain(*p.server, 'x'), written) << "the peer gets exactly what was counted";
    p.client->write(bytesOf("after"), 500);
    EXPECT_EQ(readText(*p.server), "after");
}

// The bound is the longest silence, not a limit on the whole write: a peer
// that reads slowly but steadily takes far more time than the bound.
TEST(TcpSocketTest, AWriteToASlowReaderRestartsItsBoundWithEveryByteTaken) {
    Pair p("127.0.0.1", 4096);
    constexpr std::size_t SIZE = 512 * 1024;
    constexpr int BOUND_MS = 1000;
    auto reader = std::async(std::launch::async, [&] {
        std::size_t count = 0;
        std::vector<uint8_t> buffer(4096);
        while (count < SIZE) { // at most 4 KiB each 20 ms: over 2.5 s for the whole
            // The loop stops on a timeout or an end of stream too. The count then falls short of
            // SIZE and the last check fails, instead of the reader waiting on.
            const auto r = p.server->read(buffer, 10000);
            if (r.status != TcpSocket::ReadStatus::DATA) break;
            count += r.bytes;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return count;
    });
    const auto start = Clock::now();
    p.client->write(std::vector<uint8_t>(SIZE, 'y'), BOUND_MS);
    // The whole takes about 128 reads of 4 KiB with 20 ms between them, some 2560 ms. The write
    // may return earlier, once its last bytes are in the buffers, but must still outlast the 1000
    // ms bound.
    EXPECT_GT(millisSince(start), BOUND_MS) << "the write ended sooner than its bound: nothing shows the restart";
    EXPECT_EQ(reader.get(), SIZE);
}

// socket_write of a cancelled call, with a bound or none: the wait ends soon
// after the cancel, and the socket goes on from what was written.
TEST(TcpSocketTest, ACancelledWriteEndsAtOnceAndLeavesTheSocketUsable) {
    Pair p("127.0.0.1", 4096);
    const std::vector<uint8_t> lots(32 * 1024 * 1024, 'x');
    const struct {
        const char* name;
        int64_t boundMs;
    } rows[] = {{"Bounded", 60000}, {"WithoutBound", 0}};
    // Nothing is read between the rows, so the second write meets buffers that the first one left
    // full and has to wait as well. It also shows that a cancelled write does not block the next
    // one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(test_support::endsOnCancel([&] { p.client->write(lots, row.boundMs); }));
        EXPECT_FALSE(p.client->isClosed());
    }
    // Both writes were cut off at a point not known here, so only the presence of bytes is
    // checked. The drain has to come before "after" is written, or readText would return leftover
    // x bytes.
    EXPECT_GT(drain(*p.server, 'x'), 0u);
    p.client->write(bytesOf("after"), 5000);
    EXPECT_EQ(readText(*p.server), "after");
}

TEST(TcpSocketTest, ConcurrentWritesDoNotInterleave) {
    Pair p;
    p.client->setSendBufferSize(4096); // small buffers: each write waits for room many times
    constexpr std::size_t SIZE = 512 * 1024;
    const std::string fills = "abcd";
    std::vector<std::future<void>> writers;
    for (const char fill : fills) {
        // fill is captured by value because each pass of the loop has its own variable, which is
        // gone by the time the thread may run. The rest is captured by reference and outlives the
        // writers.
        writers.push_back(std::async(std::launch::async, [&, fill] {
            p.client->write(std::vector<uint8_t>(SIZE, static_cast<uint8_t>(fill)));
        }));
    }
    std::string received;
    std::vector<uint8_t> buffer(1024);
    // Reads the full 4 * 512 KiB before any writer is joined. The writers need this reader to make
    // room, so waiting for them first would block for good.
    while (received.size() < fills.size() * SIZE) {
        const auto r = p.server->read(buffer, 10000);
        ASSERT_EQ(r.status, TcpSocket::ReadStatus::DATA);
        received.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
    }
    for (auto& w : writers) w.get();
    for (std::size_t run = 0; run < fills.size(); ++run) { // each buffer whole, in some order
        SCOPED_TRACE(run);
        const std::size_t start = run * SIZE;
        // Each run must hold one letter for exactly SIZE bytes, whichever writer went first. For
        // run 1, starting at 524288, the first different byte must be at 1048576; a mixed-in byte
        // would be found earlier. The last run has nothing after it, hence npos.
        EXPECT_EQ(received.find_first_not_of(received[start], start), run + 1 == fills.size() ? std::string::npos
                                                                                              : start + SIZE);
    }
}

TEST(TcpSocketTest, ShutdownOfOneSideKeepsTheOther) {
    Pair p;
    // Ends only the sending direction: the peer reads an end of stream, while its own bytes still
    // reach this socket.
    p.client->shutdownOutput();
    EXPECT_TRUE(p.client->isOutputShutdown());
    EXPECT_FALSE(p.client->isInputShutdown());
    std::vector<uint8_t> buffer(4);
    EXPECT_EQ(p.server->read(buffer, 5000).status, TcpSocket::ReadStatus::END_OF_STREAM);
    expectFailure<IOException>([&] { p.client->write(bytesOf("x")); }, "Socket output is shut down");
    p.server->write(bytesOf("still"));
    EXPECT_EQ(readText(*p.client), "still");

    p.server->shutdownInput();
    EXPECT_TRUE(p.server->isInputShutdown());
    // The peer has sent no end here; the local shutdown alone makes the read return one.
    EXPECT_EQ(p.server->read(buffer, 5000).status, TcpSocket::ReadStatus::END_OF_STREAM);
    // Unlike a second close, a second shutdown of the same side is an error.
    expectFailure<IOException>([&] { p.server->shutdownInput(); }, "Socket input is already shut down");
}

TEST(TcpSocketTest, ClosedOrUnconnectedSocketRefusesWork) {
    TcpSocket fresh;
    EXPECT_FALSE(fresh.isConnected());
    EXPECT_EQ(fresh.localEndpoint().address, "0.0.0.0");
    // -1 stands for no port yet, as 0 would read like the request for a free one.
    EXPECT_EQ(fresh.localEndpoint().port, -1);
    EXPECT_FALSE(fresh.remoteEndpoint().has_value());
    std::vector<uint8_t> buffer(4);
    expectFailure<IOException>([&] { fresh.read(buffer, 10); }, "Socket is not connected");
    expectFailure<IOException>([&] { fresh.write(bytesOf("x")); }, "Socket is not connected");

    Pair p;
    p.client->close();
    p.client->close(); // again: nothing happens
    expectFailure<IOException>([&] { p.client->read(buffer, 10); }, "Socket is closed");
    expectFailure<IOException>([&] { p.client->write(bytesOf("x")); }, "Socket is closed");
    expectFailure<IOException>([&] { p.client->setTcpNoDelay(true); }, "Socket is closed");
    // The state is checked before the target is tried: the message speaks of the closed socket,
    // not of a connect to port 1 that failed.
    expectFailure<IOException>([&] { p.client->connect("127.0.0.1", 1, 10); }, "Socket is closed");
    // An accepted socket counts as connected from the start, although connect was never called on
    // it.
    expectFailure<IOException>([&] { p.server->connect("127.0.0.1", 1, 10); }, "Socket is already connected");
}

TEST(TcpSocketTest, OptionsSetBeforeConnectingReachTheConnection) {
    TcpServerSocket listener;
    listener.bind("127.0.0.1", 0, 1);
    TcpSocket socket;
    // These are set while there is no connection yet. The socket has to keep them and apply them
    // to the one made by connect, where they are read back below.
    socket.setTcpNoDelay(true);
    socket.setKeepAlive(true);
    socket.setOobInline(true);
    socket.setSoLinger(true, 7);
    socket.setTrafficClass(0x10);
    socket.setReceiveBufferSize(32 * 1024);
    EXPECT_TRUE(socket.tcpNoDelay()) << "kept while unconnected";
    socket.connect("127.0.0.1", listener.localEndpoint().port, 5000);
    EXPECT_TRUE(socket.tcpNoDelay());
    EXPECT_TRUE(socket.keepAlive());
    EXPECT_TRUE(socket.oobInline());
    EXPECT_EQ(socket.soLinger(), 7);
    EXPECT_EQ(socket.trafficClass(), 0x10);
    EXPECT_GE(socket.receiveBufferSize(), 32 * 1024); // the platform may count its overhead too

    socket.setTcpNoDelay(false);
    EXPECT_FALSE(socket.tcpNoDelay());
    // A linger time above the largest accepted value is cut down to it, not refused: 70000 becomes
    // 65535. A negative one is refused, as the next test shows.
    socket.setSoLinger(true, 70000);
    EXPECT_EQ(socket.soLinger(), 65535);
    socket.setSoLinger(false, 0);
    // Linger switched off reads as -1, which keeps it apart from linger switched on with a time of
    // 0.
    EXPECT_EQ(socket.soLinger(), -1);
    socket.close();
    listener.close();
}

TEST(TcpSocketTest, RefusesOptionValuesOutOfRange) {
    TcpSocket socket;
    TcpServerSocket listener;
    // The calls run on a socket and a listener that are neither connected nor bound, so each
    // message must come from the check of the argument. The lambdas hold references to both, which
    // therefore have to be declared first.
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"send buffer 0", [&] { socket.setSendBufferSize(0); }, "Send buffer size must be at least 1 (got 0)"},
        {"receive buffer -1", [&] { socket.setReceiveBufferSize(-1); }, "Receive buffer size must be at least 1 (got -1)"},
        {"read timeout -1", [&] { socket.setSoTimeout(-1); }, "Read timeout must not be negative (got -1)"},
        {"linger -1 on", [&] { socket.setSoLinger(true, -1); }, "Linger time must not be negative (got -1)"},
        {"traffic class 256", [&] { socket.setTrafficClass(256); }, "Traffic class must be in range 0..255 (got 256)"},
        {"traffic class -1", [&] { socket.setTrafficClass(-1); }, "Traffic class must be in range 0..255 (got -1)"},
        {"connect timeout -1", [&] { socket.connect("127.0.0.1", 1, -1); }, "Connect timeout must not be negative (got -1)"},
        {"port 65536", [&] { socket.connect("127.0.0.1", 65536, 10); }, "Port out of range: 65536"},
        {"listener receive buffer 0", [&] { listener.setReceiveBufferSize(0); },
         "Receive buffer size must be at least 1 (got 0)"},
        {"accept timeout -1", [&] { listener.setSoTimeout(-1); }, "Accept timeout must not be negative (got -1)"},
        {"bind port -1", [&] { listener.bind("127.0.0.1", -1, 1); }, "Port out of range: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bad argument has its own exception type. An IOException from the network or the
        // socket's state would not be caught here and would fail the test.
        expectFailure<IllegalArgumentException>(c.call, c.message);
    }
    EXPECT_EQ(socket.soTimeout(), 0) << "a refused value changes nothing";
}

// A loopback port that nothing listens on.
int closedPort() {
    // Binding to port 0 yields a port that was free a moment ago. It is noted before the close,
    // and after the close a connect to it is refused.
    TcpServerSocket probe;
    probe.bind("127.0.0.1", 0, 1);
    const int port = probe.localEndpoint().port;
    probe.close();
    return port;
}

TEST(TcpSocketTest, ConnectFailuresNameTheTargetAndTheReason) {
    const int port = closedPort();
    TcpSocket refused;
    expectFailure<IOException>([&] { refused.connect("127.0.0.1", port, 2000); },
                               "Connect to 127.0.0.1 port " + std::to_string(port) + " failed: Connection refused");
    EXPECT_FALSE(refused.isConnected());

    TcpSocket unknown;
    try {
        // The top-level name "invalid" is reserved and is not meant to resolve anywhere.
        unknown.connect("no-such-host.invalid", 80, 2000);
        ADD_FAILURE() << "resolved";
    } catch (const IOException& e) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // rest of the message is the resolver's wording and differs between platforms, so it is
        // just printed on failure.
        EXPECT_EQ(std::string(e.what()).rfind("no-such-host.invalid: ", 0), 0u) << e.what();
    }
}

// A listener whose accept queue is full drops further SYNs, so a connect to
// it waits until its own deadline.
TEST(TcpSocketTest, ConnectTimesOutAtItsDeadline) {
    TcpServerSocket listener;
    listener.bind("127.0.0.1", 0, 1);
    const int port = listener.localEndpoint().port;
    std::vector<std::unique_ptr<TcpSocket>> queued;
    // How many connections fit in the queue depends on the platform, so up to 16 are tried. The
    // first one that times out is checked and ends the test.
    for (int i = 0; i < 16; ++i) {
        auto socket = std::make_unique<TcpSocket>();
        const auto start = Clock::now();
        try {
            socket->connect("127.0.0.1", port, 200);
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Connect to 127.0.0.1 port " + std::to_string(port) + " timed out after 200 ms");
            EXPECT_GE(millisSince(start), 195);
            EXPECT_LT(millisSince(start), 4000);
            listener.close();
            return;
        }
        // Keeps the connected socket open. If it were destroyed here, its connection would not go
        // on filling the queue.
        queued.push_back(std::move(socket));
    }
    listener.close();
    GTEST_SKIP() << "this platform accepted every connection into the queue";
}

TEST(TcpSocketTest, AcceptWaitsWithItsOwnDeadlineAndLeavesTheStoredTimeout) {
    TcpServerSocket listener;
    listener.setSoTimeout(5000);
    listener.bind("127.0.0.1", 0, 0);
    auto start = Clock::now();
    // An accept that times out returns null and does not throw; exceptions are left for a socket
    // that is closed or not bound.
    EXPECT_EQ(listener.accept(100), nullptr);
    EXPECT_GE(millisSince(start), 95);
    EXPECT_LT(millisSince(start), 4000);
    EXPECT_EQ(listener.soTimeout(), 5000);

    listener.setSoTimeout(50);
    EXPECT_EQ(listener.accept(), nullptr); // the stored wait

    TcpSocket client; // the listener stays usable after a timed-out wait
    client.connect("127.0.0.1", listener.localEndpoint().port, 5000);
    const auto accepted = listener.accept(5000);
    ASSERT_NE(accepted, nullptr);
    // The client's own port identifies the connection, so this shows that the accepted socket is
    // the one just made.
    EXPECT_EQ(accepted->remoteEndpoint()->port, client.localEndpoint().port);
    listener.close();
}

TEST(TcpSocketTest, CloseWakesABlockedAcceptAndFreesThePort) {
    TcpServerSocket listener;
    listener.setReuseAddress(false); // so a second bind proves the port really is free
    listener.bind("127.0.0.1", 0, 0);
    const int port = listener.localEndpoint().port;
    auto waiting = std::async(std::launch::async, [&] { return listener.accept(0); });
    // As with the blocked read, the pause lets accept start waiting before the close.
    std::this_thread::sleep_for(milliseconds(100));
    listener.close();
    ASSERT_EQ(waiting.wait_for(PROMPTLY), std::future_status::ready);
    expectFailure<IOException>([&] { waiting.get(); }, "Socket is closed");
    expectFailure<IOException>([&] { listener.accept(10); }, "Socket is closed");

    TcpServerSocket again;
    again.setReuseAddress(false);
    // Binding the same number without address reuse fails while the port is held. No connection
    // was made through the first listener, so none can linger on the port and disturb the check.
    again.bind("127.0.0.1", port, 1);
    EXPECT_EQ(again.localEndpoint().port, port);
    again.close();
}

// socket_read and socket_listen_accept of a cancelled call: the wait ends
// soon after the cancel, and the socket stays as it was for the next call.
TEST(TcpSocketTest, ACancelledReadOrAcceptEndsAtOnceAndLeavesTheSocketUsable) {
    Pair pair;
    std::vector<uint8_t> buffer(16);
    const struct {
        const char* name;
        std::function<void()> wait;
    } rows[] = {
        {"Read", [&] { pair.client->read(buffer, 60000); }},
        {"ReadWithoutLimit", [&] { pair.client->read(buffer, 0); }},
        {"Accept", [&] { pair.listener->accept(60000); }},
    };
    // The two reads share one client socket, so the second also shows that the cancel before it
    // left no trace.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(test_support::endsOnCancel(row.wait));
    }
    pair.server->write(bytesOf("after"));
    EXPECT_EQ(readText(*pair.client), "after");
    TcpSocket late;
    // The cancelled accept must not have closed the listener or left it refusing, which only a new
    // connection can show.
    late.connect("127.0.0.1", pair.listener->localEndpoint().port, 5000);
    const auto accepted = pair.listener->accept(5000);
    ASSERT_NE(accepted, nullptr);
    accepted->close();
    late.close();
}

TEST(TcpSocketTest, ListenerStatesAndBindFailures) {
    TcpServerSocket listener;
    EXPECT_FALSE(listener.isBound());
    EXPECT_TRUE(listener.reuseAddress()) << "on by default";
    EXPECT_EQ(listener.localEndpoint().port, -1);
    expectFailure<IOException>([&] { listener.accept(10); }, "Socket is not bound yet");
    listener.bind("127.0.0.1", 0, 0);
    EXPECT_TRUE(listener.isBound());
    EXPECT_GT(listener.localEndpoint().port, 0);
    expectFailure<IOException>([&] { listener.bind("127.0.0.1", 0, 0); }, "Socket is already bound");

    const int port = listener.localEndpoint().port;
    TcpServerSocket second;
    // Address reuse is on for both listeners by default, yet it does not let a second one take a
    // port on which another is still listening.
    expectFailure<IOException>([&] { second.bind("127.0.0.1", port, 1); },
                               "Bind to 127.0.0.1 port " + std::to_string(port) + " failed: Address already in use");
    // After a failed bind the listener still counts as unbound.
    EXPECT_FALSE(second.isBound());
    listener.close();
}

TEST(TcpSocketTest, AcceptedConnectionsInheritTheListenersReceiveBuffer) {
    TcpServerSocket listener;
    listener.setReceiveBufferSize(24 * 1024);
    listener.bind("127.0.0.1", 0, 0);
    TcpSocket client;
    client.connect("127.0.0.1", listener.localEndpoint().port, 5000);
    const auto accepted = listener.accept(5000);
    ASSERT_NE(accepted, nullptr);
    // Compares the two sizes as the platform reports them, not with 24 * 1024, because the
    // platform may adjust the size it was asked for.
    EXPECT_EQ(accepted->receiveBufferSize(), listener.receiveBufferSize());
    listener.close();
}

TEST(TcpSocketTest, ConnectsOverIpv6Loopback) {
    // A pointer, because construction has to happen inside the try while the pair is used after
    // it.
    std::unique_ptr<Pair> p;
    try {
        p = std::make_unique<Pair>("::1");
    } catch (const IOException& e) {
        // Without IPv6 the constructor of Pair throws, and the test is skipped instead of failing
        // on such a machine.
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_EQ(p->listener->localEndpoint().address, "::1");
    EXPECT_EQ(p->server->remoteEndpoint()->address, "::1");
    p->client->setTrafficClass(0x20); // IPV6_TCLASS on this family
    EXPECT_EQ(p->client->trafficClass(), 0x20);

    TcpSocket bracketed; // as a host is written next to a port
    bracketed.connect("[::1]", p->listener->localEndpoint().port, 5000);
    // The brackets belong to the notation only: they are taken off for connecting and do not
    // appear in the reported address.
    EXPECT_EQ(bracketed.remoteEndpoint()->address, "::1");
    bracketed.close();
}

} // namespace
} // namespace mcp
