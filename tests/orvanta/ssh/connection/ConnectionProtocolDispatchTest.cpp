/*
 * Sends hand-built message payloads to a connection protocol over a fake transport and checks four
 * things: the return value or exception, the calls each test channel records, the log lines and
 * the disconnects. Channel requests are handled on the calling thread, so their effects are
 * checked straight after processMessage returns. DATA, EOF and CLOSE normally go through one queue
 * shared by all channels, so tests wait for a call count or a log line before they compare. Tests
 * about order block that queue with holdData, wait until the block is in place, send more
 * messages, then release it.
 */
#include "orvanta/ssh/connection/ConnectionTestSupport.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace connection_test {
namespace {

using common::logger::LogLevel;

// Each test runs on its own fixture object, so channel ids start again at 0. Payloads that name
// channel 0 literally depend on the test having added its channel first.
class ConnectionProtocolDispatchTest : public ConnectionFixture {};

// A well-formed payload for each number the service handles, addressed to a
// channel id that nobody holds.
std::map<int, std::vector<uint8_t>> handledMessages() {
    // Any id would do here, since the test that uses these payloads never allocates a channel.
    constexpr int64_t nobody = 55;
    // Each key must equal the id byte of its payload, because the test picks the payload by number
    // and the protocol dispatches on the byte.
    return {
        {80, Payload(80).str("unknown@example.com").byte(0)},
        {81, Payload(81)},
        {82, Payload(82)},
        {90, Payload(90).str("x11").u32(3).u32(65536).u32(32768)},
        {91, Payload(91).u32(nobody).u32(3).u32(65536).u32(32768)},
        {92, Payload(92).u32(nobody).u32(2).str("no").str("")},
        {93, Payload(93).u32(nobody).u32(100)},
        {94, Payload(94).u32(nobody).u32(0)},
        {95, Payload(95).u32(nobody).u32(1).u32(0)},
        {96, Payload(96).u32(nobody)},
        {97, Payload(97).u32(nobody)},
        {98, Payload(98).u32(nobody).str("exec").byte(1)},
        {99, Payload(99).u32(nobody)},
        {100, Payload(100).u32(nobody)},
    };
}

TEST_F(ConnectionProtocolDispatchTest, HandlesEightyToHundredExceptTheGapAndNothingElse) {
    const auto handled = handledMessages();
    // Covers every value the id byte can have: 14 are in the table (80 to 82 and 90 to 100), and
    // the other 242 must be refused.
    for (int id = 0; id <= 255; ++id) {
        SCOPED_TRACE(id);
        const auto it = handled.find(id);
        if (it != handled.end()) {
            EXPECT_TRUE(protocol->processMessage(it->second));
        } else {
            // Nothing is read from a message that is not the service's.
            EXPECT_FALSE(protocol->processMessage({static_cast<uint8_t>(id)}));
        }
    }
    // An empty payload has no id byte to dispatch on; it is refused like a foreign message and
    // does not throw.
    EXPECT_FALSE(protocol->processMessage({}));
    // Messages for a channel nobody holds must not cost the whole connection.
    EXPECT_TRUE(transport->disconnects().empty());
}

TEST_F(ConnectionProtocolDispatchTest, UnknownChannelIdsAreLoggedPerMessageAndStillHandled) {
    // Every row uses its own id, 55 to 62, because the capture is not cleared between rows. Data
    // and extended data share one wording, so only the number shows which of them logged it.
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        const char* text;
    } rows[] = {
        {"Data", Payload(94).u32(55).u32(1).raw("a"), "Channel data received with invalid channel id 55"},
        {"ExtendedData", Payload(95).u32(56).u32(1).u32(1).raw("a"),
         "Channel data received with invalid channel id 56"},
        {"Eof", Payload(96).u32(57), "Channel EOF received with invalid channel id 57"},
        {"Close", Payload(97).u32(58), "Channel close received with invalid channel id 58"},
        {"WindowAdjust", Payload(93).u32(59).u32(1), "Channel window adjust received with invalid channel id 59"},
        {"Request", Payload(98).u32(60).str("env").byte(0), "Channel request received with invalid channel id 60"},
        {"Success", Payload(99).u32(61), "Channel response received with invalid channel id 61"},
        {"Failure", Payload(100).u32(62), "Channel response received with invalid channel id 62"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(protocol->processMessage(row.payload));
        // Looked up without waiting: the channel id has to be resolved, and the failure logged,
        // before processMessage returns.
        EXPECT_TRUE(logged(LogLevel::ERROR, row.text));
    }
}

TEST_F(ConnectionProtocolDispatchTest, RoutesEachMessageToItsChannel) {
    // The remote id 9 differs from the local id 0, so a log line that swapped the two would not
    // match.
    auto channel = addChannel(9);
    ASSERT_EQ(channel->getLocalId(), 0);
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so a count narrowed to
    // int32_t would come out negative in the call and in the log.
    EXPECT_TRUE(protocol->processMessage(Payload(93).u32(0).u32(4000000000)));
    EXPECT_TRUE(protocol->processMessage(Payload(98).u32(0).str("exit-status").byte(0).u32(3)));
    EXPECT_TRUE(protocol->processMessage(Payload(99).u32(0)));
    EXPECT_TRUE(protocol->processMessage(Payload(100).u32(0)));
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(0).u32(5).raw("hello")));
    EXPECT_TRUE(protocol->processMessage(Payload(95).u32(0).u32(1).u32(3).raw("err")));
    EXPECT_TRUE(protocol->processMessage(Payload(96).u32(0)));
    EXPECT_TRUE(protocol->processMessage(Payload(97).u32(0)));
    ASSERT_TRUE(channel->waitForCalls(8));
    // The request data is the four bytes of u32(3). The explicit length 4 is needed because a
    // string built from the bare literal would end at its first zero byte and be empty.
    const std::vector<std::string> expected = {
        "adjust 4000000000", std::string("request exit-status noreply data=") + std::string("\0\0\0\3", 4),
        "success", "failure", "data hello", "extended 1 err", "eof", "close"};
    EXPECT_EQ(channel->calls(), expected);
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Received SSH_MSG_CHANNEL_WINDOW_ADJUST channel=0 remote=9 adjust=4000000000"));
    // Log lines are compared whole, so the two spaces before "remote" matter.
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Received SSH_MSG_CHANNEL_REQUEST 'exit-status' channel=0  remote=9"));
    // Seeing the eighth call does not prove that the worker thread's log lines are already
    // captured, so the EOF and CLOSE lines are polled for.
    EXPECT_TRUE(eventuallyLogged(LogLevel::DEBUG, "Received SSH_MSG_CHANNEL_EOF channel=0 remote=9"));
    EXPECT_TRUE(eventuallyLogged(LogLevel::DEBUG, "Received SSH_MSG_CHANNEL_CLOSE channel=0 remote=9"));
}

