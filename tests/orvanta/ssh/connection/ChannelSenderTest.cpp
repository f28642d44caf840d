// The blocking send on its own, over a channel played by the test: chunks cut
// by packet size, window and the largest chunk; the wait for window, its
// bounds and what ends it; the wait for the last chunk and its abandonment.
#include "orvanta/ssh/ChannelSender.hpp"

#include "common/util/ByteBuffer.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelDataWindow.hpp"

#include "../../../common/util/Eventually.hpp"
#include "SendTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::util::UnsignedInteger32;
using orvanta::ssh::ChannelDataWindow;
using orvanta::ssh::ChannelSendBytes;
using orvanta::ssh::ChannelSender;
using orvanta::ssh::ChannelSentNotice;

using send_test::failureOf;
using send_test::pattern;
using testsupport::eventually;

// One posted chunk: what the transport's writer would put in the packet.
class Chunk final : public ChannelSentNotice {
public:
    // Keeps a share of the sender's bytes with an offset and a length and copies nothing here, so
    // a chunk depends on those shared bytes for as long as it is held.
    Chunk(std::shared_ptr<ChannelSendBytes> bytes, std::size_t offset, std::size_t length, int32_t type)
        : bytes_(std::move(bytes)), offset_(offset), length_(length), type_(type) {}
    // Plays the writer reporting that the packet went out. For the last chunk of a send, this is
    // the report the blocked sender waits for.
    void sent() {
        markSent([] {});
    }
    // Reads the shared bytes when called, not when the chunk was posted. A test can therefore zero
    // the caller's buffer first and see from the result whether the sender had taken a copy by
    // then.
    std::vector<uint8_t> contents() const {
        common::util::ByteBuffer buffer(length_);
        bytes_->write(buffer, offset_, length_);
        buffer.flip();
        const auto view = buffer.remainingBytes();
        return {view.begin(), view.end()};
    }
    std::size_t length() const { return length_; }
    int32_t type() const { return type_; }

private:
    const std::shared_ptr<ChannelSendBytes> bytes_;
    const std::size_t offset_, length_;
    const int32_t type_;
};

// The channel a sender serves: its monitor, state and the peer's window.
class FakeChannel final : public ChannelSender::Target {
public:
    // The given figure is both the space at the start and the maximum, with a minimum of zero, so
    // a test's arithmetic on windowLeft() starts from that one number.
    explicit FakeChannel(int64_t window, int32_t packet = 32768)
        : window(std::make_shared<ChannelDataWindow>(UnsignedInteger32(window), UnsignedInteger32(window),
                                                     UnsignedInteger32(0), packet)) {}

    bool isSendEnded() const override { return ended.load(); }
    bool isSendClosed() const override { return closed.load(); }
    bool isSendConnected() const override { return connected.load(); }
    // When endText is set it replaces the sender's own wording, which is how a test tells an end
    // caused by the connection from a plain close.
    common::util::IOException sendClosedError(const std::string& text) const override {
        return common::util::IOException(endText.value_or(text));
    }
    std::shared_ptr<ChannelDataWindow> sendWindow() const override { return window; }
    // This id and the type "session" show up in the failure texts the tests expect, so changing
    // either breaks those comparisons.
    int32_t sendChannelId() const override { return 3; }
    const std::string& sendChannelType() const override { return type_; }
    void logSend(const std::string&, const std::string&) const override {}
    // Runs on the sending thread while a test may be polling the list. A notice is handed back for
    // the last chunk only; the others return null, so the sender has nothing to wait on for them.
    std::shared_ptr<ChannelSentNotice> postChunk(const std::shared_ptr<ChannelSendBytes>& bytes, std::size_t offset,
                                                 std::size_t length, int32_t type, bool last) override {
        auto chunk = std::make_shared<Chunk>(bytes, offset, length, type);
        // Marked before the notice is returned, so the sender finds its last chunk already sent
        // and does not block. Tests that study the wait switch this off and call sent()
        // themselves.
        if (writeAtOnce) chunk->sent();
        {
            std::scoped_lock lock(chunksMutex_);
            chunks_.push_back(chunk);
        }
        return last ? chunk : nullptr;
    }

