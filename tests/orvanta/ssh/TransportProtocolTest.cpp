// The transport driven in memory: the test plays the peer with its own framing
// and the socket connection through MemoryPipe.
#include "orvanta/ssh/TransportProtocol.hpp"

#include "FakeTransport.hpp"
#include "TransportProtocolSupport.hpp"
#include "common/events/EventCodes.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/DisconnectRequestFuture.hpp"
#include "orvanta/ssh/PacketCodec.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace orvanta::ssh {
namespace {

using common::events::EventCodes;
using common::logger::LogLevel;
using transport_test::Bytes;
using transport_test::bytesOf;
using transport_test::frame;
using transport_test::MemoryPipe;
using transport_test::TestTransportProtocol;
using transport_test::operator+;

// Both constants carry their line end, so they compare with the raw output. Ours is 23 characters
// plus CR and LF, which is the 25 that the output size checks expect.
constexpr const char* OWN_LINE = "SSH-2.0-ZentropeOrvanta\r\n";
// The line identify() feeds by default; its text is plain ASCII and ends in CR LF, so it exercises
// no special case.
constexpr const char* PEER_LINE = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";

// Builds an unframed message whose first byte is the message id. frame() has to wrap it before it
// can be fed as a packet.
Bytes payload(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// Each test gets a fresh transport, joined to a MemoryPipe that passes its writes to the test and
// the test's bytes to it. Reading and writing happen on the test's thread, inside feed() and
// flush(), so their effects can be checked straight after the call. Service handling and the final
// clean-up finish on their own time and have to be polled with testsupport::eventually. Tests that
// need several connections build further transports on the same context, so events_ collects from
// all of them.
class TransportProtocolTest : public testing::Test {
protected:
    void SetUp() override {
        // Static, so the number goes on counting across the tests of one process and no two
        // managers share a name: transport-memory-0, then transport-memory-1.
        static std::atomic<int> managers{0};
        log_ = std::make_shared<log_test::RecordingContext>(LogLevel::DEBUG);
        manager_ = std::make_unique<ConnectionManager>("transport-memory-" + std::to_string(managers++), log_);
        context_ = std::make_shared<transport_test::TestSshContext>();
        events_ = std::make_shared<transport_test::EventRecorder>();
        // The listener is in place before the transport exists, so the connected event cannot be
        // missed.
        context_->setConnectionEventListener(events_);
        future_ = std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1");
        transport_ = std::make_shared<TestTransportProtocol>(context_, future_, *manager_);
        pipe_ = std::make_unique<MemoryPipe>(transport_);
        threadLog_.emplace(log_);
    }
    // Many tests have closed the transport by now; a further kill() adds no second clean-up, so
    // the count awaited stays 1. The wait is skipped where onConnected never ran, as in the tests
    // that use only transports of their own. Waiting here lets the clean-up finish while the
    // manager and the log still exist.
    void TearDown() override {
        transport_->kill();
        if (transport_->connectedCalls.load() > 0) {
            EXPECT_TRUE(cleanedUp());
        }
        threadLog_.reset();
    }

    // Both lines through: ours written, the peer's accepted.
    void identify(const std::string& peerLine = PEER_LINE) {
        // Connecting comes first so that our line is out when the peer's arrives; the key exchange
        // is started only when both are through. A failed ASSERT leaves this helper but not the
        // calling test, which then runs on already marked as failed.
        pipe_->connect();
        pipe_->feed(peerLine);
        ASSERT_TRUE(transport_->isRemoteVersionAccepted());
    }
    // Polls, because the clean-up does not complete within the call that closes the connection.
    // The comparison is with exactly 1, so a count that has gone past it does not pass.
    bool cleanedUp() {
        return testsupport::eventually([&] { return transport_->onDisconnectedCalls.load() == 1; });
    }
    // The packets the peer read after our line.
    std::vector<Bytes> packets() { return pipe_->peer().packets; }
    // Waits for the service queue to answer, then writes what it posted.
    void flushWhenQueued(std::size_t messages) {
        ASSERT_TRUE(testsupport::eventually([&] { return transport_->queuedMessages() >= messages; }));
        pipe_->flush();
    }
    // Looks once, which suits messages logged during feed() or flush(). For those logged while the
    // service queue works, use loggedEventually().
    bool logged(const std::string& text) { return transport_test::hasMessage(*log_, text); }
    bool loggedEventually(const std::string& text) {
        return testsupport::eventually([&] { return logged(text); });
    }

    // Members are destroyed in reverse order of declaration, so the pipe and the transport go
    // before the manager and the log they were built with. Keep that order when adding fields.
    std::shared_ptr<log_test::RecordingContext> log_;
    std::unique_ptr<ConnectionManager> manager_;
    std::shared_ptr<transport_test::TestSshContext> context_;
    std::shared_ptr<transport_test::EventRecorder> events_;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future_;
    std::shared_ptr<TestTransportProtocol> transport_;
    std::unique_ptr<MemoryPipe> pipe_;
    std::optional<transport_test::ThreadLogScope> threadLog_;
};

Bytes disconnectOf(uint32_t reason, const std::string& text) {
    return transport_test::disconnectPayload(reason, text);
}

// ---- Identification --------------------------------------------------------

TEST_F(TransportProtocolTest, OwnLineGoesOutFirstOnceAndUnframed) {
    // One connect() covers the whole sequence: our line is written, onConnected runs and the
    // connected event fires, all before the peer has said anything.
    pipe_->connect();
    EXPECT_EQ(transport_->getLocalIdentification(), OWN_LINE);
    EXPECT_EQ(std::string(pipe_->output().begin(), pipe_->output().end()), OWN_LINE);
    EXPECT_EQ(pipe_->output().size(), 25u);
    EXPECT_TRUE(transport_->isIdentificationSent());
    EXPECT_EQ(transport_->connectedCalls.load(), 1);
    EXPECT_EQ(events_->count(EventCodes::EVENT_CONNECTED), 1);
    EXPECT_TRUE(logged("Sent local identification string SSH-2.0-ZentropeOrvanta"));
    // The peer's line asks for ours again: it is not sent twice.
    pipe_->feed(PEER_LINE);
    EXPECT_EQ(pipe_->output().size(), 25u);
    // The key exchange begins when the second of the two lines is through, here the peer's.
    EXPECT_EQ(transport_->keyExchangeInits.load(), 1);
}

// The transport was already built in SetUp, so the comments are taken from the context after
// construction and must be set before connect(). In the result a blank and a dash both become an
// underscore: "My Client-1" gives "My_Client_1".
TEST_F(TransportProtocolTest, ConfiguredCommentsReplaceBlanksAndDashes) {
    context_->setSoftwareVersionComments("My Client-1");
    pipe_->connect();
    EXPECT_EQ(transport_->getLocalIdentification(), "SSH-2.0-My_Client_1\r\n");
}

// Runs every case on a transport of its own, since a connection accepts one identification line.
// The cases cover lines ahead of the version, the 1.99 version that stands for a server also
// speaking 2.0, a bare LF as line end, a line spread over many reads, and bytes outside ASCII.
TEST_F(TransportProtocolTest, AcceptedPeerLines) {
    const struct {
        const char* name;
        std::string input;
        bool bytewise;
        std::string raw; // kept byte for byte, CR kept, LF not
    } CASES[] = {
        {"BannerLinesThenVersion", "Welcome\r\nto the host\r\nSSH-2.0-OpenSSH_9.2p1\r\n", false, "SSH-2.0-OpenSSH_9.2p1\r"},
        {"OnePointNinetyNine", "SSH-1.99-Legacy_2\r\n", false, "SSH-1.99-Legacy_2\r"},
        {"LfWithoutCr", "SSH-2.0-OpenSSH_9.2p1\n", false, "SSH-2.0-OpenSSH_9.2p1"},
        {"OneBytePerRead", "banner\nSSH-2.0-dropbear_2022.83\r\n", true, "SSH-2.0-dropbear_2022.83\r"},
        {"NonAsciiComment", "SSH-2.0-OpenSSH_9.2p1 caf\xc3\xa9 \xe2\x9c\x93\r\n", false,
         "SSH-2.0-OpenSSH_9.2p1 caf\xc3\xa9 \xe2\x9c\x93\r"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<TestTransportProtocol>(context_, future_, *manager_);
        MemoryPipe pipe(transport);
        pipe.connect();
        // With one byte per read the transport has to keep the unfinished line from one call to
        // the next, and still tell the banner line from the version line.
        if (c.bytewise) pipe.feedBytewise(bytesOf(c.input));
        else pipe.feed(c.input);
        EXPECT_TRUE(transport->isRemoteVersionAccepted());
        EXPECT_EQ(transport->getRawRemoteIdentification(), c.raw);
        std::string trimmed = c.raw;
        // The raw form keeps the CR, while getRemoteIdentification() drops it. The case ending in
        // a bare LF has no CR, so there both forms are equal.
        if (!trimmed.empty() && trimmed.back() == '\r') trimmed.pop_back();
        EXPECT_EQ(transport->getRemoteIdentification(), trimmed);
        // Accepting the line does not move the state by itself: it is still IDENTIFYING although
        // the key exchange has been asked for once.
        EXPECT_EQ(transport->getTransportState(), TransportState::STATE_IDENTIFYING);
        EXPECT_EQ(transport->keyExchangeInits.load(), 1);
        EXPECT_EQ(pipe.output().size(), 25u); // our line, nothing else
        transport->kill();
        EXPECT_TRUE(testsupport::eventually([&] { return transport->onDisconnectedCalls.load() == 1; }));
    }
    // Text ahead of the version line is skipped without reaching the log, even at DEBUG level.
    EXPECT_FALSE(logged("Welcome"));
    // One event for each of the five cases, gathered by the listener they share. The fixture's own
    // transport is never connected here and adds none.
    EXPECT_EQ(events_->count(EventCodes::EVENT_NEGOTIATED_PROTOCOL), 5);
}

// Each case breaks one limit. The long version line has 8 + 250 = 258 characters before its line
// end, over 255; 1025 banner lines come before a line that would have been acceptable; and one
// banner line has 9000 bytes, over 8192. The valid line behind the last two shows that reading
// stops at the fault.
TEST_F(TransportProtocolTest, RefusedPeerLinesCloseWithNothingAfterOurLine) {
    const struct {
        const char* name;
        std::string input;
        const char* log;
    } CASES[] = {
        {"VersionOnePointFive", "SSH-1.5-Old\r\n", "Remote client reported an invalid protocol version!"},
        {"LineOver255Bytes", "SSH-2.0-" + std::string(250, 'x') + "\r\n", "Bad value in negotiation string!"},
        {"TooManyBannerLines", [] {
             std::string lines;
             for (int i = 0; i < 1025; ++i) lines += "banner\r\n";
             return lines + "SSH-2.0-Late\r\n";
         }(), "Bad value in negotiation string!"},
        {"BannerLineOver8192Bytes", std::string(9000, 'b') + "\nSSH-2.0-Late\r\n", "Bad value in negotiation string!"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // A log for each case, because three of them expect the same text and a shared log would
        // let an earlier case satisfy a later one.
        auto log = std::make_shared<log_test::RecordingContext>(LogLevel::DEBUG);
        transport_test::ThreadLogScope scope(log);
        auto transport = std::make_shared<TestTransportProtocol>(context_, future_, *manager_);
        MemoryPipe pipe(transport);
        pipe.connect();
        // Adds a complete IGNORE packet behind the refused input: length 12, padding 10, so 12 -
        // 10 - 1 = 1 byte of payload, the id 2. Were it still decoded, its log line would appear
        // and the check below would fail. The size 16 is given explicitly because the literal
        // begins with a zero byte, where a string built from the bare literal would end.
        pipe.feed(c.input + std::string("\x00\x00\x00\x0c\x0a\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16));
        EXPECT_EQ(transport->getTransportState(), TransportState::STATE_CLOSED);
        EXPECT_FALSE(transport->isRemoteVersionAccepted());
        // Compares the complete output, so not even a DISCONNECT may follow our line.
        EXPECT_EQ(std::string(pipe.output().begin(), pipe.output().end()), OWN_LINE);
        EXPECT_TRUE(transport_test::hasMessage(*log, c.log));
        EXPECT_FALSE(transport_test::hasMessage(*log, "Received SSH_MSG_IGNORE"));
        EXPECT_TRUE(transport->getDisconnectFuture()->isDone());
        EXPECT_TRUE(testsupport::eventually([&] { return transport->onDisconnectedCalls.load() == 1; }));
    }
    EXPECT_EQ(events_->count(EventCodes::EVENT_NEGOTIATED_PROTOCOL), 0); // a refused line has none
}

// Packets may arrive in the same read as the identification line. Whether they are decoded at once
// depends on our own line having been written, so both orders are driven here.
TEST_F(TransportProtocolTest, FirstPacketInTheLinesReadIsDecodedOnceOurLineIsOut) {
    // Our line already written: the IGNORE is decoded in the same call.
    pipe_->connect();
    pipe_->feed(bytesOf(PEER_LINE) + frame(payload({2, 0, 0, 0, 0})), false);
    EXPECT_TRUE(logged("Received SSH_MSG_IGNORE"));
    EXPECT_EQ(pipe_->unread(), 0u);

    // Not yet written: the packet waits, unread, for our line.
    auto log = std::make_shared<log_test::RecordingContext>(LogLevel::DEBUG);
    transport_test::ThreadLogScope scope(log);
    auto transport = std::make_shared<TestTransportProtocol>(context_, future_, *manager_);
    MemoryPipe pipe(transport);
    // Calls the transport directly instead of pipe.connect(), which would also write our line. The
    // line is now queued but not out.
    transport->onSocketConnect(nullptr);
    // The false keeps feed() from flushing afterwards; otherwise our line would go out here and
    // the waiting state below could not be seen.
    pipe.feed(bytesOf(PEER_LINE) + frame(payload({4, 0, 0, 0, 0, 0, 0, 0, 0})), false);
    EXPECT_TRUE(transport->isRemoteVersionAccepted());
    // The peer's line is accepted, yet the key exchange holds back until ours has been written.
    EXPECT_EQ(transport->keyExchangeInits.load(), 0);
    EXPECT_GT(pipe.unread(), 0u);
    EXPECT_FALSE(transport_test::hasMessage(*log, "Received SSH_MSG_DEBUG"));
    // Writing our line is enough to release the waiting packet: it is decoded without any further
    // feed().
    pipe.flush();
    EXPECT_EQ(std::string(pipe.output().begin(), pipe.output().end()), OWN_LINE);
    EXPECT_TRUE(transport_test::hasMessage(*log, "Received SSH_MSG_DEBUG"));
    EXPECT_EQ(pipe.unread(), 0u);
    EXPECT_EQ(transport->keyExchangeInits.load(), 1); // from our line's messageSent
    transport->kill();
    EXPECT_TRUE(testsupport::eventually([&] { return transport->onDisconnectedCalls.load() == 1; }));
}

// Our line is out, so a DISCONNECT can follow it as an ordinary packet although the peer has not
// identified itself. The connection closes once that packet is written; trailing being 0 shows
// that the output ends exactly with it.
TEST_F(TransportProtocolTest, DisconnectBeforeThePeersLineIsFramed) {
    pipe_->connect();
    transport_->disconnect(11, "By Application");
    pipe_->flush();
    const auto peer = pipe_->peer();
    EXPECT_EQ(peer.line, OWN_LINE);
    ASSERT_EQ(peer.packets.size(), 1u);
    EXPECT_EQ(peer.packets[0], disconnectOf(11, "By Application"));
    EXPECT_EQ(peer.trailing, 0u);
    EXPECT_EQ(transport_->getTransportState(), TransportState::STATE_CLOSED);
}

// ---- Packets without keys --------------------------------------------------

TEST_F(TransportProtocolTest, OutgoingPaddingAlignsToEightWithAtLeastFour) {
    identify();
    for (std::size_t length = 1; length <= 17; ++length) {
        Bytes body(length, 0x5a);
        // Id 2 makes the body an IGNORE message; the remaining bytes are filler.
        body[0] = 2;
        transport_->postMessage(std::make_shared<ByteArrayMessage>(body));
    }
    pipe_->flush();
    const auto peer = pipe_->peer();
    ASSERT_EQ(peer.packets.size(), 17u);
    for (std::size_t i = 0; i < 17; ++i) {
        const std::size_t length = i + 1;
        EXPECT_EQ(peer.packets[i].size(), length);
        // The 9 is the 4 length bytes, the padding length byte and the minimum padding of 4. For 1
        // byte of payload, 10 % 8 = 2 leaves 6 more, so the padding is 10 and the packet 4 + 1 + 1
        // + 10 = 16. For 7 bytes, 16 % 8 = 0 and the outer % 8 turns the 8 into 0, so the padding
        // stays 4. For 8 bytes it is 11 and the packet 24.
        EXPECT_EQ(peer.paddings[i], 4 + ((8 - (length + 9) % 8) % 8)) << length;
    }
    EXPECT_EQ(transport_->getCodec().getOutgoingSequence(), 17u); // the line is no packet
}

// IGNORE, DEBUG and UNIMPLEMENTED end inside the transport: they reach neither the hook nor a
// service, and no answer goes out. They still use up sequence numbers, hence the 3. The 7 in the
// log is read from the packet's payload and is not the packet's own number.
TEST_F(TransportProtocolTest, ControlMessagesAreConsumedWithoutAnswer) {
    identify();
    pipe_->feed(frame(payload({2, 0, 0, 0, 3, 'a', 'b', 'c'})) + frame(payload({4, 1, 0, 0, 0, 0, 0, 0, 0, 0})) +
                frame(payload({3, 0, 0, 0, 7})));
    EXPECT_TRUE(logged("Received SSH_MSG_IGNORE"));
    EXPECT_TRUE(logged("Received SSH_MSG_DEBUG"));
    EXPECT_TRUE(logged("Received SSH_MSG_UNIMPLEMENTED for sequence 7"));
    EXPECT_TRUE(packets().empty());
    EXPECT_TRUE(transport_->hookIds().empty());
    EXPECT_EQ(transport_->getCodec().getIncomingSequence(), 3u);
    EXPECT_TRUE(transport_->isConnected());
}

// KEX_INIT has id 20. It goes to the key exchange and is kept from the hook, which sees just the
// ids the transport does not handle itself.
TEST_F(TransportProtocolTest, KexInitIsHandedToTheKeyExchange) {
    identify();
    pipe_->feed(frame(payload({20, 1, 2, 3})));
    EXPECT_TRUE(logged("Received SSH_MSG_KEX_INIT"));
    EXPECT_EQ(transport_->kexInitsReceived.load(), 1);
    EXPECT_TRUE(transport_->hookIds().empty());
}

TEST_F(TransportProtocolTest, UnknownIdsGoToTheHookThenTheServiceThenUnimplemented) {
    // The set holds the ids this service accepts. It records the others as well but reports them
    // as not handled, which is what leads to the UNIMPLEMENTED answer.
    auto service = std::make_shared<transport_test::RecordingService>(std::set<int32_t>{80});
    transport_->setActiveService(service);
    identify();
    // Sequence numbers 0 (IGNORE), 1 (id 30), 2 (id 200), 3 (id 80, the service's).
    pipe_->feed(frame(payload({2, 0, 0, 0, 0})) + frame(payload({30, 9})) + frame(payload({200})) +
                frame(payload({80, 1})));
    // Three messages reach the service, the two it does not know among them; the IGNORE was
    // consumed before.
    ASSERT_TRUE(testsupport::eventually([&] { return service->received().size() == 3; }));
    // The answers are posted while the service queue works, at a moment the test cannot know, so
    // flushing is repeated until both have been read.
    ASSERT_TRUE(testsupport::eventually([&] {
        pipe_->flush();
        return packets().size() == 2;
    }));
    // Each answer names the sequence number of the packet it refuses. The IGNORE took number 0, so
    // id 30 is answered with 1 and id 200 with 2.
    EXPECT_EQ(packets()[0], payload({3, 0, 0, 0, 1}));
    EXPECT_EQ(packets()[1], payload({3, 0, 0, 0, 2}));
    // The id byte is taken as signed, so 200 becomes 200 - 256 = -56. Hooks and services comparing
    // ids above 127 have to expect the negative value.
    EXPECT_EQ(transport_->hookIds(), (std::vector<int32_t>{30, -56, 80})); // 200 read as signed
    EXPECT_TRUE(loggedEventually("Unimplemented Message id=30"));
    EXPECT_TRUE(loggedEventually("Unimplemented Message id=-56"));
    EXPECT_TRUE(transport_->isConnected());
}

// The hook decides during the read itself. When it takes the message, nothing is handed to the
// service queue, which therefore is not even started.
TEST_F(TransportProtocolTest, IdsTheHookConsumesGoNoFurther) {
    transport_->consumedByHook = {6};
    identify();
    pipe_->feed(frame(payload({6, 0, 0, 0, 0})));
    EXPECT_EQ(transport_->hookIds(), std::vector<int32_t>{6});
    EXPECT_FALSE(transport_->isQueueRunning(TransportProtocol::activeServiceQueue()));
}

// An error in the service ends the connection, and its message becomes the text the peer reads,
// with reason 2. The service is stopped once in the process.
TEST_F(TransportProtocolTest, ServiceFailureDisconnectsWithItsMessage) {
    auto service = std::make_shared<transport_test::RecordingService>();
    service->failWith = "Channel table broken";
    transport_->setActiveService(service);
    identify();
    pipe_->feed(frame(payload({94, 0})));
    // The DISCONNECT is posted from the service's side and needs a flush to go out; the connection
    // counts as closed only after that write. Both are therefore repeated together.
    ASSERT_TRUE(testsupport::eventually([&] {
        pipe_->flush();
        return !transport_->isConnected();
    }));
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0], disconnectOf(2, "Channel table broken"));
    EXPECT_EQ(service->stops.load(), 1);
}

// What the peer sent behind the fault that made us end the connection is not
// handed on, though it was read before our DISCONNECT went out: a reply there
// would complete a wait as a success.
TEST_F(TransportProtocolTest, NothingReachesTheServiceOnceOurDisconnectIsPosted) {
    auto service = std::make_shared<transport_test::RecordingService>(std::set<int32_t>{94, 99});
    service->failWith = "Channel table broken";
    transport_->setActiveService(service);
    identify();
    pipe_->feed(frame(payload({94, 0})) + frame(payload({99, 0, 0, 0, 0})));
    ASSERT_TRUE(testsupport::eventually([&] {
        pipe_->flush();
        return !transport_->isConnected();
    }));
    // The one message recorded is id 94, noted before it failed. Id 99 is one the service accepts,
    // so its absence is due to the posted DISCONNECT and not to an unknown id.
    EXPECT_EQ(service->received().size(), 1u);
    EXPECT_TRUE(loggedEventually("Dropping message id 99: our DISCONNECT is posted"));
}

TEST_F(TransportProtocolTest, PeerDisconnectFiresTheRemoteEventAndGetsNoReply) {
    identify();
    pipe_->feed(frame(disconnectOf(11, "Bye from the server")));
    EXPECT_EQ(transport_->getTransportState(), TransportState::STATE_CLOSED);
    EXPECT_TRUE(logged("Recieved SSH_MSG_DISCONNECT Bye from the server"));
    EXPECT_TRUE(packets().empty());
    // Wait for the clean-up before reading the events, since the disconnected event must have been
    // recorded by then.
    ASSERT_TRUE(cleanedUp());
    const auto events = events_->events();
    ASSERT_GE(events.size(), 2u);
    // Counted from the end because the connected and negotiated events come earlier. The peer's
    // disconnect must be reported before the general one.
    EXPECT_EQ(events[events.size() - 2].code, EventCodes::EVENT_RECEIVED_DISCONNECT);
    EXPECT_EQ(events[events.size() - 2].reason, "Bye from the server");
    EXPECT_EQ(events.back().code, EventCodes::EVENT_DISCONNECTED);
}

// Each refused packet: the text the loop logs and what the peer reads before the close.
TEST_F(TransportProtocolTest, RefusedPacketsEndTheConnectionWithTheirDisconnect) {
    const Bytes applicationError = disconnectOf(2, "The application encountered an error");
    const struct {
        const char* name;
        Bytes input;
        std::string error; // the end of the "Transport error" line
        std::vector<Bytes> read;
        const char* setting = nullptr;
    } CASES[] = {
        {"EmptyPayload", frame({}), "Invalid transport protocol message", {applicationError}},
        {"LengthZero", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}, "Client sent invalid message length of 0!", {applicationError}},
        {"TopBitSet", Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0}, "Client sent invalid message length of -2147483648!",
         {applicationError}},
        {"AboveTheMaximum", Bytes{0, 2, 0, 0xfe, 0, 0, 0, 0, 0}, "Disconnected",
         {disconnectOf(2, "Incoming packet length 131326 exceeds maximum supported length of 131328")}},
        {"NotAMultipleOfEight", Bytes{0, 0, 0, 13, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "", {applicationError}},
        {"ShorterThanOneBlock", Bytes{0, 0, 0, 2, 0, 2, 0, 0, 0}, "", {applicationError}},
        {"PaddingLongerThanThePacket", Bytes{0, 0, 0, 12, 200, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "",
         {applicationError}},
        {"UnimplementedWithFailOn", frame(payload({3, 0, 0, 0, 5})), "SSH_MSG_UNIMPLEMENTED message returned by remote",
         {applicationError}, "TRUE"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so the setting made for the last case stays confined to
        // it.
        testsupport::SettingsScope settings;
        if (c.setting) settings.set("zentrope.failOnUnimplemented", c.setting);
        auto log = std::make_shared<log_test::RecordingContext>(LogLevel::DEBUG);
        transport_test::ThreadLogScope scope(log);
        auto transport = std::make_shared<TestTransportProtocol>(context_, future_, *manager_);
        MemoryPipe pipe(transport);
        pipe.connect();
        // Capturing must begin before feed(), which prints the trace, and be ended in the same
        // pass, because GoogleTest allows one capture of standard error at a time.
        testing::internal::CaptureStderr();
        pipe.feed(bytesOf(PEER_LINE) + c.input);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(transport->getTransportState(), TransportState::STATE_CLOSED);
        // The DISCONNECT has already been written here: feed() flushes by default, so the peer
        // reads the reason before the close.
        const auto peer = pipe.peer();
        EXPECT_EQ(peer.packets, c.read);
        bool found = false;
        // Searches by prefix and ending, leaving the middle of the line open. An empty expected
        // error matches any ending, so those cases ask only that a transport error was logged.
        for (const auto& e : log->entries())
            if (e.message.rfind("Transport error ", 0) == 0 && e.message.ends_with(c.error)) found = true;
        EXPECT_TRUE(found) << c.error;
        EXPECT_FALSE(printed.empty()); // the trace goes to standard error
        EXPECT_TRUE(testsupport::eventually([&] { return transport->onDisconnectedCalls.load() == 1; }));
    }
}

// The setting needs a true value: "TRUE" in the table above turns it on, "yes" does not. The
// sequence number is printed unsigned, as 4294967295 and not -1.
TEST_F(TransportProtocolTest, UnimplementedIsOnlyLoggedWithoutTheSetting) {
    testsupport::SettingsScope settings;
    settings.set("zentrope.failOnUnimplemented", "yes");
    identify();
    pipe_->feed(frame(payload({3, 0xff, 0xff, 0xff, 0xff})));
    EXPECT_TRUE(logged("Received SSH_MSG_UNIMPLEMENTED for sequence 4294967295"));
    EXPECT_TRUE(transport_->isConnected());
}

TEST_F(TransportProtocolTest, PacketsInAnyPiecesAreAssembled) {
    identify();
    const Bytes two = frame(payload({2, 0, 0, 0, 1, 'x'})) + frame(payload({4, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes third = frame(payload({2, 0, 0, 0, 0}));
    // Two whole packets and the first 5 bytes of a third in one read: the whole ones must be
    // decoded without waiting for the rest.
    pipe_->feed(two + Bytes(third.begin(), third.begin() + 5));
    EXPECT_EQ(transport_->getCodec().getIncomingSequence(), 2u);
    EXPECT_EQ(pipe_->unread(), 5u); // a block or less stays with the socket
    // The remainder comes byte by byte, so the transport is called many times with an incomplete
    // packet and must decode it once, when the last byte is there.
    pipe_->feedBytewise(Bytes(third.begin() + 5, third.end()));
    EXPECT_EQ(transport_->getCodec().getIncomingSequence(), 3u);
    EXPECT_EQ(pipe_->unread(), 0u);
}

// ---- Outgoing ----------------------------------------------------------------

class FailingMessage final : public common::sshd::SshMessage {
public:
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
        buffer.put(Bytes{2, 0, 0, 0, 0});
        return true;
    }
    void messageSent(uint64_t) override {
        throw common::ssh::SshException("refused", common::ssh::SshException::INTERNAL_ERROR);
    }
    std::size_t heldBytes() const override { return 0; }
};

TEST_F(TransportProtocolTest, FailingMessageSentEndsWithInternalError) {
    identify();
    transport_->postMessage(std::make_shared<FailingMessage>());
    pipe_->flush();
    // The first packet is the message itself, which was on the wire before messageSent() threw;
    // the second is the DISCONNECT. The peer gets a general text, not the exception's "refused".
    ASSERT_EQ(packets().size(), 2u);
    EXPECT_EQ(packets()[1], disconnectOf(2, "Internal error"));
    EXPECT_TRUE(logged("Failed during messageSent"));
    EXPECT_FALSE(transport_->isConnected());
}

// A write call with nothing queued must leave the buffer untouched and still return a callback,
// because the caller invokes completedWrite() on what it gets.
TEST_F(TransportProtocolTest, EmptyQueuesWriteNothingAndAnswerAQuietCallback) {
    identify();
    common::util::ByteBuffer buffer(1024);
    auto callback = transport_->onSocketWrite(buffer);
    ASSERT_NE(callback, nullptr);
    EXPECT_EQ(buffer.position(), 0u);
    EXPECT_NO_THROW(callback->completedWrite());
}

TEST_F(TransportProtocolTest, MessageTooLargeForTheBufferClosesTheConnection) {
    identify();
    // With 5 bytes of header and at least 4 of padding, this payload needs BUFFER - 8 + 9 = BUFFER
    // + 1 bytes, so it misses by one byte at the least.
    transport_->postMessage(std::make_shared<ByteArrayMessage>(Bytes(MemoryPipe::BUFFER - 8, 2)));
    testing::internal::CaptureStderr();
    pipe_->flush();
    // The captured trace is dropped; fetching it ends the capture and keeps it out of the test
    // output.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(transport_->isConnected());
    // Nothing of the message was written, and no DISCONNECT either.
    EXPECT_TRUE(packets().empty());
}

// The configured number limits the random data and is itself held to 1024, so 5000 behaves as 1024
// and 0 gives an empty string.
TEST_F(TransportProtocolTest, KeepAliveWritesRandomStringsWithinItsBound) {
    const struct {
        int32_t configured;
        std::size_t bound;
    } CASES[] = {{0, 0}, {5, 5}, {5000, 1024}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.configured);
        context_->setKeepAliveDataMaxLength(c.configured);
        std::size_t longest = 0;
        // The length is drawn anew for each message and may be 0, so one sample proves little.
        // Over 200 samples the longest must be above 0 while none exceeds the bound.
        for (int i = 0; i < 200; ++i) {
            common::util::ByteBuffer buffer(2048);
            ASSERT_TRUE(transport_->getKeepAliveMessage()->writeMessageIntoBuffer(buffer));
            buffer.flip();
            const auto bytes = buffer.remainingBytes();
            ASSERT_GE(bytes.size(), 5u);
            EXPECT_EQ(bytes[0], 2);
            const Bytes written(bytes.begin(), bytes.end());
            // The string's length field follows the id byte, hence offset 1, and the message is 1
            // + 4 + n bytes long.
            const std::size_t n = transport_test::uint32At(written, 1);
            EXPECT_EQ(written.size(), 5 + n);
            EXPECT_LE(n, c.bound);
            longest = std::max(longest, n);
        }
        if (c.bound > 0) {
            EXPECT_GT(longest, 0u);
        }
    }
    // The context accepts a negative length; the refusal comes when the message is written.
    context_->setKeepAliveDataMaxLength(-1);
    common::util::ByteBuffer buffer(64);
    EXPECT_THROW(transport_->getKeepAliveMessage()->writeMessageIntoBuffer(buffer),
                 common::util::IllegalArgumentException);
}

TEST_F(TransportProtocolTest, UnimplementedCarriesTheLow32BitsOfItsSequenceNumber) {
    common::util::ByteBuffer buffer(16);
    TransportProtocol::UnimplementedMessage(4294967295u).writeMessageIntoBuffer(buffer);
    // Writing leaves the position behind the data; flip() sets it back to the start so that the
    // bytes can be read.
    buffer.flip();
    const auto bytes = buffer.remainingBytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), payload({3, 0xff, 0xff, 0xff, 0xff}));
}

// UTF-8 text passes through byte for byte. An unknown charset is refused with an exception naming
// it; try and catch are used here because the text is checked too, and ADD_FAILURE covers the case
// where nothing is thrown.
TEST_F(TransportProtocolTest, GetBytesEncodesOrRefusesTheCharset) {
    EXPECT_EQ(TransportProtocol::getBytes("ssh-userauth", TransportProtocol::CHARSET_ENCODING), bytesOf("ssh-userauth"));
    EXPECT_EQ(TransportProtocol::getBytes("caf\xc3\xa9", "UTF-8"), bytesOf("caf\xc3\xa9"));
    try {
        TransportProtocol::getBytes("x", "EBCDIC-9");
        ADD_FAILURE() << "no refusal";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "System does not support EBCDIC-9");
    }
}

// ---- Close -------------------------------------------------------------------

TEST_F(TransportProtocolTest, DisconnectTextsOnTheWire) {
    const struct {
        const char* name;
        std::optional<std::string> text;
        std::string expected;
    } CASES[] = {
        {"Missing", std::nullopt, "Failure"},
        {"NonAscii", "Adi\xc3\xb3s \xe2\x9c\x93", "Adi\xc3\xb3s \xe2\x9c\x93"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<TestTransportProtocol>(context_, future_, *manager_);
        MemoryPipe pipe(transport);
        pipe.connect();
        pipe.feed(PEER_LINE);
        // An optional separates a missing text from an empty one: without a text, the one-argument
        // call sends "Failure".
        if (c.text) transport->disconnect(11, *c.text);
        else transport->disconnect(11);
        pipe.flush();
        const auto packets = pipe.peer().packets;
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], disconnectOf(11, c.expected));
        // The id takes 1 byte and the reason 4, so the text's length field is at offset 5. The
        // second text has 7 characters but 10 bytes, since the accented letter takes 2 and the
        // check mark 3.
        EXPECT_EQ(transport_test::uint32At(packets[0], 5), c.expected.size()); // bytes, not characters
        // The transport belongs to this pass of the loop, so its clean-up is awaited before it
        // goes out of scope.
        EXPECT_TRUE(testsupport::eventually([&] { return transport->onDisconnectedCalls.load() == 1; }));
    }
}

// The second call comes while the first DISCONNECT is still queued and is dropped, so the first
// reason and text win. After the close a further call queues nothing at all.
TEST_F(TransportProtocolTest, TwoDisconnectsPutOneOnTheWire) {
    identify();
    transport_->disconnect(11, "first");
    transport_->disconnect(2, "second");
    pipe_->flush();
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0], disconnectOf(11, "first"));
    EXPECT_TRUE(logged("Sent SSH_MSG_DISCONNECT reason=11 first"));
    EXPECT_EQ(transport_->queuedMessages(), 0u);
    transport_->disconnect(11, "after the close");
    EXPECT_EQ(transport_->queuedMessages(), 0u);
}

