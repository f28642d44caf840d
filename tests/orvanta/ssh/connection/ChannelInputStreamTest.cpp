// The channel's input stream on its own, over a cache and a channel played by
// the test: reads in order and the window's turn after each, the end of the
// stream after the cached bytes, the bounds on a wait and what ends it.
#include "orvanta/ssh/ChannelInputStream.hpp"

#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvanta::ssh::CachingDataWindow;
using orvanta::ssh::ChannelInputStream;

class FakeSource final : public ChannelInputStream::Source {
public:
    bool isInputClosed() const override { return closed.load(); }
    bool isInputAtEOF() const override { return eof.load(); }
    std::optional<std::string> inputEndText() const override { return endText; }
    int64_t inputReplyTimeoutMs() const override { return replyMs; }
    int32_t inputChannelId() const override { return 5; }
    void inputConsumed() override { consumed++; }

    std::atomic<bool> closed{false}, eof{false};
    std::optional<std::string> endText; // set before the stream looks
    int64_t replyMs = 0;
    std::atomic<int> consumed{0};
};

// Public members: the table rows play the channel through them.
class ChannelInputStreamTest : public testing::Test {
public:
    void put(const std::string& bytes) {
        cache->put(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // What the channel does when the peer's EOF arrives: flag, then wake the reader.
    void peerEof() {
        source->eof = true;
        std::scoped_lock lock(cache->monitor());
        cache->notifyAll();
    }
    std::string read(std::size_t length) {
        std::vector<uint8_t> buffer(length);
        const auto n = stream->read(buffer, 0, length);
        return n < 0 ? "<end>" : std::string(buffer.begin(), buffer.begin() + n);
    }
    std::string outcome(const std::function<int64_t()>& read) {
        try {
            return std::to_string(read());
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::shared_ptr<CachingDataWindow> cache = std::make_shared<CachingDataWindow>(1024);
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<ChannelInputStream> stream = std::make_shared<ChannelInputStream>(cache, source);
};

// Each read that took bytes gives the channel its turn at the window; a read
// that takes nothing does not.
TEST_F(ChannelInputStreamTest, ReadsTakeTheCachedBytesInOrderAndThenLetTheWindowBeTopped) {
    put("hello world");
    EXPECT_EQ(stream->available(), 11);
    EXPECT_EQ(read(5), "hello");
    EXPECT_EQ(source->consumed.load(), 1);
    EXPECT_EQ(stream->read(), ' ');
    EXPECT_EQ(source->consumed.load(), 2);
    std::vector<uint8_t> buffer(3);
    EXPECT_EQ(stream->readCached(buffer), 3u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "wor");
    EXPECT_EQ(source->consumed.load(), 3);
    EXPECT_EQ(read(16), "ld");
    EXPECT_EQ(source->consumed.load(), 4);
    // Nothing cached: readCached answers 0 at once, and an empty target never waits.
    EXPECT_EQ(stream->readCached(buffer), 0u);
    EXPECT_EQ(stream->read(std::span<uint8_t>()), 0);
    EXPECT_EQ(stream->available(), 0);
    EXPECT_EQ(source->consumed.load(), 4);
    EXPECT_THROW(stream->read(buffer, 2, 2), common::util::IllegalArgumentException);
}

// Cached bytes come first whatever ended the stream; then the end says what
// ended it.
TEST_F(ChannelInputStreamTest, TheEndComesAfterTheCachedBytes) {
    const struct {
        const char* name;
        std::function<void(ChannelInputStreamTest&)> end;
        std::string read;      // what a read answers once drained
        std::string available; // what available answers once drained
    } rows[] = {
        {"peer's EOF", [](ChannelInputStreamTest& t) { t.source->eof = true; }, "-1", "0"},
        {"channel closed", [](ChannelInputStreamTest& t) { t.source->closed = true; }, "-1", "Stream closed."},
        {"connection ended",
         [](ChannelInputStreamTest& t) {
             t.source->endText = "The connection was closed: bye";
             t.source->closed = true;
         },
         "The connection was closed: bye", "The connection was closed: bye"},
        {"channel gone", [](ChannelInputStreamTest& t) { t.source.reset(); }, "-1", "Stream closed."},
        {"stream closed", [](ChannelInputStreamTest& t) { t.stream->close(); }, "-1", "Stream closed."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cache = std::make_shared<CachingDataWindow>(1024);
        source = std::make_shared<FakeSource>();
        stream = std::make_shared<ChannelInputStream>(cache, source);
        put("abc");
        row.end(*this);
        EXPECT_EQ(stream->available(), 3);
        EXPECT_EQ(read(2), "ab");
        EXPECT_EQ(read(2), "c");
        std::vector<uint8_t> buffer(4);
        EXPECT_EQ(outcome([&] { return stream->read(buffer); }), row.read);
        EXPECT_EQ(outcome([&] { return stream->available(); }), row.available);
    }
}

TEST_F(ChannelInputStreamTest, AWaitingReadWakesForDataOrTheEnd) {
    auto reader = std::async(std::launch::async, [&] { return read(16); });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    put("late");
    EXPECT_EQ(reader.get(), "late");
    auto ended = std::async(std::launch::async, [&] { return stream->read(); });
    EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
    peerEof();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), -1);
}

// read allows the channel's reply bound of silence and names what it awaited;
// readWithin answers 0 after the caller's bound; the stream reads on after both.
TEST_F(ChannelInputStreamTest, AWaitEndsAtItsBound) {
    const struct {
        const char* name;
        std::function<int64_t(ChannelInputStream&, std::span<uint8_t>)> read;
        std::string outcome;
    } rows[] = {
        {"read", [](ChannelInputStream& s, std::span<uint8_t> b) { return s.read(b); },
         "The server did not answer within 300 ms: data on channel 5"},
        {"readWithin", [](ChannelInputStream& s, std::span<uint8_t> b) { return s.readWithin(b, 300ms); }, "0"},
    };
    source->replyMs = 300;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> buffer(16);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome([&] { return row.read(*stream, buffer); }), row.outcome);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        put("more");
        EXPECT_EQ(read(16), "more");
    }
}

TEST_F(ChannelInputStreamTest, ACancelledCallEndsAWait) {
    const auto cancellation = std::make_shared<common::util::Cancellation>();
    auto reader = std::async(std::launch::async, [&] {
        common::util::Cancellation::Scope bound(cancellation);
        std::vector<uint8_t> buffer(16);
        return outcome([&] { return stream->read(buffer); }); // no bound of its own
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    cancellation->cancel();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "Cancelled by the client");
    put("after");
    EXPECT_EQ(read(16), "after");
}

} // namespace