TEST_F(ConnectionProtocolDispatchTest, ChannelRequestForms) {
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        const char* call;
    } rows[] = {
        // Ends right after the type: a reply is wanted, and there is no data at all.
        {"EndsAfterType", Payload(98).u32(0).str("keepalive@openssh.com"), "request keepalive@openssh.com reply nodata"},
        {"NoReplyNoData", Payload(98).u32(0).str("eow@openssh.com").byte(0), "request eow@openssh.com noreply nodata"},
        {"AnyNonZeroIsReply", Payload(98).u32(0).str("shell").byte(7), "request shell reply nodata"},
        {"DataAfterFlag", Payload(98).u32(0).str("exec").byte(1).raw("xyz"), "request exec reply data=xyz"},
    };
    // Has to be the first channel of the test, as the rows above address id 0.
    auto channel = addChannel();
    for (const auto& row : rows) EXPECT_TRUE(protocol->processMessage(row.payload)) << row.name;
    std::vector<std::string> expected;
    for (const auto& row : rows) expected.push_back(row.call);
    // No wait is needed, because requests run on the calling thread. Comparing the whole list also
    // checks that no row caused a second call.
    EXPECT_EQ(channel->calls(), expected);
}

TEST_F(ConnectionProtocolDispatchTest, DataThatNeverWaitsRunsAtOnceOnlyWhileTheQueueIsIdle) {
    auto slow = addChannel();
    auto quick = addChannel();
    quick->dataWithoutWaiting = true;
    // Idle queue: handled on this thread before the call returns.
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(quick->getLocalId()).u32(1).raw("a")));
    EXPECT_TRUE(protocol->processMessage(Payload(95).u32(quick->getLocalId()).u32(1).u32(1).raw("b")));
    // Read without waiting on purpose: had either message been queued, its call could still be
    // absent here.
    EXPECT_EQ(quick->calls(), (std::vector<std::string>{"data a", "extended 1 b"}));
    // EOF still takes the queue.
    EXPECT_TRUE(protocol->processMessage(Payload(96).u32(quick->getLocalId())));
    // Lets the EOF finish first, so that the count of 3 checked below is a settled starting point.
    ASSERT_TRUE(quick->waitForCalls(3));
    // Busy queue: the quick channel's data waits its turn behind the held one.
    slow->holdData();
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(slow->getLocalId()).u32(4).raw("slow")));
    // The held task must have started before "c" is sent; otherwise the queue might still look
    // idle and "c" could run at once.
    ASSERT_TRUE(slow->waitUntilHeld());
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(quick->getLocalId()).u32(1).raw("c")));
    // Still the two data calls and the EOF: "c" is queued although its own channel would not
    // block, since the queue is shared between channels.
    EXPECT_EQ(quick->calls().size(), 3u);
    slow->releaseData();
    ASSERT_TRUE(quick->waitForCalls(4));
    EXPECT_EQ(quick->calls().back(), "data c");
    EXPECT_EQ(slow->calls(), std::vector<std::string>{"data slow"});
}