TEST_F(TransportProtocolTest, KillTwiceGivesOneCleanUpAndTheEventsInOrder) {
    auto service = std::make_shared<transport_test::RecordingService>();
    transport_->setActiveService(service);
    identify();
    transport_->kill();
    transport_->kill();
    // The socket layer reports the close as well, after the connection has been ended locally. All
    // three calls together must give a single clean-up.
    transport_->onSocketClose();
    ASSERT_TRUE(cleanedUp());
    EXPECT_EQ(transport_->getTransportState(), TransportState::STATE_CLOSED);
    EXPECT_TRUE(transport_->getDisconnectFuture()->isDone());
    // The future stands for having disconnected, so it completes as a success after a kill too.
    EXPECT_TRUE(transport_->getDisconnectFuture()->isSuccess());
    EXPECT_TRUE(transport_->idle());
    EXPECT_EQ(service->stops.load(), 1);
    EXPECT_EQ(transport_->disconnectedCalls.load(), 1);
    EXPECT_EQ(events_->count(EventCodes::EVENT_DISCONNECTED), 1);
    // The transport's own id is part of the text, so the count covers this connection alone.
    EXPECT_EQ(transport_test::countMessage(*log_, "Performing internal disconnect " + transport_->getUUID()), 1);
    EXPECT_EQ(manager_->getConnectionById(transport_->getUUID()), nullptr);
    EXPECT_TRUE(packets().empty()); // no DISCONNECT
}

