// Our transport over a loopback socket against the scripted peer of
// tests/peers, which writes the bytes each case gives and decodes what we send
// with its own framing: identification lines, plaintext packets, the close.
#include "orvanta/ssh/TransportProtocol.hpp"

#include "PeerTransportSupport.hpp"
#include "common/events/EventCodes.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/ScriptedPeer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;
using common::events::EventCodes;
using peer_test::PeerSession;
using peer_test::ProcessLogFile;
using testsupport::ScriptedPeer;
using Step = ScriptedPeer::Step;
using transport_test::putUint32;
using transport_test::sshString;
using transport_test::operator+;

// Compared whole with the line the peer kept, CR LF included, so a changed line ending fails as
// well.
const std::string OUR_LINE = "SSH-2.0-ZentropeOrvanta\r\n";
// What the peer is told, with reason 2, in place of the detail. The detail goes to our log after
// "Transport error", as the packet cases below show.
const std::string GENERIC_ERROR = "The application encountered an error";

Bytes disconnect(uint32_t reason, const std::string& text) { return transport_test::disconnectPayload(reason, text); }

// Message number 3, then the sequence number of the packet being refused: unimplemented(1) is 03
// 00 00 00 01.
Bytes unimplemented(uint32_t sequence) {
    Bytes out{3};
    putUint32(out, sequence);
    return out;
}

// Message number 2 and one string. With empty data the string is still there as a length of zero,
// so the payload is five bytes long.
Bytes ignore(const std::string& data) { return Bytes{2} + sshString(data); }

// Message number 4, the always-display flag set, the text, then a language tag.
Bytes debug(const std::string& text) { return Bytes{4, 1} + sshString(text) + sshString("en"); }

// For failure messages: bytes from 32 to 126 stay as they are, and others, line ends included,
// become hex escapes, so binary packets can be read in the test output.
std::string printable(const Bytes& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += (b >= 32 && b < 127) ? std::string(1, static_cast<char>(b)) : "\\x" + ScriptedPeer::hexOf({b});
    return out;
}

// One connection to a peer that runs the steps, and what the peer read of it.
struct PeerRun {
    // The order of these members matters, as they are destroyed from the last to the first: the
    // session stops its engine while the peer still exists, then the log file is switched off, and
    // the directory that holds it goes last.
    testsupport::ScratchDirectory dir;
    std::optional<ProcessLogFile> log;
    std::optional<ScriptedPeer> peer;
    std::optional<PeerSession> session;
    std::shared_ptr<peer_test::TestTransport> transport;
    ScriptedPeer::Report report;

    // False (with a failure recorded) when the peer or the connect failed.
    bool start(const std::vector<Step>& steps, double lingerSeconds = 3) {
        // The log comes first so that it has the lines of the connect, and the peer must be
        // listening before the session can connect to its port.
        log.emplace(dir / "process.log");
        peer.emplace(steps, lingerSeconds);
        const std::string problem = peer->start();
        if (!problem.empty()) {
            ADD_FAILURE() << problem;
            return false;
        }
        session.emplace("scripted-peer");
        transport = session->connect(peer->port());
        if (!transport) ADD_FAILURE() << "no transport";
        return transport != nullptr;
    }
    // Until our side has closed, then the peer's report.
    void finish() {
        // Our close comes first because the peer's steps end in a wait for it. A peer without a
        // report is a fatal failure, but that returns from this method only, so the caller's own
        // checks still run.
        EXPECT_TRUE(PeerSession::closed(transport)) << log->text();
        report = peer->finish();
        ASSERT_TRUE(report.present) << peer->log();
    }
    // What the peer decoded after our line.
    std::vector<Bytes> packets() const {
        // Payloads in the order they arrived, without length and padding, so that cases can
        // compare them with the messages built above.
        std::vector<Bytes> out;
        for (const auto& p : report.packets) out.push_back(p.payload);
        return out;
    }
};

struct IdentificationCase {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> raw; // the peer's line as kept, when it is accepted
    std::vector<Bytes> before;        // what we send before the application's DISCONNECT
    // Null in the rows whose line is accepted. The test reads it in the refused branch alone.
    const char* refusal;              // the log line of a refused line
    friend void PrintTo(const IdentificationCase& c, std::ostream* os) { *os << c.name; }
};

// Each line is three bytes, far below the limit for one line, so that the number of lines is what
// a case tests.
std::string banners(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) out += "b\r\n";
    return out;
}

