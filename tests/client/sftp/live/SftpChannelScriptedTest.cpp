// The SFTP channel against the scripted SFTP subsystem, for what no real
// server sends: replies out of order, unsolicited and repeated replies, cut
// and over-long replies, odd versions and extension data, and ended channels.
// One row per scenario: the peer's steps and what the client must see.
#include "client/sftp/SftpChannel.hpp"

#include "client/sftp/SftpHandle.hpp"
#include "client/sftp/live/SftpRequestSupport.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace hx = testsupport::sftp_hex;
using client::sftp::SftpChannel;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using common::util::UnsignedInteger32;
using json = nlohmann::json;

// The script helpers each build one step. The hex given to send starts at the packet's type byte
// and the peer adds the length in front; raw goes out as it stands, which lets a row declare a
// false length. After its last step the peer stays up and silent unless the script ends with quit.
json readPackets(int count) { return {{"read", count}}; }
json send(const std::string& hex) { return {{"send", hex}}; }
json raw(const std::string& hex) { return {{"raw", hex}}; }
json quit() { return {{"exit", true}}; }

// INIT read, then this VERSION.
json startWith(const std::string& version, std::vector<json> more = {}) {
    // INIT is the first packet the peer receives, so the first request of a row is packet 2. A
    // placeholder such as "{id:3}" therefore means the request id found in the third packet, which
    // is the second request.
    json steps = json::array({readPackets(1), send(version)});
    for (auto& step : more) steps.push_back(std::move(step));
    return steps;
}

// What a row's check works on. In EveryScenario either channel or startFailure is set, depending
// on how the constructor ended. The log is borrowed and must outlive the run, so both loops
// declare the capture first.
struct ScenarioRun {
    std::shared_ptr<SftpChannel> channel;
    std::exception_ptr startFailure;
    std::filesystem::path record;
    testsupport::LogCapture* log;

    // Whether the test thread logged that line at that level.
    bool logged(common::logger::LogLevel level, const std::string& line) const {
        // The whole line has to match, not a part of it, so a change to a log text in the channel
        // breaks the rows that name it.
        const auto lines = log->lines(level);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};
using common::logger::LogLevel;

// Sends a STAT and returns its id without waiting, so a row can have several requests open before
// it reads a reply.
UnsignedInteger32 request(ScenarioRun& run) { return sftptest::sendStat(*run.channel, "/scripted"); }

// The reason and message of the SshException that fn raises; reason -1 for none.
std::pair<int32_t, std::string> sshFailure(const std::function<void()>& fn) {
    // Only SshException is turned into a result; another type escapes to the caller and fails the
    // test there.
    try {
        fn();
    } catch (const SshException& e) {
        return {e.getReason(), e.what()};
    }
    return {-1, ""};
}

// Returns the status code of the error raised by fn, or -1 when nothing was raised, in which case
// message is left untouched. Errors other than SftpStatusException pass through.
int32_t statusOf(const std::function<void()>& fn, std::string* message = nullptr) {
    try {
        fn();
    } catch (const SftpStatusException& e) {
        if (message) *message = e.what();
        return e.getStatus();
    }
    return -1;
}

// The start-up failure: reason 6 around an SshException of this reason and message.
void expectStartFailure(const ScenarioRun& run, int32_t causeReason, const std::string& causeMessage) {
    // Rethrowing a null exception pointer is undefined, so the check has to be fatal. It ends this
    // helper only, not the test that called it.
    ASSERT_TRUE(run.startFailure);
    try {
        std::rethrow_exception(run.startFailure);
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        const auto cause = common::util::causeOf(e);
        ASSERT_TRUE(cause);
        // The cause is thrown again inside sshFailure so that its reason and message can be
        // compared as one pair.
        EXPECT_EQ(sshFailure([&] { std::rethrow_exception(cause); }),
                  std::make_pair(causeReason, causeMessage));
    }
}

// The start-up failure: reason 6 around an error of type Cause.
template <class Cause>
void expectStartCause(const ScenarioRun& run) {
    // For causes that are not an SshException, such as an EOFException from a message that is too
    // short. Only the type is compared, not the text.
    ASSERT_TRUE(run.startFailure);
    try {
        std::rethrow_exception(run.startFailure);
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        const auto cause = common::util::causeOf(e);
        ASSERT_TRUE(cause);
        EXPECT_THROW(std::rethrow_exception(cause), Cause);
    }
}

// Each thread waits for its own request; the failures' reasons, sorted.
std::vector<int32_t> waitInThreads(ScenarioRun& run, int threads) {
    // The requests are sent before a thread starts, so ids and packet order are fixed and only the
    // waiting is concurrent.
    std::vector<UnsignedInteger32> ids;
    for (int i = 0; i < threads; ++i) ids.push_back(request(run));
    // Sized up front: each thread writes only its own element, so no lock is needed, and the joins
    // come before the results are read.
    std::vector<int32_t> reasons(threads);
    std::vector<std::thread> waiting;
    for (int i = 0; i < threads; ++i)
        waiting.emplace_back([&, i] { reasons[i] = sshFailure([&] { run.channel->getResponse(ids[i]); }).first; });
    for (auto& thread : waiting) thread.join();
    // Which thread happens to read the failing packet is not fixed. Sorting makes the result
    // comparable, with PROTOCOL_VIOLATION before CHANNEL_FAILURE.
    std::sort(reasons.begin(), reasons.end());
    return reasons;
}

// Gives the same notation as the hx helpers, so a recorded packet can be compared with an expected
// one built from them.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (const uint8_t b : bytes) out += hx::u8(b);
    return out;
}