// A transport closed before it was connected completes its disconnect future but tells nobody
// else: the events queue is not even started, as no connected event had gone before.
TEST_F(TransportProtocolTest, ClosedBeforeOnConnectedFiresNoDisconnectedEvent) {
    auto transport = std::make_shared<TestTransportProtocol>(context_, future_, *manager_);
    transport->kill();
    EXPECT_TRUE(transport->getDisconnectFuture()->isDone());
    EXPECT_EQ(transport->getTransportState(), TransportState::STATE_CLOSED);
    EXPECT_FALSE(transport->isQueueRunning(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_EVENTS));
    EXPECT_EQ(transport->disconnectedCalls.load(), 0);
    // A connect after the close registers nothing and sends nothing.
    MemoryPipe pipe(transport);
    pipe.connect();
    EXPECT_TRUE(pipe.output().empty());
}

// An IGNORE message that owns a shared value, so a test can tell from a weak pointer whether the
// message still exists.
class Holder final : public common::sshd::SshMessage {
public:
    explicit Holder(std::shared_ptr<int> held) : held_(std::move(held)) {}
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
        buffer.put(Bytes{2, 0, 0, 0, 0});
        return true;
    }
    void messageSent(uint64_t) override {}
    std::size_t heldBytes() const override { return 0; }

