// The blocking send: chunks as views of the caller's bytes, waits for the
// peer's window and for the last chunk to go, its refusals; and the channel
// requests with their replies in order.
#include "common/ssh/SshException.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"

#include "ChannelTestSupport.hpp"
#include "SendTestSupport.hpp"

#include <atomic>
#include <future>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

namespace channel_test {
namespace {

using common::logger::LogLevel;

using send_test::failureOf;
using send_test::pattern;

// Sends channel data, extended data and requests, and checks the exact messages posted and when
// each call returns or fails. A blocking send runs on a std::async thread while the test thread
// plays the rest: it injects window adjustments and replies as the peer, and reports posted
// messages as sent in place of the writer. The usual order is to start the send, wait until the
// expected number of messages is posted, report them sent, then collect the future; a send whose
// last chunk is never reported stays blocked. The channel's open is posted first, so the message
// counts include it.
class ChannelSendTest : public ChannelFixture {
protected:
    // The data messages posted after our open, as (length, payload bytes).
    std::vector<std::vector<uint8_t>> chunks() const {
        // A data message has 9 bytes before its payload: the id, four of recipient and four of
        // length. Extended data has its own id and a longer header, and is not collected here.
        std::vector<std::vector<uint8_t>> out;
        for (const auto& m : posted())
            if (m.id() == DATA) out.emplace_back(m.bytes.begin() + 9, m.bytes.end());
        return out;
    }
};

TEST_F(ChannelSendTest, CutsIntoPacketSizedViewsAndReturnsOnceTheLastIsSent) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel, 2097152, 32768, 9);
    auto data = pattern(100000);
    auto send = std::async(std::launch::async, [&] { channel->sendChannelDataAndBlock(data, 0, data.size()); });
    // The open and four chunks, as 100000 is 3 * 32768 + 1696. All of them are posted before any
    // is reported sent, because the window of 2097152 holds them all.
    ASSERT_TRUE(eventually([&] { return posted().size() == 5; }));
    sendAll(0);
    // Only the last chunk's notice counts; the earlier ones were sent before it.
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    // Rethrows whatever the send threw on its own thread; being ready alone does not mean that it
    // succeeded.
    send.get();
    const auto parts = chunks();
    ASSERT_EQ(parts.size(), 4u);
    std::vector<std::size_t> sizes;
    std::vector<uint8_t> joined;
    for (const auto& part : parts) {
        sizes.push_back(part.size());
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(joined, data);
    // Offset 1 holds the recipient, the peer's 9, and offset 5 the length of this chunk.
    EXPECT_EQ(posted()[1].u32(1), 9);
    EXPECT_EQ(posted()[1].u32(5), 32768);
    // The window is charged with the payload bytes only, not with the message headers.
    EXPECT_EQ(channel->getRemoteWindow()->getWindowSpace().longValue(), 2097152 - 100000);
}

TEST_F(ChannelSendTest, SendWaitsUntilLastChunkIsSent) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel);
    const auto data = pattern(40000);
    auto send = std::async(std::launch::async, [&] { channel->sendChannelDataAndBlock(data); });
    // The open, then 32768 and 7232 bytes.
    ASSERT_TRUE(eventually([&] { return posted().size() == 3; }));
    // Reports only the first chunk as sent; the send must go on waiting for the second.
    transport->fireMessageSent(1, 1);
    EXPECT_EQ(send.wait_for(200ms), std::future_status::timeout);
    transport->fireMessageSent(2, 2);
    EXPECT_EQ(send.wait_for(5s), std::future_status::ready);
    send.get();
}

