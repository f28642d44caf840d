// Windows and the receive cache as the peer sees them: data counted when read,
// adjustments back to the maximum, the window enforced on arrival, and the
// streams draining what arrived before an EOF or a close.
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"

#include "ChannelTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <span>
#include <string>

namespace channel_test {
namespace {

// Adds two shorthands to the fixture: one reads back what the channel granted the peer, the other
// reads through the stream as an application would. Tests that loop over rows call make() for each
// row, which gives them a new transport with an empty list of posted messages.
class ChannelWindowTest : public ChannelFixture {
protected:
    // The amounts of the WINDOW_ADJUSTs posted from index `from` on.
    std::vector<int64_t> adjustments(std::size_t from = 0) const {
        // Reads the transport's list from the given index on, so a caller that remembers the last
        // length gets the new adjustments only and counts none twice.
        std::vector<int64_t> out;
        for (std::size_t i = from; i < transport->posted().size(); ++i) {
            const Posted message{transport->writeMessage(i)};
            // The amount sits at offset 5, behind the one-byte message id and the four-byte
            // channel number.
            if (message.id() == WINDOW_ADJUST) out.push_back(message.u32(5));
        }
        return out;
    }
    // Blocks while nothing is cached and the stream has not ended, and may return fewer bytes than
    // asked for, so callers compare the result with what they know is waiting.
    int64_t readInto(ProbeChannel& channel, std::size_t length) {
        std::vector<uint8_t> buffer(length);
        return channel.getInputStream()->read(buffer, 0, length);
    }
};

// With a window of 1000 and a minimum of 500, reading 600 leaves 400, below the minimum, so 600
// are given back. Reading 500 leaves exactly 500: that is given back if the cache is now empty,
// but not while 500 bytes still wait. Reading 400 leaves 600 and posts nothing.
TEST_F(ChannelWindowTest, ReadsGiveTheWindowBackToItsMaximum) {
    const struct {
        const char* name;
        std::size_t arrive, read;
        std::vector<int64_t> adjusts;
    } rows[] = {
        {"BelowMinimumAfterRead", 1000, 600, {600}},
        {"AtMinimumWithNothingCached", 500, 500, {500}}, // the stream's test is less than or equal
        {"AtMinimumWithBytesCached", 1000, 500, {}},     // the window's test is strictly below
        {"AboveMinimum", 1000, 400, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row with an empty list of posted messages, so adjustments() can count from
        // index 0.
        make();
        auto channel = std::make_shared<ProbeChannel>(1000, 500);
        openOurs(channel);
        injectData(*channel, std::string(row.arrive, 'a'));
        EXPECT_EQ(channel->getLocalWindow().getWindowSpace().longValue(), 1000); // nothing counted on arrival
        EXPECT_EQ(readInto(*channel, row.read), static_cast<int64_t>(row.read));
        EXPECT_EQ(adjustments(), row.adjusts);
        // Summed so that rows with and without an adjustment share one check: 1000 - 600 + 600 is
        // 1000 again, while 1000 - 400 + 0 stays at 600.
        const int64_t adjusted = std::accumulate(row.adjusts.begin(), row.adjusts.end(), int64_t{0});
        EXPECT_EQ(channel->getLocalWindow().getWindowSpace().longValue(),
                  1000 - static_cast<int64_t>(row.read) + adjusted);
    }
}

// A raised maximum is what the next adjustment tops the window up to; a lower one changes nothing.
TEST(ChannelDataWindowTest, RaisedMaximumSetsTheNextAdjustment) {
    using common::util::UnsignedInteger32;
    orvanta::ssh::ChannelDataWindow window(UnsignedInteger32(1000), UnsignedInteger32(1000), UnsignedInteger32(500),
                                           32768);
    // The methods ending in Locked expect the caller to hold this monitor, so the test keeps it
    // for its whole length.
    std::scoped_lock lock(window.monitor());
    // Leaves 400 of 1000, so topping up to the maximum takes 600.
    window.consumeLocked(600);
    EXPECT_EQ(window.getAdjustCountLocked().longValue(), 600);
    const struct {
        const char* name;
        // The rows run in order on one window and build on each other: after the raise to 4000 the
        // adjustment is 4000 - 400 = 3600, and the later request for 2000 leaves both figures as
        // they were.
        int64_t raise, maximum, adjust;
    } rows[] = {{"raised", 4000, 4000, 3600}, {"lower: unchanged", 2000, 4000, 3600}, {"same", 4000, 4000, 3600}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        window.raiseMaximumLocked(UnsignedInteger32(row.raise));
        EXPECT_EQ(window.getMaximumWindowSpace().longValue(), row.maximum);
        EXPECT_EQ(window.getAdjustCountLocked().longValue(), row.adjust);
    }
    // 400 plus 3600 fills the window to the raised maximum, after which there is nothing left to
    // give back.
    window.adjustLocked(window.getAdjustCountLocked());
    EXPECT_EQ(window.getWindowSpaceLocked().longValue(), 4000);
    EXPECT_EQ(window.getAdjustCountLocked().longValue(), 0);
}

TEST_F(ChannelWindowTest, ClosedChannelSendsNoAdjustment) {
    auto channel = std::make_shared<ProbeChannel>(1000, 500);
    openOurs(channel);
    injectData(*channel, std::string(1000, 'a'));
    // Taken while the channel is still open; the cached bytes are then read through it after the
    // close.
    const auto stream = channel->getInputStream();
    channel->close();
    std::vector<uint8_t> buffer(1000);
    // On an open channel this read would bring the space to 0, well below the minimum of 500, and
    // post an adjustment. Once our side has closed, the bytes are still delivered but nothing is
    // granted.
    EXPECT_EQ(stream->read(buffer, 0, 1000), 1000);
    EXPECT_TRUE(adjustments().empty());
}

// F31B: the peer may send only what it was given; beyond it the connection ends.
TEST_F(ChannelWindowTest, DataBeyondTheWindowEndsTheConnection) {
    // Each row goes past the limit by a single byte. In the second, 600 unread bytes leave 400 for
    // the peer, so 401 is too much. In the third, 700 bytes of extended data leave 300, which
    // shows that both kinds draw on one window.
    const struct {
        const char* name;
        std::vector<std::pair<uint8_t, std::size_t>> arrivals; // message id, length
        std::string reason;
    } rows[] = {
        {"OneMessageTooLong", {{DATA, 1001}}, "Data length of 1001 bytes exceeded available window space of 1000 bytes."},
        {"CachedBytesStillCount", {{DATA, 600}, {DATA, 401}},
         "Data length of 401 bytes exceeded available window space of 400 bytes."},
        {"ExtendedDataCounts", {{EXTENDED, 700}, {DATA, 301}},
         "Data length of 301 bytes exceeded available window space of 300 bytes."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        // Nothing is read in this test, so no adjustment can widen the window between the
        // arrivals.
        auto channel = std::make_shared<ProbeChannel>(1000, 10);
        openOurs(channel);
        for (const auto& [id, length] : row.arrivals) {
            Payload payload(id);
            // Channel 0 is the first id that a newly made protocol hands out.
            payload.u32(0);
            // Extended data carries a type code between the channel number and the length; plain
            // data does not.
            if (id == EXTENDED) payload.u32(1);
            inject(payload.u32(static_cast<int64_t>(length)).raw(std::string(length, 'z')));
            // Each arrival is fully handled before the next, so the second is measured against the
            // space the first one left.
            ASSERT_TRUE(dataDrained());
        }
        const auto disconnects = transport->disconnects();
        // Exactly one disconnect: the overrun is reported once, and the reason names the space
        // that was really left.
        ASSERT_EQ(disconnects.size(), 1u);
        EXPECT_EQ(disconnects[0].first, 2);
        EXPECT_EQ(disconnects[0].second, row.reason);
        // What fitted stays; the overrun is not cached.
        const std::size_t cached = row.arrivals.front().first == DATA && row.arrivals.size() > 1 ? 600 : 0;
        EXPECT_EQ(channel->getCache()->remaining(), cached);
    }
}

// A seeded run of arrivals within the peer's window and reads of any size: the
// window the peer holds is always the local space less what is cached.
TEST_F(ChannelWindowTest, PeerWindowMatchesSpaceLessCachedThroughoutARandomRun) {
    auto channel = std::make_shared<ProbeChannel>(65536, 16384, 32768);
    openOurs(channel);
    // A fixed seed makes the run repeatable, so a step number from a failure leads back to the
    // same state.
    std::mt19937 random(20261219);
    // The test's own account of what the peer may still send: less for each arrival, more for each
    // adjustment it sees posted.
    int64_t peerWindow = 65536;
    std::size_t seen = 0;
    std::string sentBytes, readBytes;
    const auto stream = channel->getInputStream();
    for (int step = 0; step < 1500; ++step) {
        if (peerWindow > 0 && random() % 2 == 0) {
            // The length stays within the peer's window and the packet size, so the run must not
            // cause a disconnect. Zero is allowed, which covers empty messages too.
            const auto length = std::uniform_int_distribution<int64_t>(0, std::min<int64_t>(peerWindow, 32768))(random);
            std::string bytes(static_cast<std::size_t>(length), '\0');
            for (auto& b : bytes) b = static_cast<char>('a' + random() % 26);
            // Returns only after the data queue has run, so the cache already holds the bytes when
            // the figures are compared below.
            injectData(*channel, bytes);
            peerWindow -= length;
            sentBytes += bytes;
        } else if (stream->available() > 0) {
            // Sizes run from 1 to 40000, beyond one packet, so reads end inside a message as well
            // as across several. Some bytes are known to be waiting, so the read does not block.
            std::vector<uint8_t> buffer(std::uniform_int_distribution<std::size_t>(1, 40000)(random));
            const auto n = stream->read(buffer, 0, buffer.size());
            ASSERT_GT(n, 0);
            readBytes.append(buffer.begin(), buffer.begin() + n);
        }
        for (const auto amount : adjustments(seen)) peerWindow += amount;
        // Moved on after the adjustments were added, so the next step starts at messages not yet
        // counted.
        seen = transport->posted().size();
        const int64_t space = channel->getLocalWindow().getWindowSpace().longValue();
        const auto cached = static_cast<int64_t>(channel->getCache()->remaining());
        // For example, 30000 bytes arriving in a full window leave the peer 35536, while the local
        // space is still 65536 with 30000 cached. Reading them all lowers the space to 35536 and
        // the cache to 0, and the two sides still agree.
        ASSERT_EQ(peerWindow, space - cached) << "step " << step;
        ASSERT_GE(peerWindow, 0);
        ASSERT_LE(space, 65536);
    }
    EXPECT_TRUE(transport->disconnects().empty());
    // Empties the cache before the comparison, since the run may stop with bytes that arrived and
    // were not yet read.
    while (stream->available() > 0) {
        std::vector<uint8_t> buffer(65536);
        const auto n = stream->read(buffer, 0, buffer.size());
        readBytes.append(buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(readBytes, sentBytes); // every byte once, in order
}

TEST_F(ChannelWindowTest, CachedBytesStayReadableAfterEof) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel);
    injectData(*channel, std::string(300, 'e'));
    inject(Payload(CHANNEL_EOF).u32(0));
    ASSERT_TRUE(dataDrained());
    const auto stream = channel->getInputStream();
    // The EOF does not discard what came before it.
    EXPECT_EQ(stream->available(), 300);
    EXPECT_EQ(readInto(*channel, 200), 200);
    EXPECT_EQ(stream->available(), 100);
    // Asked for 200 with 100 left, the read returns the short count; the end is reported only by
    // the read after it.
    EXPECT_EQ(readInto(*channel, 200), 100);
    EXPECT_EQ(stream->available(), 0);
    EXPECT_EQ(stream->read(), -1);
}

TEST_F(ChannelWindowTest, CachedBytesStayReadableAfterTheClose) {
    // The stream may be taken on either side of the close, and both must deliver the same bytes,
    // so an application that is slow to ask for it loses nothing.
    for (const bool streamFirst : {true, false}) {
        SCOPED_TRACE(streamFirst ? "StreamTakenBeforeTheClose" : "StreamTakenAfterTheClose");
        make();
        auto channel = std::make_shared<ProbeChannel>();
        openOurs(channel);
        std::shared_ptr<orvanta::ssh::ChannelNG::ChannelInputStream> stream;
        if (streamFirst) stream = channel->getInputStream();
        injectData(*channel, "abc");
        inject(Payload(CLOSE).u32(0));
        ASSERT_TRUE(eventually([&] { return channel->getCloseFuture()->isDone(); }));
        // Waits for the free hook as well as the close future, so the reads below meet a channel
        // that is completely finished.
        ASSERT_TRUE(eventually([&] { return channel->freed.load() == 1; }));
        if (!streamFirst) stream = channel->getInputStream();
        // Asking again gives the same stream, not a second reader on the cache.
        EXPECT_EQ(channel->getInputStream(), stream);
        EXPECT_EQ(stream->available(), 3);
        EXPECT_EQ(stream->read(), 'a');
        std::vector<uint8_t> rest(8);
        // Two of the three bytes are left after the single read, so a request for 8 returns 2.
        EXPECT_EQ(stream->read(rest, 0, rest.size()), 2);
        EXPECT_EQ(stream->read(), -1);
        // Once the end has been read, the stream counts as closed and asking what is available
        // fails instead of answering 0.
        EXPECT_THROW(stream->available(), common::util::IOException);
        // Called a second time to check the text, because EXPECT_THROW looks at the type only.
        try {
            stream->available();
        } catch (const common::util::IOException& e) {
            EXPECT_STREQ(e.what(), "Stream closed.");
        }
    }
    // Nothing left when it closed: there is no stream to give.
    make();
    auto empty = std::make_shared<ProbeChannel>();
    openOurs(empty);
    // Nothing arrived on this channel, so after the close there are no bytes to keep a stream for.
    empty->close(true);
    ASSERT_TRUE(eventually([&] { return empty->freed.load() == 1; }));
    try {
        empty->getInputStream();
        ADD_FAILURE() << "a stream for a closed channel";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Channel is closed");
    }
}

TEST_F(ChannelWindowTest, StreamClosedByTheApplicationDrainsThenEnds) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel);
    const auto stream = channel->getInputStream();
    EXPECT_EQ(channel->getInputStream(), stream);
    injectData(*channel, "xy");
    // Closing the stream stops new bytes from being placed but keeps the two already cached.
    stream->close();
    EXPECT_EQ(stream->available(), 2);
    // Goes through getInputStream() again and still reaches the closed stream, so the remaining
    // bytes can be drained from it.
    EXPECT_EQ(readInto(*channel, 10), 2);
    EXPECT_EQ(stream->read(), -1);
    // Data after the stream closed cannot be placed: the channel closes rather than drop it.
    injectData(*channel, "late");
    EXPECT_TRUE(logged(common::logger::LogLevel::ERROR,
                       "Attempt to write data to channel cache failed because the cache is closed"));
    // The last message posted is our own CLOSE, so the peer learns that the channel is over.
    EXPECT_EQ(postedIds().back(), CLOSE);
}

TEST_F(ChannelWindowTest, ReadWaitsForDataOrTheEnd) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel);
    const auto stream = channel->getInputStream();
    // Reads on a second thread, because the call is expected to block until the test injects
    // something.
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(16);
        return stream->read(buffer, 0, buffer.size());
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    injectData(*channel, "hello");
    // Five bytes are enough to end a read of 16: it returns what has come and does not wait for
    // the buffer to fill.
    EXPECT_EQ(reader.get(), 5);
    // The reader may start before or after the EOF is handled; the answer has to be -1 both ways,
    // so no ordering is needed here.
    auto ended = std::async(std::launch::async, [&] { return stream->read(); });
    inject(Payload(CHANNEL_EOF).u32(0));
    EXPECT_EQ(ended.get(), -1);
}

