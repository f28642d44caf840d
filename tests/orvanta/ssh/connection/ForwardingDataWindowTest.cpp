// A forwarding cache over a real socket pair: every cached byte stays
// reachable, in order, whatever mix of socket reads (some finding nothing),
// partial takes, socket writes, puts and gets reaches it, and it holds storage
// only for what waits.
#include "orvanta/ssh/ForwardingDataWindow.hpp"

#include "common/nio/SocketChannel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using common::nio::SocketChannel;
using orvanta::ssh::CachingDataWindow;
using orvanta::ssh::ForwardingDataWindow;

// Bytes from..from+n of a stream (one per seed), so that a byte out of place
// shows: slices of one random table whose length is prime, cheap to make.
std::vector<uint8_t> streamBytes(uint64_t from, std::size_t n, uint32_t seed) {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(1'000'003);
        std::mt19937 random(12345);
        for (auto& b : t) b = static_cast<uint8_t>(random());
        return t;
    }();
    std::vector<uint8_t> out(n);
    std::size_t at = static_cast<std::size_t>((from + uint64_t{seed} * 7919) % table.size());
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(n - done, table.size() - at);
        std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(at), k, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += k;
        at = 0;
    }
    return out;
}

// The cache over one end of a socket pair; the test plays the other end.
struct CacheOverSocket {
    explicit CacheOverSocket(std::size_t capacity) : cache(capacity) {
        std::tie(local, peer) = SocketChannel::pair();
    }
    // The peer writes n more bytes of its stream; they wait in the socket.
    void peerSends(std::size_t n) {
        const auto bytes = streamBytes(sent, n, 1);
        std::size_t at = 0;
        while (at < n) {
            const int64_t k = peer->write(std::span<const uint8_t>(bytes).subspan(at));
            if (k < 1) throw std::runtime_error("the socket took no more");
            at += static_cast<std::size_t>(k);
        }
        sent += n;
    }
    std::size_t takeChecked(std::size_t n) {
        std::vector<uint8_t> out(n);
        const std::size_t k = cache.take(out);
        out.resize(k);
        EXPECT_EQ(out, streamBytes(taken, k, 1));
        taken += k;
        return k;
    }

    ForwardingDataWindow cache;
    std::shared_ptr<SocketChannel> local, peer;
    uint64_t sent = 0, taken = 0;
};

// A read that found nothing while the cache was nearly full, then a partial
// take, a later read and a take that drained the oldest block exactly: the
// bytes read after it must still come out, by take and by write alike.
TEST(ForwardingDataWindowTest, BytesReadAfterAReadThatFoundNothingStayReachable) {
    for (const bool byWrite : {false, true}) {
        SCOPED_TRACE(byWrite ? "written to the socket" : "taken");
        CacheOverSocket s(65536 + 1024);
        s.peerSends(65536);
        ASSERT_EQ(s.cache.read(*s.local), 65536);
        ASSERT_EQ(s.cache.read(*s.local), 0); // nothing there
        ASSERT_EQ(s.takeChecked(30000), 30000u);
        s.peerSends(20000);
        ASSERT_EQ(s.cache.read(*s.local), 20000);
        ASSERT_EQ(s.takeChecked(35536), 35536u);
        ASSERT_EQ(s.cache.remaining(), 20000u);
        if (byWrite) {
            EXPECT_EQ(s.cache.write(*s.local), 20000);
            std::vector<uint8_t> out(20000);
            std::size_t got = 0;
            while (got < out.size()) {
                const int64_t k = s.peer->read(std::span(out).subspan(got));
                ASSERT_GT(k, 0);
                got += static_cast<std::size_t>(k);
            }
            EXPECT_EQ(out, streamBytes(s.taken, 20000, 1));
        } else {
            EXPECT_EQ(s.takeChecked(20000), 20000u);
        }
        EXPECT_EQ(s.cache.remaining(), 0u);
        EXPECT_EQ(s.cache.storedBytes(), 0u);
    }
}

// A grown capacity lets reads fill the cache further; a smaller one changes
// nothing, and storage still follows only what waits.
TEST(ForwardingDataWindowTest, GrownCapacityTakesMoreAndNeverShrinks) {
    CacheOverSocket s(65536);
    s.peerSends(100000);
    while (s.cache.read(*s.local) > 0) {
    }
    ASSERT_EQ(s.cache.remaining(), 65536u);
    ASSERT_TRUE(s.cache.isFull());
    const struct {
        const char* name;
        std::size_t capacity, after, cached;
    } rows[] = {{"grown", 131072, 131072, 100000}, {"smaller: unchanged", 1000, 131072, 100000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::scoped_lock lock(s.cache.monitor());
            s.cache.growCapacityLocked(row.capacity);
        }
        EXPECT_EQ(s.cache.capacity(), row.after);
        while (s.cache.read(*s.local) > 0) {
        }
        EXPECT_EQ(s.cache.remaining(), row.cached);
        EXPECT_FALSE(s.cache.isFull());
        EXPECT_LE(s.cache.storedBytes(), row.cached + CachingDataWindow::LARGEST_BLOCK);
    }
    EXPECT_EQ(s.takeChecked(100000), 100000u);
    EXPECT_EQ(s.cache.storedBytes(), 0u);
}