const std::string V3 = hx::version(3);
// Five different numbers, so that two fields read in the wrong order would show. expectValues
// holds the matching order: attribute mask, attribute bits, open flags, access mask, maximum read
// size.
const std::string FIVE_VALUES = hx::u32(1) + hx::u32(2) + hx::u32(3) + hx::u32(4) + hx::u32(5);

void expectValues(const SftpChannel& channel) {
    EXPECT_EQ(channel.getSupportedAttributeMask(), UnsignedInteger32(1));
    EXPECT_EQ(channel.getSupportedAttributeBits(), UnsignedInteger32(2));
    EXPECT_EQ(channel.getSupportedOpenFlags(), UnsignedInteger32(3));
    EXPECT_EQ(channel.getSupportedAccessMask(), UnsignedInteger32(4));
    EXPECT_EQ(channel.getMaxReadSize(), 5);
}

// The packet after INIT, as the peer recorded it.
std::string secondPacket(const ScenarioRun& run) {
    // The peer writes its record while the client goes on, so the packet has to be waited for. If
    // it does not arrive, the empty string fails the caller's comparison instead of an index
    // running past the end.
    const auto packets = testsupport::ScriptedSftpPeer::waitForReceived(run.record, 2);
    return packets.size() < 2 ? "" : hexOf(packets[1]);
}

// The check also runs for rows whose start-up is meant to fail. Such a check may use startFailure,
// record and log, but not channel, which is null.
struct Scenario {
    const char* name;
    json steps;
    bool starts; // whether the channel's start-up succeeds
    std::function<void(ScenarioRun&)> check;
};

