// The subsystem base over the fake transport: opening its session (refused,
// timed out, confirmed), frames read whole with their length checks, and
// sends from pooled packets, including one that fails.
#include "client/AbstractSubsystem.hpp"
#include "common/ssh/SshException.hpp"
#include "orvanta/ssh/PacketPool.hpp"

#include "ChannelTestSupport.hpp"

#include <future>

namespace channel_test {
namespace {

using client::tasks::AbstractSubsystem;
using common::ssh::SshException;
using common::util::ByteArrayReader;

// The sizes of the file-transfer channel.
class TestSubsystem final : public AbstractSubsystem {
public:
    // The local packet size, the initial window and the window's minimum, in that order; the
    // opening test checks each against the session. Construction does not return until the
    // session's open is answered or the timeout has passed, so whoever constructs one must have
    // the answer come from another thread.
    TestSubsystem(std::shared_ptr<orvanta::ssh::Connection> connection, std::chrono::milliseconds timeout)
        : AbstractSubsystem(std::move(connection),
                            {65536, UnsignedInteger32(16 * 1024 * 1024), UnsignedInteger32(131072)}, timeout) {}
    std::atomic<int> closedSessions{0};

protected:
    void onCloseSession(client::SessionChannelNG& session) override {
        // The base handler runs first, so a count above zero means its work has finished. The
        // counter is atomic because the close may complete on another thread while a test polls
        // it.
        AbstractSubsystem::onCloseSession(session);
        closedSessions++;
    }
};

// Puts the length before the body as four bytes, most significant first: frame(5, "hello") starts
// with 00 00 00 05. The length is never compared with the body, which lets a test announce more
// bytes than it sends or a length out of range.
std::string frame(uint32_t length, const std::string& body) {
    std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
    return out + body;
}

class SubsystemFramingTest : public ChannelFixture {
protected:
    void SetUp() override {
        ChannelFixture::SetUp();
        manager->registerConnection(protocol); // as authentication does
    }
    // Finds the channel number in the first OPEN posted. It follows the message id (1 byte), the
    // length of the type string (4) and "session" itself (7), so it starts at offset 12. Returns
    // -1 until an OPEN has been posted, which start() uses as its signal to keep waiting.
    int64_t openedId() const {
        for (const auto& m : posted())
            if (m.id() == OPEN) return ByteArrayReader::readInt(m.bytes, 1 + 4 + 7);
        return -1;
    }
    // Construction on its own thread; the peer answers its open with `answer`.
    std::unique_ptr<TestSubsystem> start(bool confirm = true) {
        // The constructor blocks waiting for the peer, so it runs on its own thread while this one
        // plays the peer.
        auto making = std::async(std::launch::async,
                                 [&] { return std::make_unique<TestSubsystem>(connection, std::chrono::milliseconds(20000)); });
        EXPECT_TRUE(eventually([&] { return openedId() >= 0; }));
        // Both answers begin with the number our side chose, since that is how the channel is
        // found. A confirmation then carries the peer's own number, its window and its largest
        // packet; a failure carries a reason code, a description and a language tag.
        if (confirm)
            inject(Payload(CONFIRMATION).u32(openedId()).u32(5).u32(2097152).u32(32768));
        else
            inject(Payload(OPEN_FAILURE).u32(openedId()).u32(1).str("refused").str(""));
        // An exception from the constructor is rethrown here, on the test's thread, where the test
        // can catch it.
        return making.get();
    }
    void peerSends(const TestSubsystem& subsystem, const std::string& bytes) {
        const auto id = subsystem.getSession()->getLocalId();
        // Cuts the bytes into DATA messages of at most 32768, within the 65536 the session accepts
        // per packet: 70000 bytes go as 32768, 32768 and 4464. Frame boundaries play no part, so a
        // frame may span messages. An empty string sends nothing.
        for (std::size_t at = 0; at < bytes.size(); at += 32768) {
            const auto part = bytes.substr(at, 32768);
            inject(Payload(DATA).u32(id).u32(static_cast<int64_t>(part.size())).raw(part));
        }
        // Failing here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(dataDrained());
    }
};

TEST_F(SubsystemFramingTest, OpensTheSessionAndKeepsItUnderItsIdentifier) {
    const auto subsystem = start();
    const auto session = subsystem->getSession();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->isOpen());
    EXPECT_EQ(session->getLocalPacket(), 65536);
    EXPECT_EQ(session->getLocalWindow().getWindowSpace().longValue(), 16 * 1024 * 1024);
    EXPECT_EQ(session->getLocalWindow().getMinimumWindowSpace().longValue(), 131072);
    // The connection holds the session weakly under the subsystem's identifier. The cast must name
    // the exact stored type, or it throws.
    EXPECT_EQ(std::any_cast<std::weak_ptr<client::SessionChannelNG>>(connection->getProperty(subsystem->getIdentifier()))
                  .lock(),
              session);
}

TEST_F(SubsystemFramingTest, RefusedSessionFailsConstructionAtOnce) {
    const auto began = std::chrono::steady_clock::now();
    try {
        start(false);
        ADD_FAILURE() << "constructed";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Could not open session channel");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s); // far below the 20 s wait
}

TEST_F(SubsystemFramingTest, TimedOutSessionIsClosedWhenItsConfirmationComesLate) {
    try {
        // Nothing answers this open, so the constructor can run on the test's own thread and gives
        // up after 200 ms.
        TestSubsystem(connection, 200ms);
        ADD_FAILURE() << "constructed";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Could not open session channel");
    }
    // The OPEN is still among the posted messages, so its number can be confirmed after the
    // constructor has thrown. Exactly one CLOSE must follow, or the peer would keep a channel that
    // nobody here uses.
    inject(Payload(CONFIRMATION).u32(openedId()).u32(5).u32(2097152).u32(32768));
    const auto ids = postedIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), CLOSE), 1);
}