std::vector<IdentificationCase> identificationCases() {
    // The literal is split before "de" because a hex escape takes every hex digit that follows,
    // and d and e are hex digits.
    const std::string nonAscii = "SSH-2.0-Peer_1.0 \xc3\xbcnic\xc3\xb6" "de \xe2\x82\xac";
    // 8 bytes of prefix and 245 of filler make 253, and CR LF brings it to 255. One more x in the
    // row LineOver255Bytes gives 256, which is refused.
    const std::string longest = "SSH-2.0-" + std::string(245, 'x'); // 255 bytes with CR LF
    // The kept line loses its LF but not its CR, so the expected values end in \r except where the
    // peer sent a bare LF. The limits come in pairs: 1024 banner lines pass and 1025 don't, and a
    // banner of 8190 bytes plus CR LF makes 8192 and passes while one byte more doesn't. A version
    // of 1.99 is accepted, 1.5 and 3.0 are not.
    return {
        {"TwoBannerLinesThenTheLine",
         {ScriptedPeer::text("Welcome to the peer\r\nsecond banner line\nSSH-2.0-Peer_1.0 a comment\r\n")},
         "SSH-2.0-Peer_1.0 a comment\r", {}, nullptr},
        {"Version199", {ScriptedPeer::text("SSH-1.99-Old_2\r\n")}, "SSH-1.99-Old_2\r", {}, nullptr},
        {"Version15ClosesWithoutDisconnect", {ScriptedPeer::text("SSH-1.5-Ancient\r\n")}, std::nullopt, {},
         "Remote client reported an invalid protocol version!"},
        {"OtherSshLineClosesWithoutDisconnect", {ScriptedPeer::text("SSH-3.0-Future\r\n")}, std::nullopt, {},
         "Remote client reported an invalid protocol version!"},
        {"LfWithoutCr", {ScriptedPeer::text("SSH-2.0-Lf\n")}, "SSH-2.0-Lf", {}, nullptr},
        {"OneBytePerRead",
         {ScriptedPeer::bytewise(ScriptedPeer::withNext(ScriptedPeer::text("banner\r\nSSH-2.0-Slow\r\n"))),
          ScriptedPeer::bytewise(ScriptedPeer::packet({30}))},
         "SSH-2.0-Slow\r", {unimplemented(0)}, nullptr},
        {"NonAsciiComment", {ScriptedPeer::text(nonAscii + "\r\n")}, nonAscii + "\r", {}, nullptr},
        // Sent at once on accept: it may arrive before our own line went out.
        {"FirstPacketWithTheLineAtOnce",
         {ScriptedPeer::withNext(ScriptedPeer::text("SSH-2.0-Eager\r\n")), ScriptedPeer::packet({30})},
         "SSH-2.0-Eager\r", {unimplemented(0)}, nullptr},
        {"FirstPacketWithTheLineAfterOurs",
         {ScriptedPeer::awaitLine(), ScriptedPeer::withNext(ScriptedPeer::text("SSH-2.0-Patient\r\n")),
          ScriptedPeer::packet({30})},
         "SSH-2.0-Patient\r", {unimplemented(0)}, nullptr},
        {"LineOf255Bytes", {ScriptedPeer::text(longest + "\r\n")}, longest + "\r", {}, nullptr},
        {"LineOver255Bytes", {ScriptedPeer::text(longest + "x\r\n")}, std::nullopt, {},
         "Bad value in negotiation string!"},
        {"Banners1024", {ScriptedPeer::text(banners(1024) + "SSH-2.0-Chatty\r\n")}, "SSH-2.0-Chatty\r", {}, nullptr},
        {"TooManyBannerLines", {ScriptedPeer::text(banners(1025) + "SSH-2.0-Chatty\r\n")}, std::nullopt, {},
         "Bad value in negotiation string!"},
        {"BannerLineOf8192Bytes", {ScriptedPeer::text(std::string(8190, 'b') + "\r\nSSH-2.0-Wide\r\n")},
         "SSH-2.0-Wide\r", {}, nullptr},
        {"BannerLineOver8192Bytes", {ScriptedPeer::text(std::string(8191, 'b') + "\r\nSSH-2.0-Wide\r\n")},
         std::nullopt, {}, "Bad value in negotiation string!"},
    };
}

class TransportScriptedIdentification : public testing::TestWithParam<IdentificationCase> {};