// A read allows the context's ReplyTimeout of silence and then names what it
// awaited; readWithin answers 0 after the caller's own bound; with
// ReplyTimeout 0 a read waits as long as the peer is silent. The stream
// reads on afterwards.
TEST_F(ChannelWindowTest, ReadsAllowTheReplyBoundOfSilence) {
    using Stream = orvanta::ssh::ChannelNG::ChannelInputStream;
    // The second row sets a ReplyTimeout of 30 s beside its own bound of 300 ms, so a quick 0
    // shows that the caller's bound decided. Running out is an error for read but an ordinary
    // count of 0 for readWithin.
    const struct {
        const char* name;
        int32_t replySeconds;
        std::function<int64_t(Stream&, std::span<uint8_t>)> read;
        std::chrono::milliseconds atLeast;
        std::string outcome; // the failure, or the count as text
    } rows[] = {
        {"read", 1, [](Stream& s, std::span<uint8_t> b) { return s.read(b); }, 1000ms,
         "The server did not answer within 1000 ms: data on channel 0"},
        {"readWithin", 30, [](Stream& s, std::span<uint8_t> b) { return s.readWithin(b, 300ms); }, 300ms, "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before make(), so the protocol and channel built for this row start out with the new
        // timeout; the context itself is kept from row to row.
        context->setReplyTimeoutSeconds(row.replySeconds);
        make();
        auto channel = std::make_shared<ProbeChannel>();
        openOurs(channel);
        const auto stream = channel->getInputStream();
        std::vector<uint8_t> buffer(16);
        const auto start = std::chrono::steady_clock::now();
        std::string outcome;
        try {
            outcome = std::to_string(row.read(*stream, buffer));
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_GE(took, row.atLeast);
        // The upper limit catches a read that ends by some longer bound, such as the 30 s
        // ReplyTimeout in the second row.
        EXPECT_LT(took, row.atLeast + 1s);
        injectData(*channel, "late");
        // A timeout costs the reader only that one call: the stream stays usable and bytes
        // arriving later are delivered to the next read.
        EXPECT_EQ(stream->read(buffer), 4);
        EXPECT_TRUE(channel->isOpen());
    }
    context->setReplyTimeoutSeconds(0);
    make();
    auto unbounded = std::make_shared<ProbeChannel>();
    openOurs(unbounded);
    const auto stream = unbounded->getInputStream();
    EXPECT_EQ(stream->read(std::span<uint8_t>()), 0); // nothing asked for: no wait
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(16);
        return stream->read(buffer);
    });
    // Longer than the 1000 ms bound of the first row, so a timeout left over from the rows above
    // would show up here.
    EXPECT_EQ(reader.wait_for(1500ms), std::future_status::timeout);
    injectData(*unbounded, "slow");
    EXPECT_EQ(reader.get(), 4);
}

