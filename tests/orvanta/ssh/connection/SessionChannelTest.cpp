// Session channels over the fake transport: the session requests as the
// server reads them, the server's requests, standard error and its window,
// and opening a session that the server confirms late or refuses.
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include "ChannelTestSupport.hpp"

#include <future>

namespace channel_test {
namespace {

using client::SessionChannelNG;
using common::logger::LogLevel;
using common::util::ByteArrayReader;

// The fixture puts each test's channel through the open exchange, so that a test starts from an
// open channel, and reads results back from the messages posted to the fake transport.
class SessionChannelTest : public ChannelFixture {
protected:
    // The one window argument fills both window parameters of the constructor. The defaults leave
    // room to take 500 bytes before the space falls under the minimum and a top-up is due.
    std::shared_ptr<SessionChannelNG> session(uint32_t window = 1000, uint32_t minimum = 500) {
        auto channel = std::make_shared<SessionChannelNG>(32768, UnsignedInteger32(window), UnsignedInteger32(window),
                                                          UnsignedInteger32(minimum), nullptr, false);
        openOurs(channel);
        return channel;
    }
    // Keeps the posting order, which tests rely on when they index the result. The messages are
    // copies, so later posts don't change a list already taken.
    std::vector<Posted> postedOf(uint8_t id) const {
        std::vector<Posted> out;
        for (const auto& message : posted())
            if (message.id() == id) out.push_back(message);
        return out;
    }
    // Returns once the data has drained, so callers may check caches and windows at once. A failed
    // assertion here leaves only this helper: the calling test runs on.
    void injectExtended(const orvanta::ssh::ChannelNG& channel, uint32_t type, const std::string& bytes) {
        inject(Payload(EXTENDED).u32(channel.getLocalId()).u32(type).u32(static_cast<int64_t>(bytes.size())).raw(bytes));
        ASSERT_TRUE(dataDrained());
    }
    // Makes a single read, so the result may be shorter than the length asked for. End of stream,
    // a negative count, comes back as an empty string.
    static std::string readSome(orvanta::ssh::ChannelNG::ChannelInputStream& stream, std::size_t length) {
        std::vector<uint8_t> buffer(length);
        const auto n = stream.read(buffer, 0, length);
        return n < 0 ? std::string() : std::string(buffer.begin(), buffer.begin() + n);
    }
};

TEST_F(SessionChannelTest, PseudoTerminalRequestCarriesTheTerminalAndItsSize) {
    const auto channel = session();
    channel->allocatePseudoTerminal("xterm", 120, 40);
    const auto requests = postedOf(REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    // Skips the message id. The reader only views the bytes, so the list of requests has to
    // outlive it.
    ByteArrayReader reader{std::span<const uint8_t>(requests[0].bytes).subspan(1)};
    EXPECT_EQ(reader.readInt(), 7); // the server's channel number
    EXPECT_EQ(reader.readString(), "pty-req");
    EXPECT_TRUE(reader.readBoolean());
    EXPECT_EQ(reader.readString(), "xterm");
    // Width in columns and height in rows, then the size in pixels, which is sent as zero.
    for (const int64_t value : {120, 40, 0, 0}) EXPECT_EQ(reader.readInt(), value);
    EXPECT_EQ(reader.readString(), ""); // no terminal modes
    // Nothing may trail the last field; a leftover byte would mean the request was laid out
    // differently from what the server expects.
    EXPECT_EQ(reader.available(), 0u);
}

// Four requests are left outstanding together, then answered one at a time to show which future
// each reply completes.
TEST_F(SessionChannelTest, RequestsCarryTheirNamesAndAreAnsweredInOrder) {
    const auto channel = session();
    const auto pty = channel->allocatePseudoTerminal("vt100", 80, 24);
    const auto shell = channel->startShell();
    const auto exec = channel->executeCommand("ls -l");
    const auto subsystem = channel->startSubsystem("sftp");
    const auto requests = postedOf(REQUEST);
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"pty-req", std::nullopt}, {"shell", std::nullopt}, {"exec", "ls -l"}, {"subsystem", "sftp"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Five bytes are skipped: one of message id and four of channel number.
        ByteArrayReader reader{std::span<const uint8_t>(requests[i].bytes).subspan(5)};
        EXPECT_EQ(reader.readString(), expected[i].first);
        EXPECT_TRUE(reader.readBoolean());
        if (expected[i].second) {
            EXPECT_EQ(reader.readString(), *expected[i].second);
        }
        // A shell request ends at its want-reply flag, whereas the exec and subsystem requests
        // have one more string.
        if (expected[i].first == "shell") {
            EXPECT_EQ(reader.available(), 0u);
        }
    }
    // A reply names the channel but not the request, so it can only be matched by order: this
    // first one belongs to the pseudo terminal, and the shell must still be pending.
    inject(Payload(SUCCESS).u32(channel->getLocalId()));
    EXPECT_TRUE(pty->isDone() && pty->isSuccess());
    EXPECT_FALSE(shell->isDone());
    // A refusal also completes its future, so done and successful have to be checked apart. It
    // uses up the shell's turn and leaves the command waiting.
    inject(Payload(FAILURE).u32(channel->getLocalId()));
    EXPECT_TRUE(shell->isDone());
    EXPECT_FALSE(shell->isSuccess());
    EXPECT_FALSE(exec->isDone());
    inject(Payload(SUCCESS).u32(channel->getLocalId()));
    inject(Payload(SUCCESS).u32(channel->getLocalId()));
    EXPECT_TRUE(exec->isSuccess() && subsystem->isSuccess());
    EXPECT_TRUE(channel->isOpen()); // a refused request leaves the channel open
}

TEST_F(SessionChannelTest, ServerRequestsAreKeptAndAnswered) {
    // Payload starts with a message id: the bodies below drop it.
    const auto strip = [](const Payload& p) {
        std::vector<uint8_t> bytes = p;
        // The first byte is the id that Payload(0) put there; a request body passed straight to
        // the channel has none.
        bytes.erase(bytes.begin());
        return bytes;
    };
    // No data and empty data are separate cases, hence the optional around the vector. The
    // two-byte exit status is too short for a 32-bit number: the request is still answered with
    // SUCCESS, but no exit code is kept.
    const struct {
        const char* name;
        std::string type;
        bool wantReply;
        std::optional<std::vector<uint8_t>> data;
        std::optional<uint8_t> answer; // SUCCESS, FAILURE or nothing
        std::optional<int64_t> exitCode;
        std::optional<std::string> exitSignal;
    } rows[] = {
        {"ExitStatus", "exit-status", false, strip(Payload(0).u32(7)), std::nullopt, 7, std::nullopt},
        {"ExitStatusWithReply", "exit-status", true, strip(Payload(0).u32(255)), SUCCESS, 255, std::nullopt},
        {"ExitStatusShortBody", "exit-status", true, std::vector<uint8_t>{0, 1}, SUCCESS, std::nullopt, std::nullopt},
        {"ExitSignalEmptyMessage", "exit-signal", false, strip(Payload(0).str("TERM").byte(0).str("").str("")),
         std::nullopt, std::nullopt, "Signal=TERM CoreDump=false Message="},
        {"ExitSignalCoreDumped", "exit-signal", true, strip(Payload(0).str("SEGV").byte(1).str("boom").str("en")),
         SUCCESS, std::nullopt, "Signal=SEGV CoreDump=true Message=boom"},
        {"XonXoffEmpty", "xon-xoff", true, std::vector<uint8_t>{}, SUCCESS, std::nullopt, std::nullopt},
        {"XonXoffNoData", "xon-xoff", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"UnknownWithReply", "keepalive@openssh.com", true, std::nullopt, FAILURE, std::nullopt, std::nullopt},
        {"UnknownWithoutReply", "auth-agent-req@openssh.com", false, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a new channel, so an exit code or signal kept by one row can't satisfy
        // the next.
        make();
        const auto channel = session();
        // Counted after the open exchange, so that only what the request itself posts makes a
        // difference.
        const auto before = posted().size();
        channel->onChannelRequest(row.type, row.wantReply, row.data);
        const auto after = posted();
        if (row.answer) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back().id(), *row.answer);
            EXPECT_EQ(after.back().u32(1), 7);
        } else {
            EXPECT_EQ(after.size(), before);
        }
        // Both values are compared in every row: an exit status must leave the signal unset, and
        // the other way round.
        EXPECT_EQ(channel->getExitCode(), row.exitCode);
        EXPECT_EQ(channel->getExitSignal(), row.exitSignal);
    }
}

// The body announces a name of 9 bytes but only 4 follow. The read error surfaces as an
// IllegalStateException that keeps it as its cause, and no signal is recorded.
TEST_F(SessionChannelTest, MalformedRequestBodyRaisesAndIsNotAnswered) {
    const auto channel = session();
    const auto before = posted().size();
    // The signal name's length runs past the data.
    const std::vector<uint8_t> data = {0, 0, 0, 9, 'T', 'E', 'R', 'M'};
    try {
        channel->onChannelRequest("exit-signal", true, data);
        ADD_FAILURE() << "no error";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Unexpected I/O error reading channel request");
        EXPECT_NE(common::util::causeOf(e), nullptr);
    }
    // The request asked for a reply, yet the exception comes before any SUCCESS or FAILURE is
    // posted.
    EXPECT_EQ(posted().size(), before);
    EXPECT_EQ(channel->getExitSignal(), std::nullopt);
}

TEST_F(SessionChannelTest, StandardErrorIsCountedOnceWhenRead) {
    const auto channel = session(1000, 500);
    const auto err = channel->getStderrInputStream();
    // Type 1 is standard error in the SSH protocol.
    injectExtended(*channel, 1, std::string(600, 'e'));
    EXPECT_EQ(channel->getLocalWindow().getWindowSpace().longValue(), 1000); // not on arrival
    EXPECT_EQ(err->available(), 600);
    EXPECT_EQ(channel->getInputStream()->available(), 0); // standard output stays empty
    EXPECT_EQ(readSome(*err, 600), std::string(600, 'e'));
    // 600 taken out left 400, below the minimum: topped up once, back to 1000.
    const auto adjusts = postedOf(WINDOW_ADJUST);
    ASSERT_EQ(adjusts.size(), 1u);
    // The amount stands at offset 5, after the id and the channel number.
    EXPECT_EQ(adjusts[0].u32(5), 600);
    EXPECT_EQ(channel->getLocalWindow().getWindowSpace().longValue(), 1000);
    EXPECT_TRUE(transport->disconnects().empty());
}

// No stream delivers type 2, so no read could ever give its bytes back to the window. Dropping
// them has to count as taking them: 1000 less 600 is 400, below 500, and 600 are returned.
TEST_F(SessionChannelTest, OtherExtendedDataIsDroppedAndItsWindowComesBack) {
    const auto channel = session(1000, 500);
    const auto err = channel->getStderrInputStream();
    injectExtended(*channel, 2, std::string(600, 'x'));
    EXPECT_EQ(err->available(), 0);
    EXPECT_EQ(channel->getInputStream()->available(), 0);
    const auto adjusts = postedOf(WINDOW_ADJUST);
    ASSERT_EQ(adjusts.size(), 1u);
    EXPECT_EQ(adjusts[0].u32(5), 600);
    EXPECT_EQ(channel->getLocalWindow().getWindowSpace().longValue(), 1000);
}

// Both streams share one window. Unread, 600 bytes of output and 400 of standard error use up all
// 1000, so one further byte on either has 0 left and ends the whole connection, not just the
// channel.
TEST_F(SessionChannelTest, DataBeyondTheWindowLessBothCachesEndsTheConnection) {
    const struct {
        const char* name;
        bool lastOnStderr;
    } rows[] = {{"LastByteOnStandardError", true}, {"LastByteOnStandardOutput", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        const auto channel = session(1000, 500);
        injectData(*channel, std::string(600, 'o'));
        injectExtended(*channel, 1, std::string(400, 'e'));
        ASSERT_TRUE(transport->disconnects().empty()); // exactly the window
        if (row.lastOnStderr)
            injectExtended(*channel, 1, "!");
        else
            injectData(*channel, "!");
        const auto disconnects = transport->disconnects();
        ASSERT_EQ(disconnects.size(), 1u);
        // Reason 2 is the SSH protocol error.
        EXPECT_EQ(disconnects[0].first, 2);
        EXPECT_EQ(disconnects[0].second, "Data length of 1 bytes exceeded available window space of 0 bytes.");
    }
}

TEST_F(SessionChannelTest, StandardErrorIntoAClosedCacheClosesTheChannel) {
    const auto channel = session();
    // Closing the cache from our side makes the next arrival fail to be stored, while the channel
    // itself is still open.
    channel->getStderrCache()->close();
    injectExtended(*channel, 1, "late");
    EXPECT_TRUE(logged(LogLevel::ERROR,
                       "Attempt to write extended data to channel cache failed because the cache is closed"));
    EXPECT_TRUE(channel->isClosing());
    EXPECT_EQ(postedOf(CLOSE).size(), 1u);
}

TEST_F(SessionChannelTest, StandardErrorStaysReadableAfterTheClose) {
    const auto channel = session();
    injectExtended(*channel, 1, "oops\n");
    inject(Payload(CHANNEL_EOF).u32(channel->getLocalId()));
    inject(Payload(CLOSE).u32(channel->getLocalId()));
    // Waiting for the close to finish makes sure that the reads below happen after it.
    ASSERT_TRUE(eventually([&] { return channel->getCloseFuture()->isDone(); }));
    const auto err = channel->getStderrInputStream();
    EXPECT_EQ(err->available(), 5);
    // Asks for 64 bytes and gets the 5 that are there; only the read after them reports the end of
    // stream.
    EXPECT_EQ(readSome(*err, 64), "oops\n");
    EXPECT_EQ(err->read(), -1);
}

// The channel is never opened here: the sizes are in place from construction. The standard error
// cache is as large as the window, so it can hold a full window by itself.
TEST_F(SessionChannelTest, SizesComeFromTheShellPolicy) {
    const auto channel = std::make_shared<SessionChannelNG>(connection);
    EXPECT_EQ(channel->getChannelType(), "session");
    EXPECT_EQ(channel->getLocalPacket(), 65536);
    EXPECT_EQ(channel->getLocalWindow().getWindowSpace().longValue(), 1024000);
    EXPECT_EQ(channel->getLocalWindow().getMinimumWindowSpace().longValue(), 131072);
    EXPECT_FALSE(channel->isAutoConsume());
    EXPECT_EQ(channel->getStderrCache()->capacity(), 1024000u);
}

TEST_F(SessionChannelTest, TimedOutOpenIsClosedAndTheLateConfirmationGetsClose) {
    manager->registerConnection(protocol); // as authentication does
    try {
        // No confirmation is injected, so the 200 ms run out.
        client::SshClient::openSessionChannel(connection, 200);
        ADD_FAILURE() << "opened";
    } catch (const common::ssh::SshException& e) {
        EXPECT_STREQ(e.what(), "Session was not opened after 200 ms timeout threshold");
        EXPECT_EQ(e.getReason(), common::ssh::SshException::TIMEOUT);
    }
    const auto opens = postedOf(OPEN);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_TRUE(postedOf(CLOSE).empty()); // nothing to close on the server yet
    const int64_t id = ByteArrayReader::readInt(opens[0].bytes, 1 + 4 + 7); // after the string "session"
    // The server calls its end 3, and that number, not our id, must be in the CLOSE that answers
    // this late confirmation.
    inject(Payload(CONFIRMATION).u32(id).u32(3).u32(65536).u32(32768));
    const auto closes = postedOf(CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].u32(1), 3);
    // The server's CLOSE gives the id back.
    inject(Payload(CLOSE).u32(id));
    // Until then the id stays taken, so that late messages for it still find this channel.
    EXPECT_TRUE(eventually([&] { return protocol->getChannel(static_cast<int32_t>(id)) == nullptr; }));
}

TEST_F(SessionChannelTest, RefusedOpenFailsWithTheTimeoutText) {
    manager->registerConnection(protocol); // as authentication does
    // The call blocks until the open is settled, so it runs on another thread while the test plays
    // the server. The long timeout leaves time for the refusal to arrive first.
    auto opening = std::async(std::launch::async, [&] { return client::SshClient::openSessionChannel(connection, 20000); });
    ASSERT_TRUE(eventually([&] { return !postedOf(OPEN).empty(); }));
    const int64_t id = ByteArrayReader::readInt(postedOf(OPEN)[0].bytes, 1 + 4 + 7);
    inject(Payload(OPEN_FAILURE).u32(id).u32(1).str("no").str(""));
    try {
        // Rethrows here what the call threw on its own thread. A refusal is reported with the same
        // text and reason as a timeout.
        opening.get();
        ADD_FAILURE() << "opened";
    } catch (const common::ssh::SshException& e) {
        EXPECT_STREQ(e.what(), "Session was not opened after 20000 ms timeout threshold");
        EXPECT_EQ(e.getReason(), common::ssh::SshException::TIMEOUT);
    }
    // The server never had a channel to close, so a refused open posts no CLOSE.
    EXPECT_TRUE(postedOf(CLOSE).empty());
}

} // namespace
} // namespace channel_test
