/*
 * Drives a connection protocol directly, without a real transport, to pin down how it keeps its
 * table of channels. Ids are handed out lowest first, up to a limit taken from the context, and an
 * id can be used again once its channel is freed. Stopping the protocol and its idle tick both
 * walk the table and call into the channels, so the tests also cover a channel that fails or frees
 * itself during such a call. The last tests cover starting, the queue key and disconnecting.
 */
#include "orvanta/ssh/connection/ConnectionTestSupport.hpp"

#include "common/ssh/ExecutorOperationQueues.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace connection_test {
namespace {

using common::logger::LogLevel;

class ConnectionProtocolChannelsTest : public ConnectionFixture {};

TEST_F(ConnectionProtocolChannelsTest, NoIdsAtAllWithALimitOfZeroOrLess) {
    for (const int32_t limit : {0, -1}) {
        SCOPED_TRACE(limit);
        // The limit has to be in the context before make() builds the protocol that is to work
        // with it.
        context->setChannelLimit(limit);
        make();
        EXPECT_TRUE(logged(LogLevel::DEBUG, "Initialized MaxChannels=" + std::to_string(limit)));
        EXPECT_EQ(protocol->allocateChannel(std::make_shared<TestChannel>(-1, 1)), -1);
        EXPECT_EQ(protocol->getChannel(0), nullptr);
    }
}

TEST_F(ConnectionProtocolChannelsTest, LowestFreeIdFirstAndReusedOnceFreed) {
    auto first = addChannel();
    auto second = addChannel();
    auto third = addChannel();
    EXPECT_EQ(first->getLocalId(), 0);
    EXPECT_EQ(second->getLocalId(), 1);
    EXPECT_EQ(third->getLocalId(), 2);
    protocol->freeChannel(*second);
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Freeing channel=1"));
    EXPECT_EQ(protocol->getChannel(1), nullptr);
    // Freed in the order 1, 0: a table that gave back the id freed longest ago would hand out 1
    // next, not 0.
    protocol->freeChannel(*first);
    // 0 before 1, and both before the never-used 3.
    EXPECT_EQ(addChannel()->getLocalId(), 0);
    EXPECT_EQ(addChannel()->getLocalId(), 1);
    EXPECT_EQ(addChannel()->getLocalId(), 3);
    EXPECT_EQ(protocol->getChannel(2), third);
}

TEST_F(ConnectionProtocolChannelsTest, TheLimitBoundsTheIds) {
    context->setChannelLimit(2);
    make();
    auto a = addChannel();
    auto b = addChannel();
    EXPECT_EQ(protocol->allocateChannel(std::make_shared<TestChannel>(-1, 1)), -1);
    // Freeing one channel makes room for exactly one more: id 1 comes back, and the next request
    // gets -1 again.
    protocol->freeChannel(*b);
    EXPECT_EQ(addChannel()->getLocalId(), 1);
    EXPECT_EQ(protocol->allocateChannel(std::make_shared<TestChannel>(-1, 1)), -1);
}

TEST_F(ConnectionProtocolChannelsTest, IdsOutsideTheTableAreNeverFound) {
    // Fill the default table, so that every id below the limit is held.
    std::vector<std::shared_ptr<TestChannel>> channels;
    for (int i = 0; i < 100; ++i) channels.push_back(addChannel());
    EXPECT_EQ(channels.back()->getLocalId(), 99);
    EXPECT_EQ(protocol->allocateChannel(std::make_shared<TestChannel>(-1, 1)), -1);
    // 100 is the first id past the table. The other two do not fit a signed 32-bit id: 2^31 turns
    // into -2147483648 and 2^32 - 1 into -1, so a check of the upper bound alone would let them
    // through as negative indexes. The log shows the signed value.
    for (const int64_t id : {int64_t{100}, int64_t{1} << 31, (int64_t{1} << 32) - 1}) {
        SCOPED_TRACE(id);
        capture->clear();
        EXPECT_TRUE(protocol->processMessage(Payload(96).u32(id)));
        EXPECT_TRUE(logged(LogLevel::ERROR,
                           "Channel EOF received with invalid channel id " +
                               std::to_string(static_cast<int32_t>(static_cast<uint32_t>(id)))));
    }
    // Freeing an id that was never handed out adds nothing to the table.
    const auto stranger = std::make_shared<TestChannel>(1000, 1);
    // The table is still full here. Had the call put 1000 among the free ids, the next allocation
    // would return it and not -1.
    protocol->freeChannel(*stranger);
    EXPECT_EQ(protocol->allocateChannel(std::make_shared<TestChannel>(-1, 1)), -1);
}

TEST_F(ConnectionProtocolChannelsTest, StopForceClosesTheChannelsOpenWhenItBegins) {
    auto a = addChannel();
    auto b = addChannel();
    // These channels only record the close and do not free themselves, which is why the table
    // still holds them afterwards.
    protocol->stop();
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Cleaning up connection protocol references"));
    EXPECT_EQ(a->calls(), std::vector<std::string>{"close-forced"});
    EXPECT_EQ(b->calls(), std::vector<std::string>{"close-forced"});
    // The table is left as it is.
    EXPECT_EQ(protocol->getChannel(0), a);
}

// A channel that frees its id while it closes, as a real one does when its
// close completes at once: the table's lock is not held around the close.
class FreeingChannel final : public orvanta::ssh::ChannelNG {
public:
    FreeingChannel(orvanta::ssh::ConnectionProtocol& protocol)
        : ChannelNG("session", 32768, common::util::UnsignedInteger32(1024), common::util::UnsignedInteger32(1024),
                    common::util::UnsignedInteger32(0)),
          protocol_(protocol) {}
    int32_t getLocalId() const override { return id; }
    void close(bool) override {
        // Calls back into the protocol from within its own stop(). If stop() held a non-recursive
        // lock on the table here, this call would never return.
        protocol_.freeChannel(*this);
        closed = true;
    }
    int32_t id = -1;
    bool closed = false;

private:
    // A plain reference, so the protocol must outlive any close of this channel.
    orvanta::ssh::ConnectionProtocol& protocol_;
};

TEST_F(ConnectionProtocolChannelsTest, StopClosesOutsideTheTablesLock) {
    auto channel = std::make_shared<FreeingChannel>(*protocol);
    // The id has to be stored before stop(), because freeChannel is given the channel and not an
    // id. The local pointer keeps the channel alive after the table has let go of it.
    channel->id = protocol->allocateChannel(channel);
    protocol->stop();
    EXPECT_TRUE(channel->closed);
    EXPECT_EQ(protocol->getChannel(channel->id), nullptr);
}

TEST_F(ConnectionProtocolChannelsTest, StopWithNoChannelsOnlyLogs) {
    protocol->stop();
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Cleaning up connection protocol references"));
    EXPECT_TRUE(transport->posted().empty());
    EXPECT_EQ(transport->kills(), 0);
}

TEST_F(ConnectionProtocolChannelsTest, IdleLogCountsTheOpenChannels) {
    EXPECT_EQ(protocol->getIdleLog(), "0 channels currently open");
    addChannel();
    addChannel();
    auto third = addChannel();
    EXPECT_EQ(protocol->getIdleLog(), "3 channels currently open");
    protocol->freeChannel(*third);
    EXPECT_EQ(protocol->getIdleLog(), "2 channels currently open");
}

TEST_F(ConnectionProtocolChannelsTest, IdleTickDumpsEachChannelAndGoesOnPastAFailure) {
    // Set on a protocol that already exists, and still seen by the next line: the interval is read
    // from the context when asked for, not kept from construction.
    context->setKeepAliveInterval(17);
    EXPECT_EQ(protocol->getIdleTimeoutSeconds(), 17);
    auto first = addChannel();
    // The failing channel has the lower id, so a walk in id order meets it first; the second one's
    // "log" call then shows that the error did not end the walk.
    first->failLog = true;
    auto second = addChannel();
    EXPECT_FALSE(protocol->idle());
    EXPECT_TRUE(logged(LogLevel::ERROR, "Error processing channel idle"));
    EXPECT_EQ(second->calls(), std::vector<std::string>{"log"});
    // The default IdleConnectionTimeout is not 0: no ping.
    EXPECT_FALSE(protocol->isQueueRunning(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS));
    EXPECT_TRUE(transport->posted().empty());
}

TEST_F(ConnectionProtocolChannelsTest, StartRunsTheSubclassStartOnce) {
    protocol->start();
    EXPECT_EQ(protocol->starts(), 1);
    EXPECT_EQ(protocol->getTransport(), transport);
    EXPECT_EQ(protocol->getConnection(), connection);
    EXPECT_EQ(protocol->getUsername(), "tester");
    EXPECT_EQ(protocol->getName(), "connection-protocol");
}

TEST_F(ConnectionProtocolChannelsTest, TheChannelDataQueueKeyIsMadeOncePerProcess) {
    EXPECT_EQ(orvanta::ssh::ConnectionProtocol::channelDataIn(), orvanta::ssh::ConnectionProtocol::channelDataIn());
    // The key already exists by now, so claiming its name a second time throws. Run ahead of the
    // first use of the key, this call would take the name itself.
    EXPECT_THROW(common::ssh::ExecutorOperationQueues::generateUniqueQueue("ConnectionProtocol.channelDataIn"),
                 common::util::IllegalStateException);
}

TEST_F(ConnectionProtocolChannelsTest, CloseDisconnectsWithTheReasonAndText) {
    protocol->close(2, "Could not encode string using UTF-8 charset");
    const std::vector<std::pair<int32_t, std::string>> expected = {{2, "Could not encode string using UTF-8 charset"}};
    EXPECT_EQ(transport->disconnects(), expected);
}

} // namespace
} // namespace connection_test