TEST_P(TransportScriptedIdentification, OurLineFirstThenThePeersLineAcceptedOrTheConnectionEnds) {
    const auto& c = GetParam();
    PeerRun run;
    auto steps = c.steps;
    // Keeps the peer reading after its last step, so that our answers and the close get into its
    // report.
    steps.push_back(ScriptedPeer::awaitClose());
    ASSERT_TRUE(run.start(steps));
    // An accepted connection would stay open, so the application has to end it. A refused one must
    // close by itself, and finish waits for that.
    if (c.raw) {
        ASSERT_TRUE(testsupport::eventually([&] { return run.transport->isRemoteVersionAccepted(); }, 10s))
            << run.log->text();
        // What arrived with the line is answered before the application closes.
        ASSERT_TRUE(testsupport::eventually([&] { return run.log->count("Sent SSH_MSG_UNIMPLEMENTED") >=
                                                         static_cast<int>(c.before.size()); }, 10s));
        run.transport->disconnect(11, "bye");
    }
    run.finish();

    ASSERT_TRUE(run.report.line.has_value());
    EXPECT_EQ(*run.report.line, OUR_LINE);
    EXPECT_EQ(run.report.error, "");
    // Bytes the peer could not take as a whole packet would be left here, so empty means that
    // nothing unframed followed our line.
    EXPECT_TRUE(run.report.rest.empty()) << printable(run.report.rest);
    EXPECT_TRUE(run.report.closed);
    if (c.raw) {
        EXPECT_EQ(run.transport->getRawRemoteIdentification(), *c.raw);
        // The answers to early packets come first and the application's DISCONNECT is last. The
        // comparison also fails on any extra packet.
        auto expected = c.before;
        expected.push_back(disconnect(11, "bye"));
        EXPECT_EQ(run.packets(), expected);
        EXPECT_EQ(run.log->count("Connnection 127.0.0.1:" + std::to_string(run.peer->port()) +
                                 " identifies itself as " + run.transport->getRemoteIdentification()),
                  1);
        EXPECT_EQ(run.session->events->count(EventCodes::EVENT_NEGOTIATED_PROTOCOL), 1);
        EXPECT_EQ(run.transport->keyExchangeInits.load(), 1);
    } else {
        // The message is built only when the check fails, and then there is a packet for front()
        // to return.
        EXPECT_TRUE(run.packets().empty()) << printable(run.packets().front());
        EXPECT_EQ(run.log->count(c.refusal), 1) << run.log->text();
        EXPECT_FALSE(run.transport->isRemoteVersionAccepted());
        EXPECT_EQ(run.session->events->count(EventCodes::EVENT_NEGOTIATED_PROTOCOL), 0);
        // A refused line must end the connection before the key exchange is begun, just as it must
        // not raise the negotiated-protocol event above.
        EXPECT_EQ(run.transport->keyExchangeInits.load(), 0);
    }
    // Accepted or refused, the close is reported to the listener once.
    EXPECT_EQ(run.session->events->count(EventCodes::EVENT_DISCONNECTED), 1);
}

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, TransportScriptedIdentification, testing::ValuesIn(identificationCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportScriptedPeer, DisconnectBeforeThePeersLineIsFramed) {
    PeerRun run;
    ASSERT_TRUE(run.start({ScriptedPeer::awaitLine(), ScriptedPeer::awaitClose()}));
    // The peer never sends a line here, so our own is the one thing to wait for. Without the wait
    // the DISCONNECT could be asked for before our line is out.
    ASSERT_TRUE(testsupport::eventually([&] { return run.transport->isIdentificationSent(); }, 10s));
    run.transport->disconnect(11, "too early");
    run.finish();
    EXPECT_EQ(run.report.line.value_or(""), OUR_LINE);
    EXPECT_EQ(run.report.error, "");
    // The peer decodes it as an ordinary plaintext packet, although its own line never came.
    EXPECT_EQ(run.packets(), std::vector<Bytes>{disconnect(11, "too early")});
    EXPECT_TRUE(run.report.rest.empty()) << printable(run.report.rest);
    EXPECT_EQ(run.transport->getRemoteIdentification(), "");
}

// ---- Plaintext packets once the lines are through ------------------------