private:
    std::shared_ptr<int> held_;
};

TEST_F(TransportProtocolTest, QueuedMessagesAreFreedAtTheClose) {
    identify();
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    // The pointer is moved in and the test keeps no copy, leaving the queued message as the sole
    // owner. With a copy left here, the weak pointer would not expire.
    transport_->postMessage(std::make_shared<Holder>(std::move(held)));
    // The true marks this one as a key exchange message, so the close is tested with both kinds
    // waiting. No flush follows, as the messages must still be queued when kill() comes.
    transport_->postMessage(std::make_shared<Holder>(std::make_shared<int>(2)), true);
    EXPECT_EQ(transport_->queuedMessages(), 2u);
    transport_->kill();
    EXPECT_EQ(transport_->queuedMessages(), 0u);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(transport_->wantsToWrite());
}

// The using declaration makes setTransportState callable from the test, and the empty overrides
// just make the class concrete. A new transport cannot jump to CONNECTED; KEY_EXCHANGE and
// CONNECTED may alternate, as repeated key exchanges need; there is no way back to IDENTIFYING;
// and CLOSED is final. A refused move leaves the state as it was, which is why the step to
// CONNECTED works right after one.
TEST_F(TransportProtocolTest, StateMovesOnlyAsTheTableAllows) {
    class Probe final : public TransportProtocol {
    public:
        using TransportProtocol::TransportProtocol;
        using TransportProtocol::setTransportState;
        void onConnected() override {}
        bool processTransportMessage(int32_t, const Bytes&) override { return false; }
        void disconnected() override {}
        void onDisconnected() override {}
        std::string getName() override { return "probe"; }
    };
    auto probe = std::make_shared<Probe>(context_, future_);
    EXPECT_THROW(probe->setTransportState(TransportState::STATE_CONNECTED), common::ssh::SshException);
    probe->setTransportState(TransportState::STATE_KEY_EXCHANGE);
    EXPECT_THROW(probe->setTransportState(TransportState::STATE_IDENTIFYING), common::ssh::SshException);
    probe->setTransportState(TransportState::STATE_CONNECTED);
    probe->setTransportState(TransportState::STATE_KEY_EXCHANGE);
    probe->setTransportState(TransportState::STATE_CLOSED);
    EXPECT_THROW(probe->setTransportState(TransportState::STATE_KEY_EXCHANGE), common::ssh::SshException);
}