TEST_F(SubsystemFramingTest, FramesAreReadWholeAndTheirLengthsChecked) {
    const int32_t maximum = context->getMaximumPacketLength();
    // A refused length has used up its four header bytes and nothing more. That is why "body"
    // leaves 4 bytes and "xy" leaves 2, while "Short" takes 4 + 5 bytes and leaves the 4 of
    // "next". The length 0x80000000 is the smallest value that turns negative when read as a
    // signed 32-bit number.
    const struct {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> body;   // the message's length when it is read
        std::optional<std::string> error;  // else the failure
        int32_t reason;
        std::size_t left;                  // bytes still cached after the call
    } rows[] = {
        {"Empty", frame(0, ""), 0, std::nullopt, 0, 0},
        {"Short", frame(5, "hello") + "next", 5, std::nullopt, 0, 4},
        {"AtTheMaximum", frame(maximum, std::string(maximum, 'm')), static_cast<std::size_t>(maximum), std::nullopt, 0,
         0},
        {"FirstLengthByte0x80", frame(0x80000000u, "") + "body", std::nullopt,
         "Negative message length in SFTP protocol.", SshException::PROTOCOL_VIOLATION, 4},
        {"AboveTheMaximum", frame(maximum + 1, "xy"), std::nullopt,
         "Invalid message length in SFTP protocol [" + std::to_string(maximum + 1) + "]",
         SshException::PROTOCOL_VIOLATION, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // openedId() takes the first OPEN it finds, so a row must not see the opens of earlier
        // rows. The connection is then registered again, as in SetUp.
        make();
        manager->registerConnection(protocol);
        const auto subsystem = start();
        peerSends(*subsystem, row.bytes);
        const auto session = subsystem->getSession();
        try {
            const auto message = subsystem->nextMessage();
            ASSERT_TRUE(row.body.has_value()) << "no error";
            EXPECT_EQ(message.size(), *row.body);
        } catch (const SshException& e) {
            ASSERT_TRUE(row.error.has_value()) << e.what();
            EXPECT_EQ(e.what(), *row.error);
            EXPECT_EQ(e.getReason(), row.reason);
        }
        EXPECT_EQ(session->getInputStream()->available(), static_cast<int64_t>(row.left));
        EXPECT_TRUE(session->isOpen()); // a refused length leaves it to the caller
    }
}

TEST_F(SubsystemFramingTest, EndInsideAFrameClosesTheSession) {
    const auto subsystem = start();
    const auto session = subsystem->getSession();
    peerSends(*subsystem, frame(10, "abcd"));
    // The frame promises 10 bytes and only 4 have come, so the read cannot finish by itself. The
    // end of data may arrive before or during the read; both orders must give the same failure.
    auto reading = std::async(std::launch::async, [&] { return subsystem->nextMessage(); });
    inject(Payload(CHANNEL_EOF).u32(session->getLocalId()));
    try {
        reading.get();
        ADD_FAILURE() << "read a message";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The channel unexpectedly terminated");
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
    }
    EXPECT_TRUE(session->isClosing());
    const auto ids = postedIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), CLOSE), 1);
}

TEST_F(SubsystemFramingTest, SendsOneFrameFromAPooledPacketAndReturnsIt) {
    const auto subsystem = start();
    auto& pool = orvanta::ssh::PacketPool::getInstance();
    auto packet = pool.getPacket();
    // The explicit size is needed because the body contains zero bytes; without it the string
    // would end after the first byte.
    const std::string body("\x01\x00\x00\x00\x03", 5); // SSH_FXP_INIT, version 3
    packet->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    // Counted while the packet is out of the pool, so its return shows as one more than this.
    const auto pooled = pool.size();
    const auto before = posted().size();
    // sendMessage waits until its bytes are reported sent, which this test does further down, so
    // it needs its own thread.
    auto sending = std::async(std::launch::async, [&] { subsystem->sendMessage(std::move(packet)); });
    ASSERT_TRUE(eventually([&] { return posted().size() == before + 1; }));
    // Read as the writer does, before it reports the bytes sent: the message is a view of the packet.
    const auto data = posted().back();
    ASSERT_EQ(data.id(), DATA);
    // The payload starts at offset 9, after the message id (1), the channel number (4) and the
    // data length (4). The packet was given only the body, so the frame's length in front of it
    // comes from sendMessage.
    EXPECT_EQ(std::string(data.bytes.begin() + 9, data.bytes.end()), frame(5, body));
    EXPECT_EQ(pool.size(), pooled); // not back before it has gone out
    sendAll(before);
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    sending.get();
    EXPECT_TRUE(eventually([&] { return pool.size() == pooled + 1; }));
}

TEST_F(SubsystemFramingTest, FailedSendRaisesAndClosesTheSession) {
    const auto subsystem = start();
    const auto session = subsystem->getSession();
    // Closing first makes the send that follows fail.
    session->close(true);
    auto packet = orvanta::ssh::PacketPool::getInstance().getPacket();
    packet->write(uint8_t{1});
    try {
        subsystem->sendMessage(std::move(packet));
        ADD_FAILURE() << "sent";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        // The original failure must stay attached to the exception that the caller sees.
        EXPECT_NE(common::util::causeOf(e), nullptr);
    }
    EXPECT_TRUE(session->isClosing());
    const auto errors = lines(common::logger::LogLevel::ERROR);
    // Finding the text at position 0 is a prefix test, so the rest of the line may vary.
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& line) { return line.rfind("Channel I/O error", 0) == 0; }));
    EXPECT_TRUE(eventually([&] { return subsystem->closedSessions.load() >= 1; })); // the close completes on a queue
}

} // namespace
} // namespace channel_test