TEST_F(ChannelSendTest, ClosedWindowWaitsForTheAdjustment) {
    auto channel = std::make_shared<ProbeChannel>();
    // The peer confirms the open with a window of 0, so nothing can go before an adjustment.
    openOurs(channel, 0);
    const auto data = pattern(1000);
    auto send = std::async(std::launch::async, [&] {
        common::logger::Log::setupCurrentContext(capture); // the wait's line goes to the test's capture
        channel->sendChannelDataAndBlock(data);
        common::logger::Log::clearCurrentContext();
    });
    // The log line shows that the send has reached its wait; without it the count below could be
    // read before the send had even started.
    ASSERT_TRUE(eventually([&] {
        const auto found = lines(LogLevel::DEBUG);
        return std::any_of(found.begin(), found.end(), [](const auto& l) { return l.starts_with("Waiting for 1000 bytes"); });
    }));
    EXPECT_EQ(posted().size(), 1u);
    // Opens 600 bytes, which go as one chunk. The next 600 cover the remaining 400 and leave 200,
    // the window checked at the end.
    EXPECT_TRUE(inject(Payload(WINDOW_ADJUST).u32(0).u32(600)));
    ASSERT_TRUE(eventually([&] { return posted().size() == 2; }));
    EXPECT_TRUE(inject(Payload(WINDOW_ADJUST).u32(0).u32(600)));
    ASSERT_TRUE(eventually([&] { return posted().size() == 3; }));
    sendAll();
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    send.get();
    EXPECT_EQ(chunks()[0].size(), 600u);
    EXPECT_EQ(chunks()[1].size(), 400u);
    EXPECT_EQ(channel->getRemoteWindow()->getWindowSpace().longValue(), 200);
}

// Chunks still queued when a send gives up are written from a copy, so the
// caller's buffer is its own again at once.
TEST_F(ChannelSendTest, CloseDuringTheWaitFailsTheSendAndKeepsQueuedBytes) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel, 40000);
    auto data = pattern(100000);
    const auto original = data;
    auto send = std::async(std::launch::async, [&] { return failureOf([&] { channel->sendChannelDataAndBlock(data); }); });
    // The window of 40000 lets out 32768 and 7232 bytes; the send then waits for room for the
    // other 60000.
    ASSERT_TRUE(eventually([&] { return posted().size() == 3; }));
    channel->close();
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(send.get(), "Channel has been closed");
    // Overwrites the caller's buffer, so a queued chunk that still pointed into it would read as
    // zeros below.
    std::fill(data.begin(), data.end(), 0);
    const auto parts = chunks();
    ASSERT_EQ(parts.size(), 2u);
    std::vector<uint8_t> joined(parts[0]);
    joined.insert(joined.end(), parts[1].begin(), parts[1].end());
    EXPECT_EQ(joined, std::vector<uint8_t>(original.begin(), original.begin() + 40000));
}