TEST_F(ConnectionProtocolDispatchTest, CloseRunsAtOnceOnlyForAChannelWhoseCloseNeverWaitsAndAnIdleQueue) {
    auto plain = addChannel();
    auto quick = addChannel();
    quick->closeWithoutWaiting = true;
    plain->holdData();
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(plain->getLocalId()).u32(4).raw("held")));
    ASSERT_TRUE(plain->waitUntilHeld());
    // Busy queue: even the quick channel's CLOSE waits its turn.
    EXPECT_TRUE(protocol->processMessage(Payload(97).u32(quick->getLocalId())));
    EXPECT_TRUE(quick->calls().empty());
    plain->releaseData();
    ASSERT_TRUE(quick->waitForCalls(1));
    // The recorded call shows that the CLOSE handler ran, not that the queue has gone idle.
    // Without this wait the next CLOSE could find the queue still running and be queued.
    ASSERT_TRUE(eventually([&] { return !protocol->isQueueRunning(orvanta::ssh::ConnectionProtocol::channelDataIn()); }));
    // Idle queue: the quick channel's CLOSE is handled before the call returns,
    // the plain channel's is queued.
    auto again = addChannel();
    // A third channel is used because the quick one has already had its CLOSE.
    again->closeWithoutWaiting = true;
    EXPECT_TRUE(protocol->processMessage(Payload(97).u32(again->getLocalId())));
    EXPECT_EQ(again->calls(), std::vector<std::string>{"close"});
    EXPECT_TRUE(protocol->processMessage(Payload(97).u32(plain->getLocalId())));
    // The count includes the earlier "data held" call, so the second call is the CLOSE.
    ASSERT_TRUE(plain->waitForCalls(2));
    EXPECT_EQ(plain->calls(), (std::vector<std::string>{"data held", "close"}));
}

TEST_F(ConnectionProtocolDispatchTest, DataEofAndCloseKeepTheirOrderWhileRequestsOvertake) {
    auto channel = addChannel();
    channel->holdData();
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(0).u32(3).raw("one")));
    ASSERT_TRUE(channel->waitUntilHeld());
    // Queued behind the held DATA, in arrival order.
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(0).u32(3).raw("two")));
    EXPECT_TRUE(protocol->processMessage(Payload(96).u32(0)));
    EXPECT_TRUE(protocol->processMessage(Payload(97).u32(0)));
    // Handled at once, on this thread, ahead of them.
    EXPECT_TRUE(protocol->processMessage(Payload(98).u32(0).str("exit-status").byte(0)));
    // A held DATA call is recorded only after its release, so the request stands alone here even
    // though "one" arrived first.
    EXPECT_EQ(channel->calls(), std::vector<std::string>{"request exit-status noreply nodata"});
    channel->releaseData();
    // One request, two DATA, one EOF and one CLOSE make five calls.
    ASSERT_TRUE(channel->waitForCalls(5));
    const std::vector<std::string> expected = {"request exit-status noreply nodata", "data one", "data two", "eof",
                                               "close"};
    EXPECT_EQ(channel->calls(), expected);
}