// Seeded random runs against a plain byte queue. After every step: the same
// count cached, every take gives all it asks for up to what is cached, bytes
// leave in order, storage is bounded by what waits, and none is held once drained.
TEST(ForwardingDataWindowTest, RandomMixesKeepEveryByteReachableAndHoldOnlyWhatWaits) {
    constexpr int STEPS = 3000;
    const std::size_t capacities[] = {65536 + 1024, 327680, 20000};
    const uint32_t seeds[] = {1, 2, 3, 4, 5, 6};
    for (const std::size_t capacity : capacities) {
        for (const uint32_t seed : seeds) {
            std::ostringstream where;
            where << "capacity " << capacity << " seed " << seed;
            SCOPED_TRACE(where.str());
            CacheOverSocket s(capacity);
            s.local->setSendBufferSize(8192); // writes to the socket take part of what waits
            std::deque<uint8_t> model;   // what the cache holds, oldest first
            std::deque<uint8_t> inSocket; // what the peer sent and the cache has not read
            uint64_t peerSent = 0, putCount = 0;
            std::mt19937 random(seed);
            const auto size = [&](std::size_t most) {
                // Mostly around the block sizes and the room left, sometimes tiny.
                switch (random() % 4) {
                case 0: return std::size_t{1} + random() % 64;
                case 1: return std::size_t{1} + random() % std::max<std::size_t>(most, 1);
                case 2: return std::size_t{16384} + random() % 3 - 1;
                default: return std::size_t{1} + random() % 70000;
                }
            };
            const auto expectTaken = [&](const std::vector<uint8_t>& out) {
                ASSERT_LE(out.size(), model.size());
                ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin())) << "bytes out of order";
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(out.size()));
            };
            for (int step = 0; step < STEPS && !testing::Test::HasFatalFailure(); ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                const std::size_t room = capacity - model.size();
                switch (random() % 7) {
                case 0: { // the peer sends; the bytes wait in the socket
                    if (inSocket.size() > 100000) break;
                    const auto bytes = streamBytes(peerSent, size(room + 1), seed);
                    std::size_t at = 0;
                    while (at < bytes.size()) {
                        const int64_t k = s.peer->write(std::span<const uint8_t>(bytes).subspan(at));
                        if (k < 1) break;
                        at += static_cast<std::size_t>(k);
                    }
                    inSocket.insert(inSocket.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
                    peerSent += at;
                    break;
                }
                case 1:
                case 2: { // a socket read, finding nothing when the socket is empty
                    const int64_t n = s.cache.read(*s.local);
                    ASSERT_GE(n, 0);
                    // At most the room, in one piece: the newest block's free tail may hold less.
                    ASSERT_LE(static_cast<std::size_t>(n),
                              std::min({inSocket.size(), room, ForwardingDataWindow::READ_LIMIT}));
                    if (!inSocket.empty() && room > 0) {
                        ASSERT_GT(n, 0) << "a read with room and bytes waiting took none";
                    }
                    model.insert(model.end(), inSocket.begin(), inSocket.begin() + n);
                    inSocket.erase(inSocket.begin(), inSocket.begin() + n);
                    break;
                }
                case 3: { // a partial take
                    const std::size_t wanted = size(model.size());
                    std::vector<uint8_t> out(wanted);
                    out.resize(s.cache.take(out));
                    ASSERT_EQ(out.size(), std::min(wanted, model.size())) << "cached bytes out of reach";
                    expectTaken(out);
                    break;
                }
                case 4: { // a write to the socket, which takes what its small buffer holds
                    const int64_t n = s.cache.write(*s.local);
                    ASSERT_GE(n, 0);
                    if (!model.empty()) {
                        ASSERT_GT(n, 0) << "cached bytes out of reach of the socket";
                    }
                    std::vector<uint8_t> out(static_cast<std::size_t>(n));
                    std::size_t got = 0;
                    while (got < out.size()) {
                        const int64_t k = s.peer->read(std::span(out).subspan(got));
                        ASSERT_GT(k, 0);
                        got += static_cast<std::size_t>(k);
                    }
                    expectTaken(out);
                    break;
                }
                case 5: { // a put from the channel side, within the room left
                    if (room == 0) break;
                    const auto bytes = streamBytes(putCount, std::min(size(room), room), seed + 100);
                    putCount += bytes.size();
                    s.cache.put(bytes);
                    model.insert(model.end(), bytes.begin(), bytes.end());
                    break;
                }
                default: { // a get, only while something is cached (an empty open cache waits)
                    if (model.empty()) break;
                    const std::size_t wanted = size(model.size());
                    std::vector<uint8_t> out(wanted);
                    out.resize(s.cache.get(out));
                    ASSERT_EQ(out.size(), std::min(wanted, model.size()));
                    expectTaken(out);
                    break;
                }
                }
                ASSERT_EQ(s.cache.remaining(), model.size());
                const std::size_t held = s.cache.storedBytes();
                if (model.empty()) {
                    ASSERT_EQ(held, 0u) << "storage kept once drained";
                }
                // The oldest block's spent head, the newest's free tail and
                // the little left at the end of blocks a read passed over.
                ASSERT_LE(held, model.size() + model.size() / 4 + 2 * CachingDataWindow::LARGEST_BLOCK)
                    << "storage beyond what waits, cached " << model.size();
            }
            if (testing::Test::HasFatalFailure()) {
                ADD_FAILURE() << "failed with seed " << seed << " capacity " << capacity;
                return;
            }
        }
    }
}

} // namespace