// The send of a selector thread: as much as the window takes, at once, from a
// copy; nothing waits and the rest is the caller's.
TEST_F(ChannelSendTest, PostTakesWhatTheWindowAllowsNowFromACopy) {
    const struct {
        const char* name;
        uint32_t window;
        std::size_t size;
        std::size_t posted;
        std::vector<std::size_t> sizes;
    } rows[] = {
        {"within the window", 2097152, 70000, 70000, {32768, 32768, 4464}},
        {"beyond the window", 40000, 70000, 40000, {32768, 7232}},
        {"closed window", 0, 1000, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        auto channel = std::make_shared<ProbeChannel>();
        openOurs(channel, row.window, 32768);
        auto data = pattern(row.size);
        const auto original = data;
        // The return value is the number of bytes taken, from which the caller knows where its
        // rest begins; a closed window gives 0, not an error.
        EXPECT_EQ(channel->postChannelData(data), row.posted);
        std::fill(data.begin(), data.end(), 0); // the caller's buffer is free at once
        const auto parts = chunks();
        std::vector<std::size_t> sizes;
        std::vector<uint8_t> joined;
        for (const auto& part : parts) {
            sizes.push_back(part.size());
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(sizes, row.sizes);
        EXPECT_EQ(joined, std::vector<uint8_t>(original.begin(), original.begin() + row.posted));
        EXPECT_EQ(channel->getRemoteWindow()->getWindowSpace().longValue(), row.window - row.posted);
    }
    make();
    auto closed = std::make_shared<ProbeChannel>();
    openOurs(closed);
    closed->close();
    // A closed channel throws instead of answering 0, so it cannot be mistaken for a full window.
    EXPECT_EQ(failureOf([&] { closed->postChannelData(pattern(10)); }), "Channel has been closed");
    auto unopened = std::make_shared<ProbeChannel>();
    protocol->openChannel(unopened);
    EXPECT_THROW(unopened->postChannelData(pattern(10)), common::util::IllegalStateException);
}

TEST_F(ChannelSendTest, RefusesWhatCannotBeSent) {
    const struct {
        const char* name;
        std::function<void(ChannelSendTest&, ProbeChannel&)> setUp;
        std::string failure;
    } rows[] = {
        {"SelectorThread", [](ChannelSendTest& t, ProbeChannel&) { t.transport->setSelectorThread(true); },
         "You appear to be calling sendChannelData on a selector thread. Use TransportProtocol.addOutgoingTask to "
         "place on the outgoing message queue."},
        {"AfterEof", [](ChannelSendTest&, ProbeChannel& c) { c.sendEOF(); }, "Channel has been closed"},
        {"AfterClose", [](ChannelSendTest&, ProbeChannel& c) { c.close(); }, "Channel has been closed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        auto channel = std::make_shared<ProbeChannel>();
        openOurs(channel);
        row.setUp(*this, *channel);
        // Counted after setUp, because sendEOF and close post messages of their own.
        const auto before = posted().size();
        EXPECT_EQ(failureOf([&] { channel->sendChannelDataAndBlock(pattern(10)); }), row.failure);
        EXPECT_EQ(posted().size(), before);
    }
    // Before the open has completed there is no window to send into.
    auto unopened = std::make_shared<ProbeChannel>();
    // The open is left unanswered, so the failure is an illegal state, not the closed channel of
    // the rows above.
    protocol->openChannel(unopened);
    EXPECT_THROW(unopened->sendChannelDataAndBlock(pattern(10)), common::util::IllegalStateException);
}

// With a reply bound the window wait allows that much silence and names what
// it awaited, with what it had posted; without one the idle time-out ends it.
TEST_F(ChannelSendTest, WindowWaitEndsAtTheReplyBoundOrWithoutOneAtTheIdleTimeout) {
    const struct {
        const char* name;
        int32_t replySeconds;
        int32_t idleSeconds;
        std::string failure;
    } rows[] = {
        {"reply bound", 1, 600, "The server did not answer within 1000 ms: window space on channel 0"},
        {"no reply bound", 0, 1, "Timeout whilst waiting for window space on channel session id=0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both bounds are set before make(), so that what it builds for the row runs under them.
        context->setReplyTimeoutSeconds(row.replySeconds);
        context->setIdleConnectionTimeoutSeconds(row.idleSeconds);
        make();
        auto channel = std::make_shared<ProbeChannel>();
        // Of the 1000 bytes 400 go out at once, and the wait is for the other 600.
        openOurs(channel, 400);
        const auto start = std::chrono::steady_clock::now();
        // Filled only when the failure is a WindowSpaceTimeoutException; it must stay empty for
        // the idle time-out, which is reported without counts.
        std::optional<std::pair<std::size_t, std::size_t>> counts;
        const auto failure = failureOf([&] {
            try {
                channel->sendChannelDataAndBlock(pattern(1000));
            } catch (const orvanta::ssh::WindowSpaceTimeoutException& e) {
                counts.emplace(e.bytesSent(), e.bytesTotal());
                // Passed on so that failureOf still gets the text to compare.
                throw;
            }
        });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(failure, row.failure);
        EXPECT_GE(took, 1s);
        // Each row has one bound of 1 second, so ending within 2 shows that this bound ended the
        // wait; in the first row the idle time-out is 600 seconds away.
        EXPECT_LT(took, 2s);
        if (row.replySeconds > 0) EXPECT_EQ(counts, std::make_optional(std::pair<std::size_t, std::size_t>(400, 1000)));
        else EXPECT_FALSE(counts);
        // What was posted goes out, and the channel takes the next send once the peer adjusts.
        EXPECT_TRUE(channel->isOpen());
        // The 400 bytes posted before the time-out stay posted.
        EXPECT_EQ(chunks().size(), 1u);
        // Room for 100 bytes is enough for the next send of 10, which becomes the second chunk.
        EXPECT_TRUE(inject(Payload(WINDOW_ADJUST).u32(0).u32(100)));
        auto next = std::async(std::launch::async, [&] { channel->sendChannelDataAndBlock(pattern(10)); });
        ASSERT_TRUE(eventually([&] { return chunks().size() == 2; }));
        sendAll();
        ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
        next.get();
    }
}

// The bound is the longest silence, not a limit on the send: adjustments that
// keep coming, each sooner than the bound, carry a send well past it.
TEST_F(ChannelSendTest, EachWindowAdjustmentStartsTheReplyBoundAgain) {
    context->setReplyTimeoutSeconds(1);
    make();
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel, 0);
    auto send = std::async(std::launch::async, [&] { return failureOf([&] { channel->sendChannelDataAndBlock(pattern(1000)); }); });
    const auto start = std::chrono::steady_clock::now();
    // Ten adjustments of 100 bytes cover the 1000 to send. At 250 ms apart they take at least 2.5
    // seconds, while no single silence comes near the bound of 1 second.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(250ms);
        EXPECT_TRUE(inject(Payload(WINDOW_ADJUST).u32(0).u32(100)));
    }
    // Every adjustment is used as it comes, giving ten chunks of 100 bytes instead of one large
    // chunk at the end.
    ASSERT_TRUE(eventually([&] { return chunks().size() == 10; }));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
    sendAll();
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(send.get(), "");
}

// A cancelled tool call ends the send's waits at once, for window and for
// the writer alike, though neither has run out; the channel stays open.
TEST_F(ChannelSendTest, ACancelledCallEndsTheSendsWaits) {
    const struct {
        const char* name;
        int64_t window;
    } rows[] = {
        {"window space", 0},
        {"the writer", 2097152},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        auto channel = std::make_shared<ProbeChannel>();
        openOurs(channel, row.window);
        const auto cancellation = std::make_shared<common::util::Cancellation>();
        // Atomic because the sending thread writes it and the test thread reads it.
        std::atomic<std::chrono::steady_clock::time_point> ended{};
        auto send = std::async(std::launch::async, [&] {
            // Bound inside the task, on the thread that will do the waiting.
            common::util::Cancellation::Scope bound(cancellation);
            const auto failure = failureOf([&] { channel->sendChannelDataAndBlock(pattern(1000)); });
            ended = std::chrono::steady_clock::now();
            return failure;
        });
        std::this_thread::sleep_for(300ms);
        // Still blocked after 300 ms, so it is the cancellation below that ends the send.
        ASSERT_EQ(send.wait_for(0ms), std::future_status::timeout);
        const auto cancelledAt = std::chrono::steady_clock::now();
        cancellation->cancel();
        ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(send.get(), "Cancelled by the client");
        EXPECT_LT(ended.load() - cancelledAt, 1s); // prompt, not at a bound
        EXPECT_TRUE(channel->isOpen());
    }
}

TEST_F(ChannelSendTest, EmptySendPostsNothing) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel);
    // Runs on the test thread itself: with nothing to send there is no last chunk to wait for, so
    // it returns without any sent report.
    channel->sendChannelDataAndBlock(std::vector<uint8_t>{});
    EXPECT_EQ(posted().size(), 1u);
}

