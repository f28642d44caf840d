// The socket forwarding channel over a socketpair, with the test playing the
// SSH peer: the open payloads, bytes both ways under the peer's window, full
// caches, the half-closes of either side, CLOSE before EOF, a write error and
// refused requests.
#include "orvanta/ssh/LocalForwardingChannel.hpp"
#include "orvanta/ssh/UnixDomainSocketLocalForwardingChannel.hpp"

#include "ChannelTestSupport.hpp"
#include "common/nio/SocketChannel.hpp"
#include "orvanta/nio/ReadBatch.hpp"
#include "orvanta/nio/SelectorThread.hpp"
#include "orvanta/nio/SshEngine.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <numeric>
#include <thread>

namespace channel_test {
namespace {

using common::nio::SocketChannel;
using orvanta::ssh::LocalForwardingChannel;

std::vector<uint8_t> pattern(std::size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

class SocketForwardingChannelTest : public ChannelFixture {
public:
    void SetUp() override {
        engine = orvanta::nio::SshEngine::create();
        ASSERT_TRUE(engine->startup(orvanta::nio::SshEngine::Settings{}));
        context = std::make_shared<transport_test::TestSshContext>(engine);
        ChannelFixture::SetUp();
        std::tie(local, peer) = SocketChannel::pair();
        peer->configureBlocking(true);
        // Plays the transport's writer: each posted message is written, then
        // counts as sent, so that a sender may reuse its bytes.
        pump = std::thread([this] {
            std::size_t fired = 0;
            while (!stopPump) {
                const std::size_t count = transport->posted().size();
                for (; fired < count; ++fired) {
                    auto bytes = transport->writeMessage(fired);
                    {
                        std::scoped_lock lock(writtenMutex);
                        written.push_back({std::move(bytes)});
                    }
                    transport->fireMessageSent(fired, fired);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void TearDown() override {
        if (channel) channel->close(true);
        ChannelFixture::TearDown();
        stopPump = true;
        if (pump.joinable()) pump.join();
        engine->shutdownNow(false, 0);
    }

    // A "direct-tcpip" channel on the local end, opened and confirmed with the window.
    void open(int64_t window = 2097152, int64_t packet = 32768) {
        channel = std::make_shared<LocalForwardingChannel>(connection, local, "target.example", 8080);
        openOurs(channel, window, packet);
        ASSERT_TRUE(eventually([&] { return channel->getSelectorThread() != nullptr; }));
        // The thread is known before its registration has run. A selector pass
        // takes its registrations after its operations, so an operation that
        // another one queues runs after every registration queued before both.
        auto registered = std::make_shared<std::atomic<bool>>(false);
        const std::weak_ptr<orvanta::nio::SelectorThread> thread = channel->getSelectorThread();
        thread.lock()->addSelectorOperation([thread, registered] {
            if (const auto t = thread.lock()) t->addSelectorOperation([registered] { registered->store(true); });
        });
        thread.lock()->wakeup();
        ASSERT_TRUE(eventually([&] { return registered->load(); }));
    }

    // The messages written so far, in order.
    std::vector<Posted> sent() const {
        std::scoped_lock lock(writtenMutex);
        return written;
    }
    // The bytes of the DATA messages written so far, in order.
    std::vector<uint8_t> sentData() const {
        std::vector<uint8_t> out;
        for (const auto& m : sent())
            if (m.id() == DATA) out.insert(out.end(), m.bytes.begin() + 9, m.bytes.end());
        return out;
    }
    std::vector<uint8_t> sentIds() const {
        std::vector<uint8_t> ids;
        for (const auto& m : sent()) ids.push_back(m.id());
        return ids;
    }
    std::size_t count(uint8_t id) const {
        std::size_t n = 0;
        for (const auto id2 : sentIds()) n += id2 == id;
        return n;
    }
    void peerData(const std::vector<uint8_t>& bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 32768) {
            const std::size_t n = std::min<std::size_t>(32768, bytes.size() - at);
            inject(Payload(DATA).u32(channel->getLocalId()).u32(static_cast<int64_t>(n))
                       .raw(std::string(bytes.begin() + at, bytes.begin() + at + n)));
        }
    }
    void peerSends(uint8_t id) { inject(Payload(id).u32(channel->getLocalId())); }
    // The amounts of the WINDOW_ADJUSTs written so far, in order.
    std::vector<int64_t> adjustments() const {
        std::vector<int64_t> out;
        for (const auto& m : sent())
            if (m.id() == WINDOW_ADJUST) out.push_back(m.u32(5));
        return out;
    }
    int64_t maximumWindow() const { return channel->getLocalWindow().getMaximumWindowSpace().longValue(); }
    // What the socket's other end reads until the end of stream.
    std::vector<uint8_t> readToEnd() {
        std::vector<uint8_t> out, buffer(65536);
        for (int64_t n; (n = peer->read(std::span(buffer))) > 0;) out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        return out;
    }
    bool readable(int ms) {
        pollfd p{peer->number(), POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    std::shared_ptr<orvanta::nio::SshEngine> engine;
    std::shared_ptr<SocketChannel> local, peer;
    std::shared_ptr<LocalForwardingChannel> channel;
    std::thread pump;
    std::atomic<bool> stopPump{false};
    mutable std::mutex writtenMutex;
    std::vector<Posted> written; // under writtenMutex
};

TEST_F(SocketForwardingChannelTest, OpenPayloadsNameTheTargetAndTheOriginator) {
    {
        SCOPED_TRACE("direct-tcpip");
        auto tcp = std::make_shared<LocalForwardingChannel>(connection, local, "target.example", 8080);
        protocol->openChannel(tcp);
        const auto bytes = posted().at(0).bytes; // outlives the reader, which copies nothing
        common::util::ByteArrayReader r(bytes);
        r.skip(1);
        EXPECT_EQ(r.readString(), "direct-tcpip");
        r.skip(4); // our id
        EXPECT_EQ(r.readInt(), 327680); // the forwarding policy's window and packet
        EXPECT_EQ(r.readInt(), 65536);
        EXPECT_EQ(r.readString(), "target.example");
        EXPECT_EQ(r.readInt(), 8080);
        EXPECT_EQ(r.readString(), local->getRemoteAddress().getHostString());
        EXPECT_EQ(r.readInt(), local->getRemoteAddress().getPort());
        EXPECT_EQ(r.available(), 0u);
    }
    {
        SCOPED_TRACE("direct-streamlocal@openssh.com");
        auto streamlocal = std::make_shared<orvanta::ssh::UnixDomainSocketLocalForwardingChannel>(connection, local,
                                                                                           "/run/app.sock");
        protocol->openChannel(streamlocal);
        const auto bytes = posted().at(1).bytes;
        common::util::ByteArrayReader r(bytes);
        r.skip(1);
        EXPECT_EQ(r.readString(), "direct-streamlocal@openssh.com");
        r.skip(12);
        EXPECT_EQ(r.readString(), "/run/app.sock");
        EXPECT_EQ(r.readString(), "");
        EXPECT_EQ(r.readInt(), 0);
        EXPECT_EQ(r.available(), 0u);
    }
}

TEST_F(SocketForwardingChannelTest, BytesPassBothWaysWithinThePeersWindow) {
    open(100000, 16384);
    const auto up = pattern(250000, 1);
    std::thread writer([&] {
        try {
            peer->writeFully(up);
        } catch (...) { // a failed test closes the channel under it
        }
    });
    // Only the window's worth goes out until the peer adjusts it.
    ASSERT_TRUE(eventually([&] { return sentData().size() == 100000; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sentData().size(), 100000u);
    for (const auto& m : sent()) {
        if (m.id() == DATA) {
            EXPECT_LE(m.bytes.size() - 9, 16384u);
        }
    }
    inject(Payload(WINDOW_ADJUST).u32(channel->getLocalId()).u32(200000));
    ASSERT_TRUE(eventually([&] { return sentData().size() == up.size(); }));
    writer.join();
    EXPECT_EQ(sentData(), up);

    const auto down = pattern(300000, 2); // within our window of 327680
    peerData(down);
    std::vector<uint8_t> received(down.size());
    std::size_t got = 0;
    while (got < received.size()) got += static_cast<std::size_t>(peer->read(std::span(received).subspan(got)));
    EXPECT_EQ(received, down);
    // Written out, the window is given back each time an eighth of it has been used.
    // The last adjustment may go out just after the peer has read the bytes.
    EXPECT_TRUE(eventually([&] { return count(WINDOW_ADJUST) >= 1; }));
    EXPECT_TRUE(eventually([&] { return channel->getLocalWindow().getWindowSpace().longValue() >= 327680 / 8 * 7; }))
        << channel->getLocalWindow().getWindowSpace().longValue();
    EXPECT_EQ(channel->bytesIn(), 250000);
    // Counted once the write returns, which may be after the peer has read it all.
    EXPECT_TRUE(eventually([&] { return channel->bytesOut() == 300000; })) << channel->bytesOut();
    // Idle again, it holds no storage.
    EXPECT_TRUE(eventually([&] { return channel->heldBytes() == 0; })) << channel->heldBytes();
}

TEST_F(SocketForwardingChannelTest, DataOfOneTransportReadReachesTheSocketWhenTheReadEnds) {
    open();
    const auto down = pattern(60000, 7); // two packets
    {
        orvanta::nio::ReadBatch batch;
        peerData(down);
        EXPECT_FALSE(readable(50));
        EXPECT_EQ(channel->bytesOut(), 0);
        EXPECT_EQ(count(WINDOW_ADJUST), 0u);
    }
    EXPECT_EQ(channel->bytesOut(), 60000); // one write at the read's end
    std::vector<uint8_t> received(down.size());
    std::size_t got = 0;
    while (got < received.size()) got += static_cast<std::size_t>(peer->read(std::span(received).subspan(got)));
    EXPECT_EQ(received, down);

    // The peer's EOF in the same read: the socket's output ends after the bytes.
    const auto last = pattern(1000, 8);
    {
        orvanta::nio::ReadBatch batch;
        peerData(last);
        peerSends(CHANNEL_EOF);
    }
    EXPECT_EQ(readToEnd(), last);
}

TEST_F(SocketForwardingChannelTest, FullChannelCacheStopsReadingUntilItDrains) {
    open(0); // the peer gives no window: what is read stays in channelCache
    const auto up = pattern(8'000'000, 3); // more than every socket buffer holds
    std::atomic<bool> written{false};
    std::thread writer([&] {
        try {
            peer->writeFully(up);
            written = true;
        } catch (...) {
        }
    });
    // The cache fills (a packet of it may wait in the send for the window), then reading stops.
    EXPECT_TRUE(eventually([&] { return channel->bytesIn() >= 327680; }));
    std::this_thread::sleep_for(100ms);
    const int64_t taken = channel->bytesIn();
    EXPECT_LE(taken, 327680 + 32768);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(channel->bytesIn(), taken); // nothing more taken off the socket
    EXPECT_FALSE(written);
    inject(Payload(WINDOW_ADJUST).u32(channel->getLocalId()).u32(9'000'000));
    EXPECT_TRUE(eventually([&] { return sentData().size() == up.size(); }));
    writer.join();
    EXPECT_EQ(sentData(), up);
}

TEST_F(SocketForwardingChannelTest, FullSocketCacheHoldsTheWindowUntilTheSocketTakesIt) {
    open();
    local->setSendBufferSize(4096);
    const auto down = pattern(327680, 4);
    peerData(down);
    ASSERT_TRUE(dataDrained());
    std::this_thread::sleep_for(100ms);
    // The peer's data waits in socketCache: no window is given back for it.
    EXPECT_EQ(count(WINDOW_ADJUST), 0u);
    EXPECT_TRUE(channel->wantsWrite());
    std::vector<uint8_t> received(down.size());
    std::size_t got = 0;
    while (got < received.size()) got += static_cast<std::size_t>(peer->read(std::span(received).subspan(got)));
    EXPECT_EQ(received, down);
    EXPECT_TRUE(eventually([&] { return count(WINDOW_ADJUST) >= 1; }));
}

// The caches hold what waits in them, not their capacity: storage grows while
// the peer's window or the socket's reader lags and goes back once the bytes
// have left, or once the channel has closed with bytes still in it.
TEST_F(SocketForwardingChannelTest, CachesHoldWhatWaitsAndGiveItBack) {
    using orvanta::ssh::CachingDataWindow;
    const struct {
        const char* name;
        bool closeWithBytes;
    } rows[] = {{"drained", false}, {"closed with bytes in it", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (channel) {
            channel->close(true);
            std::tie(local, peer) = SocketChannel::pair();
            peer->configureBlocking(true);
        }
        open(0); // no window for the peer: what the socket gives waits in channelCache
        local->setSendBufferSize(4096); // and what the peer sends, in socketCache
        EXPECT_EQ(channel->heldBytes(), 0u);
        const auto up = pattern(200000, 11);
        std::thread writer([&] {
            try {
                peer->writeFully(up);
            } catch (...) {
            }
        });
        ASSERT_TRUE(eventually([&] { return channel->bytesIn() == 200000; }));
        writer.join();
        const auto down = pattern(300000, 12);
        peerData(down);
        ASSERT_TRUE(dataDrained());
        // channelCache holds the upload but for a packet in a send waiting for
        // the window, socketCache the download but for what the socket took.
        const std::size_t waiting = 200000 - 32768 + channel->getCache()->remaining();
        EXPECT_GE(channel->heldBytes(), waiting);
        EXPECT_LE(channel->heldBytes(), 200000 + channel->getCache()->remaining() + 200000 / 4 +
                                            4 * CachingDataWindow::LARGEST_BLOCK);
        if (row.closeWithBytes) {
            channel->close(true);
        } else {
            inject(Payload(WINDOW_ADJUST).u32(channel->getLocalId()).u32(1'000'000));
            ASSERT_TRUE(eventually([&] { return sentData().size() == up.size(); }));
            std::vector<uint8_t> received(down.size());
            std::size_t got = 0;
            while (got < received.size()) got += static_cast<std::size_t>(peer->read(std::span(received).subspan(got)));
            EXPECT_EQ(received, down);
            EXPECT_TRUE(channel->isOpen());
        }
        EXPECT_TRUE(eventually([&] { return channel->heldBytes() == 0; })) << channel->heldBytes();
    }
}

// A socket that takes everything: each top-up doubles the window and
// socketCache's capacity with it, up to their bound, so that the peer handles
// far fewer adjustments than at 320 KiB. The peer here sends all its window
// allows, and never has more window than we could cache.
TEST_F(SocketForwardingChannelTest, WindowGrowsToItsBoundWhileTheSocketKeepsUp) {
    using orvanta::ssh::SocketForwardingChannel;
    open();
    const auto down = pattern(8 * 1024 * 1024, 13);
    std::vector<uint8_t> received(down.size());
    std::thread reader([&] {
        std::size_t got = 0;
        try {
            while (got < received.size()) {
                const int64_t n = peer->read(std::span(received).subspan(got));
                if (n < 1) break;
                got += static_cast<std::size_t>(n);
            }
        } catch (...) {
        }
    });
    // A failed check ends the reader by closing the socket under it.
    const struct Join {
        std::thread& thread;
        std::shared_ptr<LocalForwardingChannel> channel;
        ~Join() {
            if (!thread.joinable()) return;
            channel->close(true);
            thread.join();
        }
    } join{reader, channel};
    // What the peer may still send as it sees it: our window and adjustments less its data.
    std::size_t at = 0;
    const auto peerWindow = [&] {
        const auto adjusts = adjustments();
        return 327680 + std::accumulate(adjusts.begin(), adjusts.end(), int64_t{0}) - static_cast<int64_t>(at);
    };
    while (at < down.size()) {
        // Read in this order, each figure is the one the check needs at its
        // worst: the cache only drains meanwhile, and its capacity never shrinks.
        const int64_t window = peerWindow();
        const auto cache = channel->getCache();
        const int64_t cached = static_cast<int64_t>(cache->remaining());
        const int64_t capacity = static_cast<int64_t>(cache->capacity());
        ASSERT_LE(window + cached, capacity) << "after " << at << " bytes";
        ASSERT_LE(capacity, SocketForwardingChannel::GROWN_WINDOW);
        ASSERT_LE(maximumWindow(), capacity);
        if (window <= 0) {
            ASSERT_TRUE(eventually([&] { return peerWindow() > 0; })) << "after " << at << " bytes";
            continue;
        }
        const std::size_t n = std::min<std::size_t>({32768, down.size() - at, static_cast<std::size_t>(window)});
        inject(Payload(DATA).u32(channel->getLocalId()).u32(static_cast<int64_t>(n))
                   .raw(std::string(down.begin() + static_cast<std::ptrdiff_t>(at),
                                    down.begin() + static_cast<std::ptrdiff_t>(at + n))));
        ASSERT_TRUE(dataDrained());
        at += n;
    }
    reader.join();
    EXPECT_EQ(received, down);
    EXPECT_EQ(maximumWindow(), SocketForwardingChannel::GROWN_WINDOW);
    EXPECT_EQ(channel->getCache()->capacity(), static_cast<std::size_t>(SocketForwardingChannel::GROWN_WINDOW));
    // At the bound, an adjustment every eighth of 2 MiB: some 35 for these
    // bytes, where the policy's window alone takes some 200.
    EXPECT_LE(adjustments().size(), 50u);
    EXPECT_TRUE(eventually([&] { return channel->heldBytes() == 0; })) << channel->heldBytes();
}

// While the peer's bytes wait for a slow reader, top-ups give back what was
// written, at the policy's window: the channel holds no more than before.
TEST_F(SocketForwardingChannelTest, WindowStaysWhileBytesWaitInTheSocketCache) {
    open();
    local->setSendBufferSize(4096);
    const auto down = pattern(327680, 14);
    peerData(down);
    ASSERT_TRUE(dataDrained());
    std::vector<uint8_t> received(down.size());
    std::size_t got = 0;
    // Small reads of most of it: top-ups fall due while bytes still wait.
    while (got < 250000) {
        const int64_t n = peer->read(std::span(received).subspan(got, std::min<std::size_t>(2048, 250000 - got)));
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(eventually([&] { return count(WINDOW_ADJUST) >= 1; }));
    EXPECT_TRUE(channel->getCache()->hasRemaining());
    EXPECT_EQ(maximumWindow(), 327680);
    EXPECT_EQ(channel->getCache()->capacity(), 327680u);
    for (const int64_t amount : adjustments()) EXPECT_LE(amount, 327680);
    while (got < received.size()) got += static_cast<std::size_t>(peer->read(std::span(received).subspan(got)));
    EXPECT_EQ(received, down);
}

TEST_F(SocketForwardingChannelTest, SocketEndOfStreamFirstStillTakesThePeersData) {
    open();
    peer->writeFully(pattern(5000, 5));
    peer->shutdownOutput();
    ASSERT_TRUE(eventually([&] { return count(CHANNEL_EOF) == 1; }));
    EXPECT_EQ(sentData(), pattern(5000, 5)); // the data before its EOF
    EXPECT_EQ(count(CLOSE), 0u);
    const auto reply = pattern(200000, 6);
    peerData(reply);
    peerSends(CHANNEL_EOF);
    EXPECT_EQ(readToEnd(), reply); // the whole reply, then the peer's EOF as the socket's end
    ASSERT_TRUE(eventually([&] { return count(CLOSE) == 1; }));
    EXPECT_TRUE(local->isOpen()); // closed whole once the peer has answered
    peerSends(CLOSE);
    EXPECT_TRUE(eventually([&] { return !local->isOpen(); }));
}

TEST_F(SocketForwardingChannelTest, PeersEndOfStreamFirstLetsTheSocketGoOnSending) {
    open();
    const auto reply = pattern(100000, 7);
    peerData(reply);
    peerSends(CHANNEL_EOF);
    EXPECT_EQ(readToEnd(), reply); // shut down for writing once written
    EXPECT_EQ(count(CLOSE), 0u);
    const auto upload = pattern(150000, 8);
    peer->writeFully(upload);
    ASSERT_TRUE(eventually([&] { return sentData() == upload; }));
    peer->shutdownOutput();
    ASSERT_TRUE(eventually([&] { return count(CLOSE) == 1; }));
    const auto ids = sentIds();
    EXPECT_LT(std::find(ids.begin(), ids.end(), CHANNEL_EOF), std::find(ids.begin(), ids.end(), CLOSE));
}

TEST_F(SocketForwardingChannelTest, CloseBeforeEofStillWritesWhatArrived) {
    open();
    const auto data = pattern(200000, 9);
    peerData(data);
    peerSends(CLOSE);
    EXPECT_EQ(readToEnd(), data);
    ASSERT_TRUE(eventually([&] { return count(CLOSE) == 1; }));
    EXPECT_TRUE(eventually([&] { return channel->getCloseFuture()->isDone(); }));
    EXPECT_TRUE(eventually([&] { return !local->isOpen(); }));
}

TEST_F(SocketForwardingChannelTest, WriteErrorClosesTheChannel) {
    open();
    peer->close(); // gone both ways: the socket's end of stream, then a failed write
    ASSERT_TRUE(eventually([&] { return count(CHANNEL_EOF) == 1; }));
    peerData(pattern(100000, 10));
    ASSERT_TRUE(eventually([&] { return count(CLOSE) == 1; }));
    peerSends(CLOSE);
    EXPECT_TRUE(eventually([&] { return !local->isOpen(); }));
}

TEST_F(SocketForwardingChannelTest, ChannelRequestsAreRefused) {
    open();
    const struct {
        const char* name;
        bool wantReply;
        std::size_t failures;
    } rows[] = {{"without reply: no answer", false, 0}, {"with reply: FAILURE", true, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = count(FAILURE);
        inject(Payload(REQUEST).u32(channel->getLocalId()).str("env").byte(row.wantReply ? 1 : 0).str("A").str("b"));
        ASSERT_TRUE(eventually([&] { return count(FAILURE) == before + row.failures; }));
    }
    EXPECT_TRUE(channel->isOpen());
}

} // namespace
} // namespace channel_test