    // Returns a copy taken under the lock, so the caller can walk it while the sender keeps
    // posting.
    std::vector<std::shared_ptr<Chunk>> chunks() const {
        std::scoped_lock lock(chunksMutex_);
        return chunks_;
    }
    std::vector<std::size_t> sizes() const {
        std::vector<std::size_t> out;
        for (const auto& chunk : chunks()) out.push_back(chunk->length());
        return out;
    }
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> out;
        for (const auto& chunk : chunks()) {
            const auto bytes = chunk->contents();
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    }
    // What the channel does on the peer's WINDOW_ADJUST.
    void adjust(uint32_t count) {
        // The space must grow before the sender is woken; the other way round, a woken send could
        // look at the old window and go back to waiting.
        window->adjust(UnsignedInteger32(count));
        sender.windowAdjusted();
    }
    // What the channel does when it closes: the state under the monitor, then the wake.
    void end() {
        {
            // Both flags change while the sender's own monitor is held, so a waiter cannot see one
            // without the other under that lock. The inner scope releases it before the wake.
            std::scoped_lock lock(monitor);
            ended = true;
            closed = true;
        }
        sender.wake();
    }
    int64_t windowLeft() const { return window->getWindowSpace().longValue(); }

    // Declared before the sender, which takes it in its initializer: members are built in
    // declaration order, and the mutex has to outlive the sender that uses it.
    std::mutex monitor;
    ChannelSender sender{monitor};
    std::shared_ptr<ChannelDataWindow> window; // null: not open
    std::atomic<bool> ended{false}, closed{false}, connected{true};
    std::optional<std::string> endText;
    bool writeAtOnce = true; // the writer marks each chunk sent as it is posted

private:
    const std::string type_ = "session";
    // Guards the list alone and is separate from the monitor, so polling for chunks does not
    // contend with the lock the sender was given.
    mutable std::mutex chunksMutex_;
    std::vector<std::shared_ptr<Chunk>> chunks_;
};

// A reply bound of 0 means none, which leaves the 60 s idle limit in force. The tests wait 10 s at
// most for a result, so a send that hangs fails the test before that limit could end it.
const ChannelSender::Limits UNBOUNDED{0, 60s};