TEST_F(ChannelSendTest, ExtendedDataCarriesItsTypeAndTheCallbackRunsAfterTheSend) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel, 2097152, 32768, 9);
    const std::vector<uint8_t> bytes{'a', 'b'};
    auto extended = std::async(std::launch::async, [&] { channel->sendExtendedData(bytes, 1); });
    ASSERT_TRUE(eventually([&] { return posted().size() == 2; }));
    sendAll(1);
    extended.get();
    // After the recipient 9 come the data type 1 and the length 2, each as four bytes, then the
    // payload.
    EXPECT_EQ(posted()[1].bytes, (std::vector<uint8_t>{EXTENDED, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'}));

    std::atomic<int> calls{0};
    common::util::ByteBuffer buffer(16);
    buffer.put(bytes);
    // Turns the buffer from writing to reading, so that the send sees just the two bytes put in.
    buffer.flip();
    auto plain = std::async(std::launch::async, [&] { channel->sendChannelDataAndBlock(buffer, 0, [&] { calls++; }); });
    ASSERT_TRUE(eventually([&] { return posted().size() == 3; }));
    // The chunk is posted but not yet reported sent, and the callback must not run before that.
    EXPECT_EQ(calls.load(), 0);
    sendAll(2);
    plain.get();
    // The send moves the caller's buffer on past the bytes it took.
    EXPECT_FALSE(buffer.hasRemaining());
    EXPECT_EQ(posted()[2].bytes, (std::vector<uint8_t>{DATA, 0, 0, 0, 9, 0, 0, 0, 2, 'a', 'b'}));
    // Awaited, because the callback need not have run by the time the send returns.
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
}

TEST_F(ChannelSendTest, OutputStreamWritesAndSendsEofOnce) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel);
    const auto out = channel->getOutputStream();
    // Even a single byte goes through the blocking send, so the write needs its own thread until
    // the message is reported sent.
    auto write = std::async(std::launch::async, [&] { out->write('x'); });
    ASSERT_TRUE(eventually([&] { return posted().size() == 2; }));
    sendAll(1);
    write.get();
    out->close();
    out->close();
    EXPECT_TRUE(out->isClosed());
    EXPECT_EQ(postedIds(), (std::vector<uint8_t>{OPEN, DATA, CHANNEL_EOF}));
    // Closing the stream sent the EOF, and after that the channel refuses data with the same text
    // as when it is closed.
    EXPECT_EQ(failureOf([&] { out->write('y'); }), "Channel has been closed");
    // A channel that is closing sends no EOF, and its stream stays unclosed.
    auto closing = std::make_shared<ProbeChannel>();
    openOurs(closing);
    closing->close();
    const auto stream = closing->getOutputStream();
    stream->close();
    EXPECT_FALSE(stream->isClosed());
    // The CLOSE is still the last message, so closing the stream posted nothing after it.
    EXPECT_EQ(postedIds().back(), CLOSE);
}