TEST_F(ConnectionProtocolDispatchTest, DataLengthIsCheckedAgainstThePayloadWhenTheTaskRuns) {
    auto channel = addChannel();
    // Declared 0: an empty view.
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(0).u32(0)));
    // Declared past the payload's end: the task fails, the channel gets nothing.
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(0).u32(6).raw("abc")));
    // 0xFFFFFFFF is the largest length the field can carry. It would be -1 as a signed 32-bit
    // number and would wrap if added to an offset in 32 bits, yet it must be refused just like the
    // 6 above.
    EXPECT_TRUE(protocol->processMessage(Payload(95).u32(0).u32(1).u32(0xFFFFFFFF).raw("abc")));
    // Fewer than declared is refused; more is left unread.
    EXPECT_TRUE(protocol->processMessage(Payload(94).u32(0).u32(2).raw("abc")));
    // Queued last, so its arrival shows that the tasks before it are over and that a failed task
    // does not stop the queue.
    EXPECT_TRUE(protocol->processMessage(Payload(96).u32(0)));
    ASSERT_TRUE(channel->waitForCalls(3));
    // Five messages give three calls. "data " with nothing after the space is the zero-length
    // message, and "data ab" is the first two bytes of "abc".
    const std::vector<std::string> expected = {"data ", "data ab", "eof"};
    EXPECT_EQ(channel->calls(), expected);
    EXPECT_TRUE(eventually([&] {
        const auto errors = lines(LogLevel::ERROR);
        // Exactly two, one for each length past the end. processMessage had already returned true
        // for both, so the log is where the failure shows.
        return std::count(errors.begin(), errors.end(), "Connection task failed with an error") == 2;
    }));
    EXPECT_TRUE(transport->disconnects().empty());
}

// What each short payload leads to: the transport disconnects (reason 2) for an
// I/O error, only logs an illegal-state error, and nothing reaches it for a
// dropped message.
enum class Outcome { DROPPED, ILLEGAL_STATE, IO_ERROR };

TEST_F(ConnectionProtocolDispatchTest, ShortPayloadsPerMessage) {
    // Each payload stops inside or just before the field its name mentions. RequestCutType, for
    // example, declares a 10-byte type but carries only the 4 bytes of "exec".
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        Outcome outcome;
    } rows[] = {
        {"DataNoChannel", Payload(94).byte(0).byte(0), Outcome::DROPPED},
        {"DataNoLength", Payload(94).u32(0).byte(0), Outcome::DROPPED},
        {"ExtendedNoType", Payload(95).u32(0), Outcome::DROPPED},
        {"ExtendedNoLength", Payload(95).u32(0).u32(1), Outcome::DROPPED},
        {"SuccessNoChannel", Payload(99).byte(0), Outcome::ILLEGAL_STATE},
        {"FailureNoChannel", Payload(100), Outcome::ILLEGAL_STATE},
        {"EofNoChannel", Payload(96).byte(0).byte(0).byte(0), Outcome::IO_ERROR},
        {"CloseNoChannel", Payload(97), Outcome::IO_ERROR},
        {"AdjustNoCount", Payload(93).u32(0), Outcome::IO_ERROR},
        {"RequestNoType", Payload(98).u32(0), Outcome::IO_ERROR},
        {"RequestCutType", Payload(98).u32(0).u32(10).raw("exec"), Outcome::IO_ERROR},
        {"GlobalRequestNoName", Payload(80), Outcome::IO_ERROR},
    };
    // Holds id 0, so rows with a complete channel id get past the lookup and fail on the field
    // after it.
    auto channel = addChannel();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All DROPPED rows expect the same text, so a line left by an earlier row would let a
        // later one pass wrongly.
        capture->clear();
        switch (row.outcome) {
        case Outcome::DROPPED:
            EXPECT_TRUE(protocol->processMessage(row.payload));
            EXPECT_TRUE(logged(LogLevel::ERROR, "Error processing channel data"));
            break;
        case Outcome::ILLEGAL_STATE:
            EXPECT_THROW(protocol->processMessage(row.payload), common::util::IllegalStateException);
            break;
        case Outcome::IO_ERROR:
            EXPECT_THROW(protocol->processMessage(row.payload), common::util::IOException);
            break;
        }
    }
    EXPECT_TRUE(channel->calls().empty());
}