const std::vector<Scenario>& scenarios() {
    // Built on the first call, and so after V3 and FIVE_VALUES have been initialised at namespace
    // scope.
    static const std::vector<Scenario> rows{
        {"RepliesOutOfOrder",
         startWith(V3, {readPackets(2), send(hx::status(2, "gone", "{id:3}")), send(hx::status(0, "", "{id:2}"))}),
         true,
         [](ScenarioRun& run) {
             // Declarators in one declaration are evaluated from left to right, so first has id 1
             // (packet 2) and second has id 2 (packet 3).
             const auto first = request(run), second = request(run);
             run.channel->getOKRequestStatus(first, "first"); // read the second's reply on the way
             EXPECT_EQ(run.channel->getPendingReplyCount(), 1u);
             std::string message;
             // This reply was read while first was being waited for and is now taken from the
             // table. Its error text is the status's own text, a colon and the server's message.
             EXPECT_EQ(statusOf([&] { run.channel->getOKRequestStatus(second, "second"); }, &message), 2);
             EXPECT_EQ(message, "No such file: gone");
             EXPECT_EQ(run.channel->getPendingReplyCount(), 0u);
             EXPECT_TRUE(run.logged(LogLevel::DEBUG, "Received SSH_FX_OK for first requestId=1"));
             EXPECT_TRUE(run.logged(LogLevel::DEBUG, "Received SSH_FX_NO_SUCH_FILE with message gone for second"));
             EXPECT_TRUE(run.logged(LogLevel::TRACE, "There are 1 SFTP responses waiting to be processed"));
         }},
        {"ReplyThatArrivedFirstIsTakenWithoutReading",
         startWith(V3, {readPackets(2), send(hx::status(0, "", "{id:2}")), send(hx::status(0, "", "{id:3}")),
                        quit()}),
         true,
         [](ScenarioRun& run) {
             // The peer answers in order here, but the test asks for the second reply first, so
             // the reply to first is read on the way and stored.
             const auto first = request(run), second = request(run);
             run.channel->getOKRequestStatus(second, "second");
             EXPECT_EQ(run.channel->getPendingReplyCount(), 1u);
             // Once the peer has gone, reading again would fail.
             const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             // The peer's exit reaches the client asynchronously, so the state is polled, for at
             // most 20 seconds.
             while (!run.channel->isClosed() && std::chrono::steady_clock::now() < end)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             ASSERT_TRUE(run.channel->isClosed());
             // A stored reply stays available after the channel has closed; only a request that
             // needs the wire fails, as the next line shows.
             run.channel->getOKRequestStatus(first, "first");
             EXPECT_EQ(sshFailure([&] { run.channel->getResponse(request(run)); }).first, SshException::CHANNEL_FAILURE);
         }},
        {"UnsolicitedAndRepeatedRepliesDoNotGrowTheTable",
         startWith(V3, {readPackets(2), send(hx::status(0, "", hx::u32(99))), send(hx::status(4, "first", "{id:2}")),
                        send(hx::status(2, "second", "{id:2}")), send(hx::status(0, "", "{id:3}")),
                        send(hx::status(0, "", "{id:3}")), readPackets(1), send(hx::status(0))}),
         true,
         [](ScenarioRun& run) {
             // The wait for id 2 reads four replies: id 99 is dropped, id 1 is stored with status
             // 4, id 1 is stored again with status 2, and then id 2 ends the wait. One entry is
             // left, not two or three.
             const auto first = request(run), second = request(run);
             run.channel->getOKRequestStatus(second, "second");
             EXPECT_EQ(run.channel->getPendingReplyCount(), 1u); // the never-sent id was dropped
             std::string message;
             EXPECT_EQ(statusOf([&] { run.channel->getOKRequestStatus(first, "first"); }, &message), 2);
             EXPECT_EQ(message, "No such file: second"); // the later reply replaced the earlier
             EXPECT_TRUE(run.logged(LogLevel::DEBUG,
                                    "Dropping an SFTP reply of type 101 for request id 99 that no request waits for"));
             // The second reply to id 2 is still unread at this point. This wait reads it first,
             // finds that nobody waits for that id, drops it and goes on to its own answer.
             run.channel->getOKRequestStatus(request(run), "third"); // past the repeat of a taken reply
             EXPECT_EQ(run.channel->getPendingReplyCount(), 0u);
         }},
        {"FourByteReplyIsAnInternalErrorAndLeavesTheChannelOpen",
         startWith(V3, {readPackets(1), send(hx::u8(101) + "000000"), readPackets(1), send(hx::status(0))}), true,
         [](ScenarioRun& run) {
             // The reply holds a type byte and three more bytes, one too few for a request id. It
             // cannot be matched to a request, so the error goes to the thread that is reading.
             const auto id = request(run);
             try {
                 run.channel->getResponse(id);
                 ADD_FAILURE() << "no error";
             } catch (const SshException& e) {
                 EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
                 const auto cause = common::util::causeOf(e);
                 EXPECT_THROW(std::rethrow_exception(cause), common::util::EOFException);
             }
             // The packet's length was sound, so the next packet still starts at the right place
             // and the channel can go on. The failed request leaves no entry behind.
             EXPECT_FALSE(run.channel->isClosed());
             EXPECT_EQ(run.channel->getPendingReplyCount(), 0u);
             run.channel->getOKRequestStatus(request(run), "next");
         }},
        {"OverLongReplyClosesTheChannelForEveryWaiter",
         startWith(V3, {readPackets(2), raw(hx::u32(0x100000) + hx::u8(101) + hx::u32(1))}), true,
         [](ScenarioRun& run) {
             // The length announces 0x100000 bytes but only five follow, so the channel must
             // refuse it on the length alone; waiting for the body would hang. The thread that
             // read it gets PROTOCOL_VIOLATION, and the other finds the channel closed.
             EXPECT_EQ(waitInThreads(run, 2),
                       (std::vector<int32_t>{SshException::PROTOCOL_VIOLATION, SshException::CHANNEL_FAILURE}));
             EXPECT_TRUE(run.channel->isClosed());
             EXPECT_EQ(sshFailure([&] { run.channel->getResponse(request(run)); }).first,
                       SshException::CHANNEL_FAILURE);
         }},
        {"EndOfStreamWhileThreeThreadsWait", startWith(V3, {readPackets(3), quit()}), true,
         [](ScenarioRun& run) {
             // The end of the stream is seen by one reader but has to wake the other two as well,
             // each with the same reason.
             EXPECT_EQ(waitInThreads(run, 3), (std::vector<int32_t>(3, SshException::CHANNEL_FAILURE)));
             EXPECT_EQ(run.channel->getPendingReplyCount(), 0u);
         }},
        {"CloseEndsEveryWait", startWith(V3, {readPackets(3)}), true,
         [](ScenarioRun& run) {
             std::vector<int32_t> reasons(3);
             std::vector<std::thread> waiting;
             for (int i = 0; i < 3; ++i)
                 waiting.emplace_back([&, i] {
                     // Sent from inside the thread, so which thread gets which id is open. That
                     // does not matter here, since none of them is answered.
                     const auto id = request(run);
                     reasons[i] = sshFailure([&] { run.channel->getResponse(id); }).first;
                 });
             // The peer answers none of them; the close alone ends the waits.
             testsupport::ScriptedSftpPeer::waitForReceived(run.record, 4);
             // INIT and three requests make the four packets waited for above, so the close comes
             // when the peer has each request. A thread that has not yet entered getResponse must
             // fail in the same way.
             run.channel->close();
             for (auto& thread : waiting) thread.join();
             EXPECT_EQ(reasons, (std::vector<int32_t>(3, SshException::CHANNEL_FAILURE)));
             EXPECT_TRUE(run.channel->isClosed());
         }},
        {"LongWriteAfterThePeerHasGoneFailsAndSendsNothing",
         startWith(V3, {readPackets(1), send(hx::u8(102) + hx::ID + hx::str("h1")), quit()}), true,
         [](ScenarioRun& run) {
             // The peer answers the OPEN with a handle (type 102) and then exits, which leaves a
             // valid handle on a channel about to close.
             const auto handle = run.channel->openFile("/f", SftpChannel::OPEN_WRITE);
             const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             while (!run.channel->isClosed() && std::chrono::steady_clock::now() < end)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             ASSERT_TRUE(run.channel->isClosed());
             // Several pieces, so the batched send is the one that fails.
             const std::vector<uint8_t> bytes(5 * SftpChannel::DEFAULT_TRANSFER_PIECE, 0xCD);
             EXPECT_EQ(sshFailure([&] { handle->write(0, bytes, 0, static_cast<int32_t>(bytes.size())); }).first,
                       SshException::CHANNEL_FAILURE);
             // The pieces of the failed write must not stay registered as awaiting replies, and
             // none of them may reach the peer.
             EXPECT_EQ(run.channel->getPendingReplyCount(), 0u);
             EXPECT_EQ(testsupport::ScriptedSftpPeer::received(run.record).size(), 2u); // INIT and OPEN
         }},
        {"DataWhereAStatusIsRequiredClosesTheChannel",
         startWith(V3, {readPackets(1), send(hx::u8(103) + hx::ID + hx::str("abc"))}), true,
         [](ScenarioRun& run) {
             // A complete reply of the wrong type (103, DATA) closes the channel, unlike the
             // truncated STATUS in the next row, which leaves it open.
             EXPECT_EQ(sshFailure([&] { run.channel->getOKRequestStatus(request(run), "data"); }),
                       std::make_pair(SshException::CHANNEL_FAILURE,
                                      std::string("The server responded with an unexpected message!")));
             EXPECT_TRUE(run.channel->isClosed());
         }},
        {"TruncatedStatusIsAnInternalErrorAndLeavesTheChannelOpen",
         startWith(V3, {readPackets(1), send(hx::u8(101) + hx::ID + hx::u32(2) + hx::u32(10) + hx::bytes("ab"))}),
         true,
         [](ScenarioRun& run) {
             // The message claims 10 bytes and 2 are there. The request id came before the cut, so
             // the reply still reaches its own waiter, and the error arises when the status is
             // read.
             EXPECT_EQ(sshFailure([&] { run.channel->getOKRequestStatus(request(run), "cut"); }),
                       std::make_pair(SshException::INTERNAL_ERROR,
                                      std::string("Unexpected length of 10 bytes exceeds available data of 2 bytes")));
             EXPECT_FALSE(run.channel->isClosed());
         }},
        {"ExtensionRequestIsTheNameThenTheRawData", startWith(V3, {readPackets(1), send(hx::status(0))}), true,
         [](ScenarioRun& run) {
             const uint8_t data[] = {0, 1, 2, 0xff};
             const auto id = run.channel->sendExtensionMessage("x-test@zentrope.dev", data);
             // Start-up used no request id here, so the first request gets id 1.
             EXPECT_EQ(id, UnsignedInteger32(1));
             EXPECT_TRUE(run.logged(LogLevel::DEBUG, "Sending SSH_FXP_EXTENDED request=x-test@zentrope.dev requestId=1"));
             // The data follows the name without a length of its own: type 200, id 1, the name as
             // a string, then the four bytes up to the end of the packet.
             EXPECT_EQ(secondPacket(run), hx::u8(200) + hx::u32(1) + hx::str("x-test@zentrope.dev") + "000102ff");
             run.channel->getOKRequestStatus(id, "x-test");
         }},
        {"VersionSevenWorksAsSix", startWith(hx::version(7)), true,
         [](ScenarioRun& run) {
             // The lower of the two versions is used: the server says 7, the client's highest is
             // 6, so the channel works at 6.
             EXPECT_EQ(run.channel->getVersion(), 6);
             EXPECT_EQ(run.channel->getCharsetEncoding(), "UTF8");
             EXPECT_TRUE(run.logged(LogLevel::TRACE, "Version is 6 [Server=7 Client=6]"));
             EXPECT_TRUE(run.logged(LogLevel::DEBUG, "Sending SSH_FXP_INIT version=6"));
             const auto packets = testsupport::ScriptedSftpPeer::received(run.record);
             ASSERT_FALSE(packets.empty());
             EXPECT_EQ(hexOf(packets[0]), hx::u8(1) + hx::u32(6)); // INIT 6, no extension pairs
         }},
        {"VersionTwoReadsStatusWithoutItsMessage",
         startWith(hx::version(2), {readPackets(1), send(hx::status(2, "gone"))}), true,
         [](ScenarioRun& run) {
             EXPECT_EQ(run.channel->getVersion(), 2);
             EXPECT_EQ(run.channel->getCharsetEncoding(), "UTF8");
             std::string message;
             EXPECT_EQ(statusOf([&] { run.channel->getOKRequestStatus(request(run), "gone"); }, &message), 2);
             // The peer does send "gone" in its STATUS, but at version 2 the channel leaves it
             // unread, so neither the error nor the log line holds it.
             EXPECT_EQ(message, "No such file");
             EXPECT_TRUE(run.logged(LogLevel::DEBUG, "Received SSH_FX_NO_SUCH_FILE for gone"));
         }},
        {"VersionOfAllOnesFailsTheStart", startWith(hx::version(4294967295)), false,
         [](ScenarioRun& run) {
             // The VERSION packet itself is well formed and its number is read. The start fails
             // later, at the step that sets the character set.
             expectStartFailure(run, SshException::BAD_API_USAGE,
                                "SFTP Channel must be initialized before setting character set encoding");
         }},
        {"StatusInPlaceOfVersionFailsTheStart", startWith(hx::status(2, "no", hx::u32(0))), false,
         [](ScenarioRun& run) {
             // INIT carries no request id that the peer could echo, so the row gives the STATUS a
             // fixed id of 0.
             expectStartFailure(run, SshException::CHANNEL_FAILURE, "Unexpected response from SFTP subsystem.");
         }},
        {"EmptyFirstMessageFailsTheStart", startWith(""), false,
         [](ScenarioRun& run) { expectStartCause<common::util::EOFException>(run); }},
        {"VersionWithoutItsNumberFailsTheStart", startWith(hx::u8(2) + "0000"), false,
         [](ScenarioRun& run) { expectStartCause<common::util::EOFException>(run); }},
        {"ChannelEndingBeforeTheVersionFailsTheStart", json::array({readPackets(1), quit()}), false,
         [](ScenarioRun& run) {
             // The peer exits after INIT without sending anything, so the wait for VERSION ends
             // with the channel and not with a bad packet.
             expectStartFailure(run, SshException::CHANNEL_FAILURE, "The channel unexpectedly terminated");
         }},
        {"CutExtensionPairKeepsTheEarlierPairs",
         startWith(hx::version(3, {{"a", hx::bytes("1")}}) + hx::str("b") + hx::u32(10) + hx::bytes("xy")), true,
         [](ScenarioRun& run) {
             // The pair "a" is complete, while "b" claims 10 bytes and has 2. Reading stops there
             // without failing the start, and the pairs read so far are kept.
             const SftpChannel::Extensions expected{{"a", {'1'}}};
             EXPECT_EQ(run.channel->getExtensions(), expected);
             // The same map is also published as a property of the connection, under the exact
             // type Extensions; any_cast raises if another type is stored.
             EXPECT_EQ(std::any_cast<SftpChannel::Extensions>(
                           run.channel->getConnection()->getProperty(SftpChannel::EXTENSIONS_PROPERTY)),
                       expected);
         }},
        {"SupportedListsExtensionNames",
         startWith(hx::version(5, {{"supported", FIVE_VALUES + hx::str("posix-rename@openssh.com")}})), true,
         [](ScenarioRun& run) {
             // In "supported" the extension names follow directly after the five values, with no
             // count, up to the end of the data.
             expectValues(*run.channel);
             EXPECT_EQ(run.channel->getSupportedExtensions(), std::set<std::string>{"posix-rename@openssh.com"});
             EXPECT_TRUE(run.logged(LogLevel::TRACE, "Processed extension 'supported'"));
             EXPECT_TRUE(run.logged(LogLevel::TRACE, "Server supports 'posix-rename@openssh.com' extension"));
             for (const char* line : {"supported-attribute-mask: 1", "supported-attribute-bits: 2",
                                      "supported-open-flags: 3", "supported-access-mask: 4", "max-read-size: 5"})
                 EXPECT_TRUE(run.logged(LogLevel::TRACE, line)) << line;
         }},
        {"MalformedSupportedKeepsWhatWasRead",
         startWith(hx::version(5, {{"supported", hx::u32(7) + hx::u32(8) + "00"}})), true,
         [](ScenarioRun& run) {
             EXPECT_EQ(run.channel->getVersion(), 5);
             // The data holds 7, 8 and a single byte where four are needed for the open flags. The
             // two values already read stay set, the flags stay unset, and the start-up still
             // succeeds.
             EXPECT_EQ(run.channel->getSupportedAttributeMask(), UnsignedInteger32(7));
             EXPECT_EQ(run.channel->getSupportedAttributeBits(), UnsignedInteger32(8));
             EXPECT_FALSE(run.channel->getSupportedOpenFlags());
             EXPECT_FALSE(run.log->lines(LogLevel::DEBUG).empty());
         }},
        {"Supported2EndingAfterItsBlockVectors",
         startWith(hx::version(6, {{"supported2", FIVE_VALUES + hx::u16(1) + hx::u16(0x0c01)}})), true,
         [](ScenarioRun& run) {
             expectValues(*run.channel);
             // The data stops after the two 16-bit values, before the counted name lists. Both
             // lists are then empty and the five values still stand.
             EXPECT_TRUE(run.channel->getSupportedAttributeExtensions().empty());
             EXPECT_TRUE(run.channel->getSupportedExtensions().empty());
         }},
        {"Supported2NamesAndANegativeCount",
         startWith(hx::version(6, {{"supported2", FIVE_VALUES + hx::u16(1) + hx::u16(1) + hx::u32(1) +
                                                      hx::str("attr-x") + hx::u32(0x80000000) + hx::str("ignored")}})),
         true,
         [](ScenarioRun& run) {
             expectValues(*run.channel);
             // After the 16-bit values comes a count of 1 with the name "attr-x", then a count of
             // 0x80000000, which is negative as a signed 32-bit number. No names are read for it,
             // so "ignored" does not appear below.
             EXPECT_EQ(run.channel->getSupportedAttributeExtensions(), std::set<std::string>{"attr-x"});
             EXPECT_TRUE(run.logged(LogLevel::TRACE, "Server supports 'attr-x' attribute extension"));
             EXPECT_TRUE(run.channel->getSupportedExtensions().empty());
         }},
        {"UnknownFilenameCharsetFallsBackToUtf8",
         startWith(hx::version(6, {{"filename-charset", hx::bytes("x-unknown-set")}}),
                   {readPackets(1), send(hx::status(0)), readPackets(1), send(hx::status(0))}),
         true,
         [](ScenarioRun& run) {
             EXPECT_EQ(run.channel->getCharsetEncoding(), "UTF8");
             // The trailing byte is the request's do-translate flag. 01 asks the server to
             // translate names to UTF-8, since the client cannot use the announced set.
             EXPECT_EQ(secondPacket(run),
                       hx::u8(200) + hx::u32(1) + hx::str("filename-translation-control") + "01");
             // Its reply, which nobody awaits, is dropped on the way to ours.
             const auto id = request(run);
             // The translation request sent during start-up took id 1.
             EXPECT_EQ(id, UnsignedInteger32(2));
             run.channel->getOKRequestStatus(id, "after");
             EXPECT_EQ(run.channel->getPendingReplyCount(), 0u);
         }},
        {"KnownFilenameCharsetIsTaken", startWith(hx::version(4, {{"filename-charset", hx::bytes("ISO-8859-1")}})),
         true,
         [](ScenarioRun& run) {
             EXPECT_EQ(run.channel->getCharsetEncoding(), "ISO-8859-1");
             // With a character set the client knows, the flag is 00: the server is to leave names
             // as they are and the client converts them. The peer gives no answer, and the
             // start-up does not wait for one.
             EXPECT_EQ(secondPacket(run),
                       hx::u8(200) + hx::u32(1) + hx::str("filename-translation-control") + "00");
         }},
        {"VersionFourWithoutFilenameCharsetIsUtf8", startWith(hx::version(4)), true,
         [](ScenarioRun& run) {
             EXPECT_EQ(run.channel->getCharsetEncoding(), "UTF8");
             // A translation request would have used up id 1, so this shows that none was sent.
             EXPECT_EQ(run.channel->nextRequestId(), UnsignedInteger32(1));
         }},
    };
    return rows;
}