TEST_F(ChannelSendTest, RequestRepliesCompleteTheirFuturesInOrder) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel, 2097152, 32768, 9);
    const auto first = std::make_shared<common::ssh::ChannelRequestFuture>();
    const auto second = std::make_shared<common::ssh::ChannelRequestFuture>();
    // The request data is added as given, after the want-reply byte. The four length bytes before
    // 'x' are the caller's; the send adds no length of its own.
    channel->sendChannelRequest("exec", true, std::vector<uint8_t>{0, 0, 0, 1, 'x'}, first);
    channel->sendChannelRequest("shell", true, std::nullopt, second);
    EXPECT_EQ(posted()[1].bytes, (std::vector<uint8_t>{REQUEST, 0, 0, 0, 9, 0, 0, 0, 4, 'e', 'x', 'e', 'c', 1, 0, 0,
                                                       0, 1, 'x'}));
    // Without data the message ends with the want-reply byte.
    EXPECT_EQ(posted()[2].bytes,
              (std::vector<uint8_t>{REQUEST, 0, 0, 0, 9, 0, 0, 0, 5, 's', 'h', 'e', 'l', 'l', 1}));
    // A reply names only the channel, not the request, so it goes to the future that has waited
    // longest: this one to "exec", the next to "shell".
    EXPECT_TRUE(inject(Payload(SUCCESS).u32(0)));
    EXPECT_TRUE(first->isSuccess());
    EXPECT_FALSE(second->isDone());
    EXPECT_TRUE(inject(Payload(FAILURE).u32(0)));
    // A refusal also completes the future, so being done must not be read as success.
    EXPECT_TRUE(second->isDone());
    EXPECT_FALSE(second->isSuccess());
}