// Remembers where the data it was handed lies, to tell a view from a copy.
class ViewChannel final : public orvanta::ssh::ChannelNG {
public:
    ViewChannel()
        : ChannelNG("session", 32768, common::util::UnsignedInteger32(65536), common::util::UnsignedInteger32(65536),
                    common::util::UnsignedInteger32(8192)) {}
    int32_t getLocalId() const override { return localId.load(); }
    int32_t getRemoteId() const override { return 4; }
    void processChannelData(std::span<const uint8_t> data) override { seen(data); }
    void processExtendedData(std::span<const uint8_t> data, uint32_t) override { seen(data); }
    void close(bool) override {} // never opened: the fixture's stop has nothing to close

    // Stays -1 until allocateChannel returns, since the channel must exist before it can be given
    // an id. Atomic because the test thread stores it while other threads may read it.
    std::atomic<int32_t> localId{-1};
    std::mutex mutex;
    // The pointer is only compared, never followed, as the payload may be gone by then; the string
    // is a copy taken while the data was still valid.
    std::vector<std::pair<const uint8_t*, std::string>> views; // under mutex

private:
    void seen(std::span<const uint8_t> data) {
        std::scoped_lock lock(mutex);
        views.emplace_back(data.data(), std::string(data.begin(), data.end()));
    }
};

// A message the transport shares reaches the channel as a view into that very
// payload, kept alive by the task after the sender let go of it; the plain
// form still works on its own copy.
TEST_F(ConnectionProtocolDispatchTest, SharedChannelDataReachesTheChannelAsAViewOfThePayload) {
    auto channel = std::make_shared<ViewChannel>();
    channel->localId.store(protocol->allocateChannel(channel));
    ASSERT_EQ(channel->localId.load(), 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        // Counts the id byte and the 4-byte fields ahead of the data: 1 + 4 + 4 = 9 for DATA, and
        // 1 + 4 + 4 + 4 = 13 for extended data with its type code.
        std::size_t dataAt; // where the data starts in the message
        std::string data;
    };
    const Case cases[] = {
        {"data", Payload(94).u32(0).u32(5).raw("hello"), 9, "hello"},
        {"extended data", Payload(95).u32(0).u32(1).u32(3).raw("err"), 13, "err"},
    };
    std::vector<const uint8_t*> expected;
    for (const auto& c : cases) {
        auto shared = std::make_shared<const std::vector<uint8_t>>(c.message);
        // The address must be noted before the reset below, while this thread still owns a
        // reference.
        expected.push_back(shared->data() + c.dataAt);
        EXPECT_TRUE(protocol->processSharedMessage(shared)) << c.name;
        shared.reset(); // only the queued task holds it now
    }
    EXPECT_TRUE(protocol->processMessage(cases[0].message));
    ASSERT_TRUE(eventually([&] {
        // The worker may be appending at this moment, so even the size is read under the mutex.
        std::scoped_lock lock(channel->mutex);
        return channel->views.size() == 3;
    }));
    std::scoped_lock lock(channel->mutex);
    // Only the first two views come from shared messages; the third belongs to the plain call and
    // is checked separately.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(channel->views[i].first, expected[i]) << cases[i].name << ": a copy, not a view";
        EXPECT_EQ(channel->views[i].second, cases[i].data) << cases[i].name;
    }
    // A different address from the caller's vector shows that the plain form copied the message,
    // so the caller need not keep its vector until the task runs.
    EXPECT_NE(channel->views[2].first, cases[0].message.data() + cases[0].dataAt);
    EXPECT_EQ(channel->views[2].second, "hello");
    EXPECT_FALSE(protocol->processSharedMessage(std::make_shared<const std::vector<uint8_t>>()));
}

} // namespace
} // namespace connection_test