struct PacketCase {
    const char* name;
    std::vector<Step> steps;              // after the peer's line
    std::vector<Bytes> answers;           // what we send (the DISCONNECT we end with included)
    std::vector<std::string> logs;        // lines that must be there, once each
    bool closesItself;                    // else the application disconnects once the logs are there
    std::vector<std::pair<std::string, std::string>> settings;
    // Signed, because the message id is a signed byte: 200 on the wire reaches the hook as 200 -
    // 256 = -56. Rows where no id reaches the hook leave it out.
    std::vector<int32_t> hookIds = {}; // the ids that reached the client's hook, in order
    friend void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }
};

// Writes a length field and then that many zero bytes, with no need for the two to agree:
// rawLength(3, 12) claims 3 and sends 16 bytes in all.
Step rawLength(uint32_t length, std::size_t following) {
    Bytes bytes;
    putUint32(bytes, length);
    bytes.resize(4 + following, 0);
    return ScriptedPeer::send(bytes);
}

// The packet is framed by the peer as usual except for this field, so the length is right and the
// padding length alone is false.
Step packetWithPaddingLength(const Bytes& payload, int paddingLength) {
    Step step = ScriptedPeer::packet(payload);
    step["paddingLength"] = paddingLength;
    return step;
}

std::vector<PacketCase> packetCases() {
    const std::string transportError = "Transport error 127.0.0.1 ";
    // Last in the answers of each row that does not close by itself, since the test sends it once
    // the expected log lines are there.
    const Bytes bye = disconnect(11, "bye");
    // Length checks count the four bytes of the length field. 131324 + 4 is 131328, the maximum
    // and a multiple of 8, while 131325 + 4 is one too many. 3 + 4 and 13 + 4 are not multiples of
    // 8. Sequence numbers start at 0 and count consumed packets too, so after one IGNORE the ids
    // 30 and 200 are answered with 1 and 2. In the packet of zeros the padding length is 0 and the
    // id is 0.
    return {
        {"IgnoreAndDebugAreConsumed",
         {ScriptedPeer::packet(ignore("noise")), ScriptedPeer::packet(debug("a debug message"))},
         {bye},
         {"Received SSH_MSG_IGNORE", "Received SSH_MSG_DEBUG"},
         false,
         {}},
        {"UnimplementedIsLogged",
         {ScriptedPeer::packet(unimplemented(7))},
         {bye},
         {"Received SSH_MSG_UNIMPLEMENTED for sequence 7"},
         false,
         {}},
        {"UnimplementedFailsWhenAskedTo",
         {ScriptedPeer::packet(unimplemented(7))},
         {disconnect(2, GENERIC_ERROR)},
         {"Received SSH_MSG_UNIMPLEMENTED for sequence 7",
          transportError + "SSH_MSG_UNIMPLEMENTED message returned by remote"},
         true,
         {{"zentrope.failOnUnimplemented", "TRUE"}}},
        {"UnknownIdsGetUnimplementedWithTheirSequenceNumbers",
         {ScriptedPeer::packet(ignore("")), ScriptedPeer::packet({30}), ScriptedPeer::packet({200, 1, 2})},
         {unimplemented(1), unimplemented(2), bye},
         {"Unimplemented Message id=30", "Unimplemented Message id=-56"},
         false,
         {},
         {30, -56}},
        {"EmptyPayload", {ScriptedPeer::packet({})}, {disconnect(2, GENERIC_ERROR)},
         {transportError + "Invalid transport protocol message"}, true, {}},
        {"PacketLengthZero", {rawLength(0, 12)}, {disconnect(2, GENERIC_ERROR)},
         {transportError + "Client sent invalid message length of 0!"}, true, {}},
        {"PacketLengthTopBitSet", {rawLength(0x80000000u, 12)}, {disconnect(2, GENERIC_ERROR)},
         {transportError + "Client sent invalid message length of -2147483648!"}, true, {}},
        {"PacketLengthAboveTheMaximum", {rawLength(131325, 12)},
         {disconnect(2, "Incoming packet length 131325 exceeds maximum supported length of 131328")},
         {transportError + "Disconnected"}, true, {}},
        // The largest packet is taken: id 0, unknown, is answered.
        {"PacketLengthAtTheMaximum", {rawLength(131324, 131324)}, {unimplemented(0), bye},
         {"Unimplemented Message id=0"}, false, {}, {0}},
        {"PacketShorterThanOneBlock", {rawLength(3, 12)}, {disconnect(2, GENERIC_ERROR)},
         {transportError + "Incoming packet length 3 is not a whole number of 8 byte blocks"}, true, {}},
        {"PacketNotAMultipleOfTheBlock", {rawLength(13, 20)}, {disconnect(2, GENERIC_ERROR)},
         {transportError + "Incoming packet length 13 is not a whole number of 8 byte blocks"}, true, {}},
        {"PaddingLongerThanThePacket", {packetWithPaddingLength({30}, 200)}, {disconnect(2, GENERIC_ERROR)},
         {transportError + "Padding length 200 does not fit a packet length of 12"}, true, {}},
    };
}