// A cancelled tool call ends a read at once, bounded or not.
TEST_F(ChannelWindowTest, ACancelledCallEndsARead) {
    using Stream = orvanta::ssh::ChannelNG::ChannelInputStream;
    // Each way of waiting is covered: without a bound, with the context's 30 s, and with the
    // caller's own 20 s. All of these are far beyond the second allowed for the cancellation.
    const struct {
        const char* name;
        int32_t replySeconds;
        std::function<int64_t(Stream&, std::span<uint8_t>)> read;
    } rows[] = {
        {"read, no bound", 0, [](Stream& s, std::span<uint8_t> b) { return s.read(b); }},
        {"read, bounded", 30, [](Stream& s, std::span<uint8_t> b) { return s.read(b); }},
        {"readWithin", 30, [](Stream& s, std::span<uint8_t> b) { return s.readWithin(b, 20000ms); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        context->setReplyTimeoutSeconds(row.replySeconds);
        make();
        auto channel = std::make_shared<ProbeChannel>();
        openOurs(channel);
        const auto stream = channel->getInputStream();
        const auto cancellation = std::make_shared<common::util::Cancellation>();
        // Stamped on the reader's thread as soon as the read ends, so the time the test thread
        // needs to notice the result is not counted. It is atomic because both threads use it.
        std::atomic<std::chrono::steady_clock::time_point> ended{};
        auto reader = std::async(std::launch::async, [&] {
            // Belongs to the reading thread and ends with the task, so the test's own read further
            // down is not cancelled.
            common::util::Cancellation::Scope bound(cancellation);
            std::vector<uint8_t> buffer(16);
            std::string outcome;
            try {
                outcome = std::to_string(row.read(*stream, buffer));
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            ended = std::chrono::steady_clock::now();
            return outcome;
        });
        // Makes sure that the read is waiting before the cancel, so the row tests an interrupted
        // wait and not a call refused at its start.
        ASSERT_EQ(reader.wait_for(300ms), std::future_status::timeout);
        const auto cancelledAt = std::chrono::steady_clock::now();
        cancellation->cancel();
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(reader.get(), "Cancelled by the client");
        EXPECT_LT(ended.load() - cancelledAt, 1s); // prompt, not at a bound
        injectData(*channel, "after");
        std::vector<uint8_t> buffer(16);
        // The cancellation ended one call and not the stream: what arrives afterwards can be read
        // by another.
        EXPECT_EQ(stream->read(buffer), 5);
    }
}

// A reader that takes whole frames seldom finds the cache empty: the storage
// still follows what waits in it, not how far the bytes have travelled.
TEST_F(ChannelWindowTest, CacheNeverEmptiedKeepsStorageNearWhatItHolds) {
    // The 16 MiB window is more than the 201 packets of this test need (about 6.3 MiB), so the run
    // does not depend on adjustments.
    auto channel = std::make_shared<ProbeChannel>(16 * 1024 * 1024, 1024 * 1024);
    openOurs(channel);
    const auto cache = channel->getCache();
    const std::string packet(32768, 'p');
    // One packet is put in ahead of the loop, so the cache holds 65536 bytes after each arrival
    // and 32768 after each read, and is not empty at any point in between.
    injectData(*channel, packet);
    std::size_t most = cache->remaining();
    for (int round = 0; round < 200; ++round) {
        injectData(*channel, packet);
        most = std::max(most, cache->remaining());
        ASSERT_EQ(readInto(*channel, 32768), 32768);
        // The most that ever waits is 65536, so the limit is 131072. Storage released only when
        // the cache runs empty would have grown to 163840 by the fifth packet and failed here.
        EXPECT_LE(cache->storedBytes(), 2 * most) << "round " << round;
    }
    EXPECT_EQ(cache->remaining(), 32768u);
}

// The cache's capacity is the maximum window, yet it holds memory only for bytes waiting.
TEST_F(ChannelWindowTest, CacheHoldsMemoryOnlyForWaitingBytes) {
    auto channel = std::make_shared<ProbeChannel>(16 * 1024 * 1024, 1024 * 1024);
    openOurs(channel);
    const auto cache = channel->getCache();
    // The capacity is only the limit on what may wait; the next check shows that no storage stands
    // behind it yet.
    EXPECT_EQ(cache->capacity(), 16u * 1024 * 1024);
    EXPECT_EQ(cache->storedBytes(), 0u);
    injectData(*channel, std::string(10000, 'm'));
    EXPECT_GE(cache->storedBytes(), 10000u);
    // Allows up to twice the waiting bytes, so the cache may round its storage up but may not
    // reserve a large block for a small arrival.
    EXPECT_LE(cache->storedBytes(), 20000u);
    EXPECT_EQ(readInto(*channel, 10000), 10000);
    // Reading the last byte gives all the storage back.
    EXPECT_EQ(cache->storedBytes(), 0u);
}

// A channel whose cache gets storage for a number of blocks only.
class StarvedChannel : public ProbeChannel {
public:
    // The cache has to be made again in this body. While the base class is being constructed, a
    // virtual call does not reach the override below, and blocks_ has no value yet.
    explicit StarvedChannel(int blocks) : ProbeChannel(327680, 32768), blocks_(blocks) { remakeCache(); }

protected:
    class StarvedCache final : public orvanta::ssh::CachingDataWindow {
    public:
        StarvedCache(std::size_t capacity, int blocks) : CachingDataWindow(capacity), blocks_(blocks) {}

    protected:
        // Fails as a real allocation would once the count is used up. With one block allowed, the
        // first call lowers the count to 0 and succeeds, and the second throws.
        std::unique_ptr<uint8_t[]> allocateBlock(std::size_t size) override {
            if (blocks_-- <= 0) throw std::bad_alloc();
            return CachingDataWindow::allocateBlock(size);
        }

    private:
        int blocks_;
    };
    // Passes the count by value, so each cache made for this channel starts with the full number
    // of blocks.
    std::shared_ptr<orvanta::ssh::CachingDataWindow> createCache(std::size_t capacity) override {
        return std::make_shared<StarvedCache>(capacity, blocks_);
    }

private:
    int blocks_;
};

// Storage that cannot grow ends the channel it was for, never the process:
// what was placed stays readable, the channel closes, and the others go on.
TEST_F(ChannelWindowTest, CacheThatGetsNoStorageClosesItsChannelOnly) {
    // With one block, 65536 of the 100000 bytes are placed and the request for a second block
    // fails, leaving 34464 for the log text. With no block at all, the whole 20000 are left over.
    const struct {
        const char* name;
        int blocks;
        std::size_t arrive, placed;
    } rows[] = {{"no block at all", 0, 20000, 0}, {"one block of two", 1, 100000, 65536}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        auto starved = std::make_shared<StarvedChannel>(row.blocks);
        auto other = std::make_shared<ProbeChannel>();
        openOurs(starved);
        // Opened with peer id 8, while the starved channel has the default 7, so the CLOSE posted
        // below shows which of the two was ended.
        openOurs(other, 2097152, 32768, 8);
        injectData(*starved, std::string(row.arrive, 's'));
        EXPECT_TRUE(logged(common::logger::LogLevel::ERROR,
                           "Out of memory trying to put " + std::to_string(row.arrive - row.placed) +
                               " bytes into cache with " + std::to_string(row.placed) +
                               " remaining channel=" + std::to_string(starved->getLocalId())));
        EXPECT_EQ(postedIds().back(), CLOSE);
        EXPECT_EQ(posted().back().u32(1), 7); // the peer's id of the starved channel
        EXPECT_EQ(starved->getCache()->remaining(), row.placed);
        // Stored and waiting bytes are equal: the block that was granted is full, and the failed
        // attempt left no extra storage counted.
        EXPECT_EQ(starved->getCache()->storedBytes(), row.placed);
        // The second channel shares the connection and its data queue, so its answer shows that
        // the failed allocation stopped neither.
        injectData(*other, "still here");
        EXPECT_TRUE(other->isOpen());
        EXPECT_EQ(readInto(*other, 64), 10);
    }
}

} // namespace
} // namespace channel_test