// The window is larger than the data in each of these rows, so the packet size or the 65536-byte
// cap decides the cut. With packets of 32768, 100000 bytes give three full chunks (98304) and a
// rest of 1696. With packets of 1048576 the cap takes over: 150000 less two times 65536 leaves
// 18928.
TEST(ChannelSenderTest, CutsChunksByPacketSizeWindowAndTheLargestChunk) {
    const struct {
        const char* name;
        int64_t window;
        int32_t packet;
        std::size_t size;
        std::vector<std::size_t> sizes;
    } rows[] = {
        {"packet size", 2097152, 32768, 100000, {32768, 32768, 32768, 1696}},
        {"largest chunk", 2097152, 1048576, 150000, {65536, 65536, 18928}},
        {"one chunk", 2097152, 32768, 10, {10}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChannel channel(row.window, row.packet);
        const auto data = pattern(row.size);
        channel.sender.send(channel, data, 1, UNBOUNDED);
        EXPECT_EQ(channel.sizes(), row.sizes);
        EXPECT_EQ(channel.joined(), data);
        EXPECT_EQ(channel.chunks().front()->type(), 1);
        // The window pays for the data bytes and nothing else: 2097152 less 100000 leaves 1997152
        // in the first row.
        EXPECT_EQ(channel.windowLeft(), row.window - static_cast<int64_t>(row.size));
    }
}

TEST(ChannelSenderTest, RefusesWhatCannotBeSentAndAnEmptySendPostsNothing) {
    // Each row spoils one condition of a channel that would otherwise have 1000 bytes of space, so
    // the failure can only come from that condition.
    const struct {
        const char* name;
        std::function<void(FakeChannel&)> setUp;
        std::string failure;
    } rows[] = {
        {"ended", [](FakeChannel& c) { c.ended = true; }, "Channel has been closed"},
        {"ended by the connection",
         [](FakeChannel& c) {
             c.ended = true;
             c.endText = "The connection was closed";
         },
         "The connection was closed"},
        {"not open", [](FakeChannel& c) { c.window = nullptr; }, "Channel 3 is not open yet"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChannel channel(1000);
        row.setUp(channel);
        EXPECT_EQ(failureOf([&] { channel.sender.send(channel, pattern(10), 0, UNBOUNDED); }), row.failure);
        // The non-blocking post must refuse with the same text as the blocking send, and neither
        // may leave a chunk behind.
        EXPECT_EQ(failureOf([&] { channel.sender.post(channel, pattern(10)); }), row.failure);
        EXPECT_TRUE(channel.chunks().empty());
    }
    FakeChannel channel(1000);
    // An empty send returns without a chunk to wait for, and an empty post answers 0; the window
    // is untouched by both.
    channel.sender.send(channel, {}, 0, UNBOUNDED);
    EXPECT_EQ(channel.sender.post(channel, {}), 0u);
    EXPECT_TRUE(channel.chunks().empty());
    EXPECT_EQ(channel.windowLeft(), 1000);
}

// The selector thread's send: what the window takes now, from a copy.
TEST(ChannelSenderTest, PostTakesWhatTheWindowAllowsNowFromACopy) {
    // What does not fit is left to the caller, who learns of it from the returned count. With a
    // window of 40000 and packets of 32768, the chunks are 32768 and 7232, and 30000 of the 70000
    // bytes stay behind. A packet size of 0 posts nothing, even with an open window.
    const struct {
        const char* name;
        int64_t window;
        int32_t packet;
        std::size_t posted;
        std::vector<std::size_t> sizes;
    } rows[] = {
        {"within the window", 2097152, 32768, 70000, {32768, 32768, 4464}},
        {"beyond the window", 40000, 32768, 40000, {32768, 7232}},
        {"closed window", 0, 32768, 0, {}},
        {"no packet size", 2097152, 0, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChannel channel(row.window, row.packet);
        auto data = pattern(70000);
        const auto original = data;
        EXPECT_EQ(channel.sender.post(channel, data), row.posted);
        // Overwrites the caller's buffer before any chunk is read; chunks that still pointed into
        // it would now yield zeros.
        std::fill(data.begin(), data.end(), 0);
        EXPECT_EQ(channel.sizes(), row.sizes);
        EXPECT_EQ(channel.joined(), std::vector<uint8_t>(original.begin(), original.begin() + row.posted));
        EXPECT_EQ(channel.windowLeft(), row.window - static_cast<int64_t>(row.posted));
    }
}

// A send waits for the window and goes on with each adjustment.
TEST(ChannelSenderTest, AShutWindowWaitsForTheAdjustments) {
    FakeChannel channel(0);
    const auto data = pattern(1000);
    auto send = std::async(std::launch::async, [&] { channel.sender.send(channel, data, 0, UNBOUNDED); });
    // Shows that the send is really blocked; with no space at all, nothing may be posted yet.
    EXPECT_EQ(send.wait_for(100ms), std::future_status::timeout);
    channel.adjust(600);
    // The first chunk has to be seen before the second adjustment. If both came first, the space
    // would be 1200 and the data could leave as one chunk of 1000.
    ASSERT_TRUE(eventually([&] { return channel.chunks().size() == 1; }));
    channel.adjust(600);
    ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
    send.get();
    EXPECT_EQ(channel.sizes(), (std::vector<std::size_t>{600, 400}));
    EXPECT_EQ(channel.joined(), data);
    // Two adjustments of 600 less the 1000 bytes sent.
    EXPECT_EQ(channel.windowLeft(), 200);
}

// With a reply bound the wait allows that much silence and says how far the
// send got; without one the idle limit ends it. What was posted still goes
// out, from a copy.
TEST(ChannelSenderTest, WindowWaitEndsAtTheReplyBoundOrWithoutOneAtTheIdleLimit) {
    // The first figure of the limits is the reply bound in milliseconds, the second the idle
    // limit. Both rows end after 300 ms, so the text and the exception type show which one fired.
    const struct {
        const char* name;
        ChannelSender::Limits limits;
        std::string failure;
        bool counted;
    } rows[] = {
        {"reply bound", {300, 60s}, "The server did not answer within 300 ms: window space on channel 3", true},
        {"idle limit", {0, 300ms}, "Timeout whilst waiting for window space on channel session id=3", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChannel channel(400);
        // Leaves the posted 400 bytes unwritten when the wait fails, which is the case where the
        // sender must have copied them before the caller gets its buffer back.
        channel.writeAtOnce = false;
        auto data = pattern(1000);
        const auto original = data;
        std::optional<std::pair<std::size_t, std::size_t>> counts;
        const auto start = std::chrono::steady_clock::now();
        const auto failure = failureOf([&] {
            try {
                channel.sender.send(channel, data, 0, row.limits);
            } catch (const orvanta::ssh::WindowSpaceTimeoutException& e) {
                // Notes the progress carried by the typed exception, then rethrows so that
                // failureOf still sees the text.
                counts.emplace(e.bytesSent(), e.bytesTotal());
                throw;
            }
        });
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        EXPECT_EQ(failure, row.failure);
        // The window let 400 of 1000 bytes out before the silence. The idle limit fails with
        // another exception type, so no counts are recorded there.
        if (row.counted) EXPECT_EQ(counts, std::make_optional(std::pair<std::size_t, std::size_t>(400, 1000)));
        else EXPECT_FALSE(counts);
        std::fill(data.begin(), data.end(), 0);
        EXPECT_EQ(channel.joined(), std::vector<uint8_t>(original.begin(), original.begin() + 400));
    }
}

// The bound is the longest silence: adjustments that keep coming, each sooner
// than the bound, carry a send well past it.
TEST(ChannelSenderTest, EachAdjustmentStartsTheReplyBoundAgain) {
    // Ten adjustments of 100 bytes, 250 ms apart, add up to the 1000 bytes after about 2.5 s. A
    // bound of 1000 ms on the whole send would have ended it after roughly four of them.
    FakeChannel channel(0);
    const ChannelSender::Limits limits{1000, 60s};
    auto send = std::async(std::launch::async,
                           [&] { return failureOf([&] { channel.sender.send(channel, pattern(1000), 0, limits); }); });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(250ms);
        channel.adjust(100);
    }
    ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(send.get(), "");
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
    // One chunk for each adjustment shows that the send went on every time space arrived and did
    // not save it up.
    EXPECT_EQ(channel.chunks().size(), 10u);
}

// The channel's end and a cancelled call end a window wait and a wait for
// the last chunk alike; the bytes already posted are copied for the writer.
TEST(ChannelSenderTest, TheChannelsEndOrACancelledCallEndsTheWaits) {
    // A window of 0 holds the send before its first chunk, while a large one lets all 1000 bytes
    // out and holds it at the last chunk's notice. An end during that second wait reports the
    // timeout text, though no limit has run out.
    const struct {
        const char* name;
        int64_t window; // 0: the send waits for window; else for its last chunk
        bool cancel;
        std::string failure;
    } rows[] = {
        {"end, window wait", 0, false, "Channel has been closed"},
        {"end, last chunk", 2097152, false, "Timeout waiting for data to be sent on channel 3"},
        {"cancelled, window wait", 0, true, "Cancelled by the client"},
        {"cancelled, last chunk", 2097152, true, "Cancelled by the client"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChannel channel(row.window);
        channel.writeAtOnce = false;
        auto data = pattern(1000);
        const auto original = data;
        const auto cancellation = std::make_shared<common::util::Cancellation>();
        auto send = std::async(std::launch::async, [&] {
            // Bound inside the task because the cancellation has to apply to the thread that
            // sends, not to the test's own thread.
            common::util::Cancellation::Scope bound(cancellation);
            return failureOf([&] { channel.sender.send(channel, data, 0, UNBOUNDED); });
        });
        if (row.window > 0) {
            // Without this the channel could end before the chunk was posted, and the row would
            // test the wrong wait. The window rows post nothing, so they have nothing to look for.
            ASSERT_TRUE(eventually([&] { return channel.chunks().size() == 1; }));
        }
        EXPECT_EQ(send.wait_for(200ms), std::future_status::timeout);
        if (row.cancel) cancellation->cancel();
        else channel.end();
        ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(send.get(), row.failure);
        std::fill(data.begin(), data.end(), 0);
        // The window rows expect no bytes at all; the others expect all 1000, intact although the
        // caller's buffer was zeroed after the failure.
        EXPECT_EQ(channel.joined(), row.window > 0 ? original : std::vector<uint8_t>{});
    }
}

// Only the last chunk's notice ends the send; a close with the transport gone
// abandons it, before the wait or during it.
TEST(ChannelSenderTest, TheSendReturnsOnceTheLastChunkIsWrittenOrFailsOnceAbandoned) {
    FakeChannel channel(2097152);
    channel.writeAtOnce = false;
    // 40000 bytes make two chunks, 32768 and 7232, so one of them is not the last.
    const auto data = pattern(40000);
    auto send = std::async(std::launch::async, [&] { channel.sender.send(channel, data, 0, UNBOUNDED); });
    ASSERT_TRUE(eventually([&] { return channel.chunks().size() == 2; }));
    // The first chunk's report must not release the send, which is still waiting 200 ms later.
    channel.chunks()[0]->sent();
    EXPECT_EQ(send.wait_for(200ms), std::future_status::timeout);
    channel.chunks()[1]->sent();
    ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
    send.get();

    const char* const failure = "Timeout waiting for data to be sent on channel 3";
    auto abandoned = std::async(std::launch::async,
                                [&] { return failureOf([&] { channel.sender.send(channel, data, 0, UNBOUNDED); }); });
    // The same channel is used again, so its list already holds two chunks and the second send
    // brings it to four.
    ASSERT_TRUE(eventually([&] { return channel.chunks().size() == 4; }));
    EXPECT_EQ(abandoned.wait_for(200ms), std::future_status::timeout);
    // Both flags are set before the call, so a sender woken by it finds the channel closed and the
    // transport gone.
    channel.closed = true;
    channel.connected = false;
    channel.sender.abandonUnsent();
    ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(abandoned.get(), failure);

    // Closed with the transport gone before the wait began: it fails at once.
    FakeChannel gone(2097152);
    gone.writeAtOnce = false;
    // Only closed is set, not ended, so the send is not refused with "Channel has been closed";
    // the expected text is that of the wait for the last chunk.
    gone.closed = true;
    gone.connected = false;
    EXPECT_EQ(failureOf([&] { gone.sender.send(gone, data, 0, UNBOUNDED); }), failure);
}

} // namespace