class TransportScriptedPackets : public testing::TestWithParam<PacketCase> {};

TEST_P(TransportScriptedPackets, EachPacketIsHandledAndThePeerReadsOurAnswers) {
    const auto& c = GetParam();
    testsupport::SettingsScope settings;
    // In force before the connect, so that the transport runs with them from its first packet.
    for (const auto& [key, value] : c.settings) settings.set(key, value);
    PeerRun run;
    // The peer waits for our line before it sends the case's packets, so none of them can arrive
    // ahead of it.
    std::vector<Step> steps{ScriptedPeer::text("SSH-2.0-Scripted_1.0\r\n"), ScriptedPeer::awaitLine()};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    steps.push_back(ScriptedPeer::awaitClose());
    ASSERT_TRUE(run.start(steps));
    // Not fatal, so that a missing line still leaves the peer's report and the remaining checks to
    // show what happened.
    for (const auto& line : c.logs) EXPECT_TRUE(run.log->eventually(line)) << line << "\n" << run.log->text();
    if (!c.closesItself) {
        // The last answer is the DISCONNECT sent below, so the others are UNIMPLEMENTED: three
        // answers mean two to wait for. Closing earlier could cut them off.
        ASSERT_TRUE(testsupport::eventually(
            [&] { return run.log->count("Sent SSH_MSG_UNIMPLEMENTED") == static_cast<int>(c.answers.size()) - 1; },
            10s));
        run.transport->disconnect(11, "bye");
    }
    run.finish();
    EXPECT_EQ(run.report.line.value_or(""), OUR_LINE);
    EXPECT_EQ(run.report.error, "");
    EXPECT_TRUE(run.report.rest.empty()) << printable(run.report.rest);
    EXPECT_EQ(run.packets(), c.answers);
    // The wait above was content with one or more. Now that the connection is over, the count
    // shows that there was exactly one.
    for (const auto& line : c.logs) EXPECT_EQ(run.log->count(line), 1) << line;
    // IGNORE, DEBUG and UNIMPLEMENTED are handled by the transport itself, so their ids must not
    // show up here.
    EXPECT_EQ(run.transport->hookIds(), c.hookIds);
    EXPECT_EQ(run.transport->kexInitsReceived.load(), 0);
    EXPECT_EQ(run.session->events->count(EventCodes::EVENT_DISCONNECTED), 1);
    // A DISCONNECT that we send must not be reported as one received from the peer.
    EXPECT_EQ(run.session->events->count(EventCodes::EVENT_RECEIVED_DISCONNECT), 0);
}