// One server process serves the rows of a test in turn. Each row sets its script with play, which
// also gives the row its own record, and then logs in on a new connection.
class SftpChannelScripted : public testing::Test {
protected:
    void SetUp() override {
        if (const auto problem = peer_.start(); !problem.empty()) GTEST_SKIP() << problem;
    }
    testsupport::ScriptedSftpPeer peer_{ZENTROPE_PEERS_DIR};
};

TEST_F(SftpChannelScripted, EveryScenario) {
    for (const auto& row : scenarios()) {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture log;
        ScenarioRun run;
        run.log = &log;
        // The script must be in place before the channel starts the subsystem that follows it.
        run.record = peer_.play(row.steps);
        const auto client = peer_.connect();
        // Fatal for the whole test, since a failed login would repeat for the later rows. An
        // ASSERT inside a row's check ends only that check.
        ASSERT_TRUE(client->isAuthenticated()) << peer_.log();
        try {
            run.channel = std::make_shared<SftpChannel>(client->getConnection());
        } catch (...) {
            // Caught whatever its type, so that the row's check decides whether the failure is the
            // right one.
            run.startFailure = std::current_exception();
        }
        // A check written for a working channel would dereference null, so it is skipped. In the
        // opposite case, a start that should have failed, the check still runs and reports the
        // absent failure.
        if (row.starts && !run.channel) {
            ADD_FAILURE() << "start-up failed: " << common::util::messageOf(run.startFailure).value_or("?");
        } else {
            EXPECT_EQ(run.channel != nullptr, row.starts);
            row.check(run);
        }
        // Released while the connection is still up; the client is closed after it.
        run.channel.reset();
        testsupport::ClientLogin::close(client);
    }
}