// The fake behind SshTransport that the service tests use.
TEST(FakeTransportTest, RecordsPostsFiresSentAndInjects) {
    transport_test::FakeTransport fake;
    // The fake lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // default one would delete an object that was not allocated with new.
    std::shared_ptr<SshTransport> view(&fake, [](SshTransport*) {});
    // Shared with the message, which stores the sequence number it is told, so the test can read
    // it without holding the message.
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    class Counting final : public common::sshd::SshMessage {
    public:
        explicit Counting(std::shared_ptr<std::atomic<uint64_t>> sent) : sent_(std::move(sent)) {}
        bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
            buffer.put(Bytes{5, 1});
            return true;
        }
        void messageSent(uint64_t sequenceNumber) override { sent_->store(sequenceNumber); }
        std::size_t heldBytes() const override { return 0; }

    private:
        std::shared_ptr<std::atomic<uint64_t>> sent_;
    };
    // Posted through the interface and inspected through the fake. Posting does not write or
    // complete anything: the test asks for the bytes with writeMessage() and fires messageSent()
    // itself, with a sequence number of its choice.
    view->postMessage(std::make_shared<Counting>(sent));
    view->postMessage(std::make_shared<ByteArrayMessage>(Bytes{21}), true);
    const auto posted = fake.posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_FALSE(posted[0].keyExchange);
    EXPECT_TRUE(posted[0].general);
    EXPECT_TRUE(posted[1].keyExchange);
    EXPECT_EQ(fake.writeMessage(0), (Bytes{5, 1}));
    EXPECT_EQ(fake.writeMessage(1), Bytes{21});
    fake.fireMessageSent(0, 41);
    EXPECT_EQ(sent->load(), 41u);

    auto service = std::make_shared<transport_test::RecordingService>(std::set<int32_t>{52});
    fake.setService(service);
    // inject() returns what the service answered: true for id 52 in its set, false for 60. Both
    // are recorded all the same, hence the count of 2.
    EXPECT_TRUE(fake.inject(Bytes{52}));
    EXPECT_FALSE(fake.inject(Bytes{60, 1}));
    EXPECT_EQ(service->received().size(), 2u);
    // The fake completes its disconnect future within the call, so tests using it need no polling
    // here.
    view->disconnect(11, "By Application");
    EXPECT_TRUE(fake.getDisconnectFuture()->isDone());
    EXPECT_EQ(fake.disconnects().at(0).second, "By Application");
}

} // namespace
} // namespace orvanta::ssh