TEST_F(ChannelSendTest, RequestWithoutReplyLeavesNoFutureWaiting) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel);
    const auto future = std::make_shared<common::ssh::ChannelRequestFuture>();
    channel->sendChannelRequest("env", false, std::nullopt, future);
    // With no data the message ends at the want-reply byte, here 0.
    EXPECT_EQ(posted()[1].bytes.back(), 0);
    // A reply with nothing waiting is logged and dropped.
    EXPECT_TRUE(inject(Payload(SUCCESS).u32(0)));
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Dropping SSH_MSG_CHANNEL_SUCCESS for channel 0: no request waits for a reply"));
    // The stray SUCCESS must not complete this future, which was never put in line for a reply.
    EXPECT_FALSE(future->isDone());
    sendAll(1);
    EXPECT_TRUE(future->isSuccess()); // done once it has gone
}

TEST_F(ChannelSendTest, PeerRequestsThatWantAReplyAreRefused) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel, 2097152, 32768, 9);
    // The byte after the name asks for a reply. The request is not handled, so a FAILURE goes back
    // to the peer's id 9.
    EXPECT_TRUE(inject(Payload(REQUEST).u32(0).str("keepalive@openssh.com").byte(1)));
    // Want-reply is 0 here, so the request gets no answer, and the one FAILURE below belongs to
    // the first request.
    EXPECT_TRUE(inject(Payload(REQUEST).u32(0).str("exit-status").byte(0).u32(0)));
    EXPECT_EQ(postedIds(), (std::vector<uint8_t>{OPEN, FAILURE}));
    EXPECT_EQ(posted()[1].bytes, (std::vector<uint8_t>{FAILURE, 0, 0, 0, 9}));
}

TEST_F(ChannelSendTest, WindowAdjustBeyondTheRangeIsAProtocolError) {
    auto channel = std::make_shared<ProbeChannel>();
    // Starts at 4294967285, so that adding 10 lands exactly on 4294967295, the largest 32-bit
    // value, which is still allowed.
    openOurs(channel, 4294967295 - 10);
    EXPECT_TRUE(inject(Payload(WINDOW_ADJUST).u32(0).u32(10)));
    EXPECT_EQ(channel->getRemoteWindow()->getWindowSpace().longValue(), 4294967295);
    try {
        inject(Payload(WINDOW_ADJUST).u32(0).u32(1));
        // Reached only if inject did not throw; without it an accepted overflow would pass
        // unnoticed.
        ADD_FAILURE() << "the adjustment was taken";
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(e.getReason(), common::ssh::SshException::PROTOCOL_VIOLATION);
    }
    // The refused adjustment must leave the window as it was, neither wrapped round nor raised.
    EXPECT_EQ(channel->getRemoteWindow()->getWindowSpace().longValue(), 4294967295);
    // Before the open has completed there is no window: logged and dropped.
    auto unopened = std::make_shared<ProbeChannel>();
    protocol->openChannel(unopened);
    // The first channel still holds id 0, so the unopened one has id 1.
    EXPECT_TRUE(inject(Payload(WINDOW_ADJUST).u32(1).u32(100)));
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Dropping SSH_MSG_CHANNEL_WINDOW_ADJUST before the open of channel 1 completed"));
}

} // namespace
} // namespace channel_test
