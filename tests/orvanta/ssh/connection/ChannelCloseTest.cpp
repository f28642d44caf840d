// The close machine: who closes first, forced, the transport gone, closed
// before the peer answered the open, and repeated closes; with the messages
// posted, the completions run and the id given back.
#include "../../../common/util/SettingsScope.hpp"

#include "ChannelTestSupport.hpp"

namespace channel_test {
namespace {

// Opens one channel per case over the fixture's test transport, plays a close from our side, the
// peer's or the transport's, and checks what that leaves behind. The table test opens each channel
// confirmed or still unanswered, runs the row's function on it, then applies one set of checks to
// all rows: the id free, the channel closed and freed once, the posted ids and errors as listed.
// Completions run on another thread, so results are awaited with eventually. The remaining tests
// cover a refused close, listeners, EOF and the logged lines. The helpers look at channel id 0
// alone, so they fit the first channel opened.
class ChannelCloseTest : public ChannelFixture {
public:
    // Public because the row functions call these through a ChannelCloseTest reference, which
    // protected access would refuse.
    bool idFree() const { return protocol->getChannel(0) == nullptr; }
    bool completed(const ProbeChannel& channel) const { return channel.getCloseFuture()->isDone(); }
    // The 0 is our id for the channel; messages going the other way carry the peer's id, 9 in the
    // table.
    void peerCloses() { EXPECT_TRUE(inject(Payload(CLOSE).u32(0))); }
};

TEST_F(ChannelCloseTest, CloseMachine) {
    const struct {
        const char* name;
        bool confirm; // the peer confirmed our open first
        std::function<void(ChannelCloseTest&, ProbeChannel&)> play;
        // The open itself is left out here, since the check below drops the first posted id.
        std::vector<uint8_t> ids; // what was posted after our CHANNEL_OPEN
        std::vector<std::string> errors;
    } rows[] = {
        {"PeerClosesFirst", true,
         [](ChannelCloseTest& t, ProbeChannel& c) {
             t.peerCloses();
             // Answered at once; completes although queued twice (now and once our CLOSE is sent).
             ASSERT_TRUE(eventually([&] { return t.completed(c); }));
             // Reports our CLOSE as sent, which queues the completion a second time; the closed
             // count of 1 below shows that it still ran once.
             t.sendAll();
         },
         {CLOSE}, {}},
        {"WeCloseFirst", true,
         [](ChannelCloseTest& t, ProbeChannel& c) {
             c.close();
             // Our CLOSE having gone is not enough to complete; the peer's CLOSE must arrive as
             // well.
             t.sendAll();
             EXPECT_FALSE(eventually([&] { return t.completed(c); }, 100ms)); // waits for the peer
             EXPECT_FALSE(t.idFree());
             t.peerCloses();
         },
         {CLOSE}, {}},
        {"Forced", true,
         [](ChannelCloseTest& t, ProbeChannel& c) {
             // A forced close completes without the peer's CLOSE and leaves an error on the
             // channel.
             c.close(true);
             ASSERT_TRUE(eventually([&] { return t.completed(c); }));
             // The id waits for the peer's answer, so that it reaches no new channel.
             EXPECT_FALSE(t.idFree());
             t.peerCloses();
         },
         {CLOSE}, {"Channel has been forced to close"}},
        {"TransportGone", true,
         [](ChannelCloseTest& t, ProbeChannel& c) {
             t.transport->close();
             // With the transport already closed no CLOSE is posted, no answer is awaited, and the
             // unforced close records no error.
             c.close();
         },
         {}, {}},
        {"ServiceStopped", true,
         [](ChannelCloseTest& t, ProbeChannel&) {
             t.transport->close();
             // Nobody closes the channel here: stopping the protocol ends it the way a forced
             // close does, error included.
             t.protocol->stop();
         },
         {}, {"Channel has been forced to close"}},
        {"ClosedBeforeConfirmation", false,
         [](ChannelCloseTest& t, ProbeChannel& c) {
             c.close();
             EXPECT_TRUE(t.posted().size() == 1); // no id to address a CLOSE to yet
             // Our id 0, the peer's id 9, a window of 5000 and packets of 32768. The CLOSE held
             // back until now can be addressed to 9, but the open still does not count as a
             // success.
             t.inject(Payload(CONFIRMATION).u32(0).u32(9).u32(5000).u32(32768));
             EXPECT_FALSE(c.getOpenFuture()->isSuccess());
             EXPECT_FALSE(t.idFree());
             t.peerCloses();
         },
         {CLOSE}, {}},
        {"ClosedBeforeRefusal", false,
         [](ChannelCloseTest& t, ProbeChannel& c) {
             c.close();
             // A refused open leaves no channel at the peer, so no CLOSE is posted and the id
             // comes back without a peerCloses.
             t.inject(Payload(OPEN_FAILURE).u32(0).u32(2).str("").str(""));
         },
         {}, {}},
        {"ForcedBeforeConfirmation", false,
         [](ChannelCloseTest& t, ProbeChannel& c) {
             c.close(true);
             ASSERT_TRUE(eventually([&] { return t.completed(c); }));
             // The channel has completed, yet id 0 stays taken because the peer's answer to the
             // open may still arrive for it.
             EXPECT_FALSE(t.idFree());
             // The late confirmation is answered with a CLOSE to 9, and the peer's CLOSE then
             // releases the id.
             t.inject(Payload(CONFIRMATION).u32(0).u32(9).u32(5000).u32(32768));
             t.peerCloses();
         },
         {CLOSE}, {"Channel has been forced to close"}},
        {"RepeatedClose", true,
         [](ChannelCloseTest& t, ProbeChannel& c) {
             c.close();
             c.close();
             // The second plain close adds nothing; forcing completes the channel and records the
             // error, but posts no second CLOSE.
             c.close(true);
             t.peerCloses();
             ASSERT_TRUE(eventually([&] { return t.completed(c); }));
             // A close after completion must change neither the counts nor the messages.
             c.close();
         },
         {CLOSE}, {"Channel has been forced to close"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row afresh, so that the channel gets id 0 and posted() begins with its open.
        make();
        auto channel = std::make_shared<ProbeChannel>();
        if (row.confirm) openOurs(channel, 2097152, 32768, 9);
        else protocol->openChannel(channel);
        row.play(*this, *channel);
        EXPECT_TRUE(eventually([&] { return idFree(); }));
        // The id is given back before the channel is freed, on the queue's thread.
        EXPECT_TRUE(eventually([&] { return channel->freed.load() > 0; }));
        // Forced and stopped channels also end with a successful close future; the errors list is
        // what tells them apart.
        EXPECT_TRUE(channel->getCloseFuture()->isSuccess());
        EXPECT_EQ(channel->closed.load(), 1);
        EXPECT_EQ(channel->freed.load(), 1);
        EXPECT_TRUE(channel->isClosing());
        const auto ids = postedIds();
        // Must stop the test here, because begin() + 1 on an empty vector is undefined.
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(std::vector<uint8_t>(ids.begin() + 1, ids.end()), row.ids);
        for (const auto& message : posted()) {
            if (message.id() == CLOSE) {
                // The recipient follows the one-byte message id, hence offset 1, and it is the
                // peer's 9 rather than our 0.
                EXPECT_EQ(message.u32(1), 9);
            }
        }
        EXPECT_EQ(channel->errors, row.errors);
        // The next channel gets the id back.
        auto next = std::make_shared<ProbeChannel>();
        EXPECT_EQ(protocol->allocateChannel(next), 0);
    }
}

TEST_F(ChannelCloseTest, RefusedCloseStaysOpenUnlessForced) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel);
    channel->refuseClose = true;
    channel->close();
    EXPECT_TRUE(channel->isOpen());
    // Only the open has been posted: a channel that refuses to close sends nothing.
    EXPECT_EQ(posted().size(), 1u);
    channel->close(true);
    EXPECT_EQ(postedIds(), (std::vector<uint8_t>{OPEN, CLOSE}));
    EXPECT_TRUE(eventually([&] { return completed(*channel); }));
}

class CountingListener final : public common::ssh::ChannelEventListener {
public:
    void onChannelOpen(const std::shared_ptr<common::ssh::Channel>&) override { opens++; }
    void onChannelClose(const std::shared_ptr<common::ssh::Channel>& channel) override {
        closes++;
        lastType = channel->getChannelType();
    }
    std::atomic<int> opens{0}, closes{0};
    // A plain string beside the atomics, so the test reads it only after the callback queue has
    // stopped.
    std::string lastType;
};

TEST_F(ChannelCloseTest, ListenersHearTheOpenOnceAndTheCloseOnce) {
    auto channel = std::make_shared<ProbeChannel>();
    const auto early = std::make_shared<CountingListener>();
    const auto late = std::make_shared<CountingListener>();
    channel->addEventListener(early);
    // A null listener must not disturb the calls to the others.
    channel->addEventListener(nullptr);
    openOurs(channel);
    // Added after the open was confirmed, so this one hears the close but is not told of the open
    // afterwards.
    channel->addEventListener(late);
    peerCloses();
    ASSERT_TRUE(eventually([&] { return completed(*channel); }));
    sendAll(); // the completion queued again when our CLOSE goes
    // Waits for the queue to run dry, since a wrong second close call could otherwise come after
    // the counts were read.
    ASSERT_TRUE(eventually([&] { return !protocol->isQueueRunning(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS); }));
    EXPECT_EQ(early->opens.load(), 1);
    EXPECT_EQ(late->opens.load(), 0);
    EXPECT_EQ(early->closes.load(), 1);
    EXPECT_EQ(late->closes.load(), 1);
    EXPECT_EQ(early->lastType, "session");
    EXPECT_EQ(channel->closed.load(), 1);
}

TEST_F(ChannelCloseTest, EofGoesOutOnceAndNotAfterClose) {
    auto channel = std::make_shared<ProbeChannel>();
    openOurs(channel, 2097152, 32768, 9);
    channel->sendEOF();
    channel->sendEOF();
    EXPECT_TRUE(channel->isLocalEOF());
    channel->close();
    channel->sendEOF();
    EXPECT_EQ(postedIds(), (std::vector<uint8_t>{OPEN, CHANNEL_EOF, CLOSE}));
    // One byte of message id, then the peer's channel id 9 as four bytes, high byte first.
    EXPECT_EQ(posted()[1].bytes, (std::vector<uint8_t>{CHANNEL_EOF, 0, 0, 0, 9}));
    // A channel whose open never completed sends no EOF either.
    auto unopened = std::make_shared<ProbeChannel>();
    protocol->openChannel(unopened);
    unopened->sendEOF();
    // Three messages from the first channel and the second open; an EOF from the unopened channel
    // would make five.
    EXPECT_EQ(posted().size(), 4u);
}

// The state line is written only while zentrope.channelDebug is on; each
// message that goes out says so with the channel's numbers and windows.
TEST_F(ChannelCloseTest, StateLineOnlyWithChannelDebugAndSentLines) {
    auto channel = std::make_shared<ProbeChannel>(1000, 500);
    openOurs(channel, 5000, 32768, 9);
    const std::string state = "Channel id=0 type=session localEOF=false remoteEOF=false sentClose=false "
                              "receivedClose=false completedClose=false remoteWindow=5000 localWindow=1000";
    for (const char* value : {"false", "true"}) {
        SCOPED_TRACE(value);
        testsupport::SettingsScope settings;
        settings.set("zentrope.channelDebug", value);
        channel->log();
        const auto info = lines(common::logger::LogLevel::INFO);
        EXPECT_EQ(std::count(info.begin(), info.end(), state), std::string(value) == "true" ? 1 : 0);
    }
    channel->sendEOF();
    // The "Sent" lines are written when a message is reported as gone, not when it is posted.
    sendAll();
    EXPECT_TRUE(logged(common::logger::LogLevel::DEBUG,
                       "Sent SSH_MSG_CHANNEL_EOF channel=0 remote=9 localWindow=1000 remoteWindow=5000"));
    EXPECT_TRUE(logged(common::logger::LogLevel::DEBUG, "Sent SSH_MSG_CHANNEL_OPEN channel=0 channelType=session"));
}

} // namespace
} // namespace channel_test