INSTANTIATE_TEST_SUITE_P(Packets, TransportScriptedPackets, testing::ValuesIn(packetCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportScriptedPeer, PeerDisconnectFiresTheRemoteDisconnectEventAndGetsNoReply) {
    PeerRun run;
    ASSERT_TRUE(run.start({ScriptedPeer::text("SSH-2.0-Leaving\r\n"), ScriptedPeer::awaitLine(),
                           ScriptedPeer::packet(disconnect(11, "peer says good bye")), ScriptedPeer::awaitClose()}));
    // Nothing on our side asks for a close here: the peer's DISCONNECT alone has to bring it
    // about.
    run.finish();
    EXPECT_EQ(run.report.line.value_or(""), OUR_LINE);
    EXPECT_TRUE(run.packets().empty());
    EXPECT_TRUE(run.report.rest.empty()) << printable(run.report.rest);
    // Waited for, because the close seen by finish does not by itself prove that this event is
    // already recorded. The reason is looked up after it.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return run.session->events->count(EventCodes::EVENT_RECEIVED_DISCONNECT) == 1; }, 10s));
    std::string reason;
    for (const auto& e : run.session->events->events())
        if (e.code == EventCodes::EVENT_RECEIVED_DISCONNECT) reason = e.reason;
    EXPECT_EQ(reason, "peer says good bye");
    EXPECT_EQ(run.session->events->count(EventCodes::EVENT_DISCONNECTED), 1);
}

// ---- Close ----------------------------------------------------------------

TEST(TransportScriptedPeer, TwoDisconnectsPutOneOnTheWire) {
    PeerRun run;
    ASSERT_TRUE(run.start({ScriptedPeer::text("SSH-2.0-Closing\r\n"), ScriptedPeer::awaitLine(),
                           ScriptedPeer::awaitClose()}));
    // The DISCONNECTs come after the peer's line is accepted, unlike in the early case above, so
    // this is the close of a running connection.
    ASSERT_TRUE(testsupport::eventually([&] { return run.transport->isRemoteVersionAccepted(); }, 10s));
    run.transport->disconnect(11, "first");
    // Has another reason and text, so the packet the peer got shows which of the two calls won.
    run.transport->disconnect(2, "second");
    run.finish();
    EXPECT_EQ(run.packets(), std::vector<Bytes>{disconnect(11, "first")});
    EXPECT_TRUE(run.report.rest.empty()) << printable(run.report.rest);
    EXPECT_EQ(run.session->events->count(EventCodes::EVENT_DISCONNECTED), 1);
    EXPECT_EQ(run.transport->onDisconnectedCalls.load(), 1);
}

TEST(TransportScriptedPeer, KillTwiceClosesWithoutDisconnectAndCleansUpOnce) {
    PeerRun run;
    ASSERT_TRUE(run.start({ScriptedPeer::text("SSH-2.0-Killed\r\n"), ScriptedPeer::awaitLine(),
                           ScriptedPeer::awaitClose()}));
    ASSERT_TRUE(testsupport::eventually([&] { return run.transport->isRemoteVersionAccepted(); }, 10s));
    run.transport->kill();
    run.transport->kill();
    run.finish();
    // kill drops the connection without a word to the peer, where disconnect would have put a
    // packet here.
    EXPECT_TRUE(run.packets().empty());
    EXPECT_TRUE(run.report.closed);
    EXPECT_EQ(run.log->count("Connection closed 127.0.0.1"), 1);
    EXPECT_EQ(run.transport->disconnectedCalls.load(), 1);
    EXPECT_EQ(run.session->events->count(EventCodes::EVENT_DISCONNECTED), 1);
    // Whoever waits on the future must be released by a kill too, not just by an orderly
    // disconnect.
    EXPECT_TRUE(run.transport->getDisconnectFuture()->isDone());
}

TEST(TransportScriptedPeer, FailingConnectStepFailsTheFutureAndTheSocketClosesUnused) {
    // A bad per-connection logging setting makes the registration in onConnected fail.
    testsupport::SettingsScope settings;
    settings.set("zentrope.log.connection.level", "DEBUG");
    // Not a number, so parsing it throws. Both settings must be there before the connect, as they
    // are read while it is being completed.
    settings.set("zentrope.log.connection.maxFiles", "ten");
    PeerRun run;
    // No wait for our line in the steps, since it never comes. start still succeeds, because the
    // transport is made before onConnected fails.
    ASSERT_TRUE(run.start({ScriptedPeer::text("SSH-2.0-Never_Reached\r\n"), ScriptedPeer::awaitClose()}));
    const auto future = run.session->future;
    ASSERT_TRUE(testsupport::eventually([&] { return future->isDone(); }, 10s));
    EXPECT_FALSE(future->isSuccess());
    ASSERT_NE(future->getLastError(), nullptr);
    try {
        // An exception_ptr can't be read directly, so it is thrown again to get at its text.
        std::rethrow_exception(future->getLastError());
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "For input string: \"ten\"");
    }
    // Not through PeerRun::finish, which waits for the disconnected hooks, and those don't run in
    // this case.
    run.report = run.peer->finish();
    ASSERT_TRUE(run.report.present) << run.peer->log();
    EXPECT_TRUE(run.report.closed);
    EXPECT_FALSE(run.report.timedOut);
    EXPECT_FALSE(run.report.line.has_value()); // not even our line: the connection never started
    EXPECT_TRUE(run.report.rest.empty()) << printable(run.report.rest);
    EXPECT_EQ(run.transport->getTransportState(), orvanta::ssh::TransportState::STATE_CLOSED);
    // Closed before onConnected finished: no disconnected hooks, no disconnected event.
    EXPECT_EQ(run.transport->disconnectedCalls.load(), 0);
    EXPECT_EQ(run.session->events->count(EventCodes::EVENT_DISCONNECTED), 0);
}

} // namespace