// A server that stops answering: each wait ends after the reply bound (2 s
// here) with the text that names what it awaited, and the channel stays
// usable where the server answers again.
struct SilentRow {
    const char* name;
    json steps;
    // The end of the timeout message: the request's name and, where there is one, its path.
    std::string awaited;
    // The wait that the server leaves unanswered; the channel is null when
    // the wait is the start-up's.
    std::function<void(const std::shared_ptr<SftpChannel>&)> wait;
    // Runs after the timeout to show that the channel is still usable; rows that leave it out end
    // with the wait.
    std::function<void(ScenarioRun&)> after = nullptr;
};

constexpr int BOUND_SECONDS = 2;
constexpr int GENEROUS_SECONDS = 30; // the set-up's waits, not the ones under test

TEST_F(SftpChannelScripted, SilentServerEndsEachWaitAfterTheBound) {
    const std::vector<SilentRow> rows{
        {"VersionNeverSent", json::array({readPackets(1)}), "SFTP VERSION", nullptr},
        {"StatNeverAnswered", startWith(V3), "SFTP STAT /srv/a",
         [](const std::shared_ptr<SftpChannel>& c) { c->getAttributes("/srv/a", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT"); }},
        {"ReadNeverAnswered", startWith(V3, {readPackets(1), send(hx::u8(102) + hx::ID + hx::str("h1"))}),
         "SFTP READ /srv/f",
         [](const std::shared_ptr<SftpChannel>& c) {
             // The OPEN is answered with a handle, so the wait that runs out is the one for the
             // READ.
             const auto handle = c->openFile("/srv/f", SftpChannel::OPEN_READ);
             std::vector<uint8_t> buffer(100);
             handle->read(0, buffer, 0, 100);
         }},
        {"ReplyWithAnotherRequestsId",
         startWith(V3, {readPackets(1), send(hx::status(0, "", hx::u32(99))), readPackets(1),
                        send(hx::status(0, "", "{id:2}")), send(hx::status(2, "gone", "{id:3}"))}),
         "SFTP STAT /srv/a",
         [](const std::shared_ptr<SftpChannel>& c) { c->getAttributes("/srv/a", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT"); },
         [](ScenarioRun& run) {
             // The next request gets its own answer, past the late one to the abandoned id.
             std::string message;
             // The STAT had id 1 and was given up at the bound; this request has id 2. The peer
             // now sends the late reply to id 1, which is dropped, and then status 2 for id 2.
             EXPECT_EQ(statusOf([&] { run.channel->removeFile("/srv/b"); }, &message), 2);
             EXPECT_EQ(message, "No such file: gone");
             EXPECT_TRUE(run.logged(LogLevel::DEBUG,
                                    "Dropping an SFTP reply of type 101 for request id 99 that no request waits for"));
             EXPECT_TRUE(run.logged(LogLevel::DEBUG,
                                    "Dropping an SFTP reply of type 101 for request id 1 that no request waits for"));
             EXPECT_EQ(run.channel->getPendingReplyCount(), 0u);
             EXPECT_FALSE(run.channel->isClosed());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture log;
        ScenarioRun run;
        run.log = &log;
        run.record = peer_.play(row.steps);
        const auto client = peer_.connect();
        ASSERT_TRUE(client->isAuthenticated()) << peer_.log();
        // The VERSION wait has the short bound only where it is the wait under
        // test: a loaded machine may take longer to start the subsystem.
        const auto context = client->getConnection()->getContext();
        // The bound is set on the connection's context before the channel is built, because the
        // constructor already waits for VERSION under it.
        context->setReplyTimeoutSeconds(row.wait ? GENEROUS_SECONDS : BOUND_SECONDS);
        auto started = std::chrono::steady_clock::now();
        std::string failure;
        try {
            run.channel = std::make_shared<SftpChannel>(client->getConnection());
            // Reached only if the constructor returned. In the row without a wait that means the
            // silent server was not noticed.
            ASSERT_TRUE(row.wait) << "the start-up did not wait";
            context->setReplyTimeoutSeconds(BOUND_SECONDS);
            // The clock restarts here, so that the login and start-up time of these rows is not
            // counted as waiting.
            started = std::chrono::steady_clock::now();
            row.wait(run.channel);
        } catch (const common::util::ReplyTimeoutException& e) {
            // If the wait returns normally or raises another type, failure stays empty and the
            // comparison below fails too.
            failure = e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "raised " << common::util::typeNameOf(std::current_exception()) << ": " << e.what();
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        // The 2000 is BOUND_SECONDS in milliseconds, so both have to change together.
        EXPECT_EQ(failure, "The server did not answer within 2000 ms: " + row.awaited);
        // The lower limit matters as much as the upper one: it shows that the wait used its whole
        // bound and was not ended by something else.
        EXPECT_GE(waited, std::chrono::seconds(BOUND_SECONDS));
        // The start-up's time also holds the session's open and the scripted
        // subsystem's start, which a loaded machine stretches.
        EXPECT_LT(waited, std::chrono::seconds(BOUND_SECONDS + (row.wait ? 1 : 2)));
        // The requests in after are meant to be answered, so a slow machine must not run them into
        // the short bound.
        context->setReplyTimeoutSeconds(GENEROUS_SECONDS);
        if (row.after && run.channel) row.after(run);
        run.channel.reset();
        testsupport::ClientLogin::close(client);
    }
}

// A tool call's cancellation ends a reply wait long before the bound, and
// the channel answers the next request.
TEST_F(SftpChannelScripted, CancellationEndsAReplyWait) {
    // The peer reads two requests and answers only the one in packet 3, the removal, so the STAT
    // can end only by cancellation or at the bound.
    peer_.play(startWith(V3, {readPackets(2), send(hx::status(0, "", "{id:3}"))}));
    const auto client = peer_.connect();
    ASSERT_TRUE(client->isAuthenticated()) << peer_.log();
    client->getConnection()->getContext()->setReplyTimeoutSeconds(BOUND_SECONDS * 5);
    const auto channel = std::make_shared<SftpChannel>(client->getConnection());
    const auto cancellation = std::make_shared<common::util::Cancellation>();
    // Written by the canceller before it cancels and read after the join, so the two threads do
    // not race for it.
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = std::chrono::steady_clock::now();
        cancellation->cancel();
    });
    std::string failure;
    {
        // The scope closes before removeFile is called. Otherwise that request would run under a
        // token that is already cancelled.
        common::util::Cancellation::Scope scope(cancellation);
        try {
            channel->getAttributes("/srv/a", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
        } catch (const common::util::CancelledException& e) {
            failure = e.what();
        }
    }
    // Taken before the join, so that the time the other thread needs to finish is not counted.
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(failure, "Cancelled by the client");
    // With cancellation after 300 ms, a wait that ignored it would go on for more than 9 seconds,
    // well past this limit.
    EXPECT_LT(ended - cancelled, std::chrono::seconds(BOUND_SECONDS)); // far inside the 10 s bound
    // Returns without raising only if the channel survived the cancelled wait and matched this
    // reply to its own id.
    channel->removeFile("/srv/b");
    EXPECT_EQ(channel->getPendingReplyCount(), 0u);
    testsupport::ClientLogin::close(client);
}

} // namespace
