// The SFTP channel after a caller gave up, against the scripted SFTP
// subsystem: a handle granted late is closed on the server, a request the
// server never answers while it answers others fails within the reply bound,
// and a send cancelled before any of it went out leaves the session usable.
#include "client/sftp/SftpChannel.hpp"

#include "client/SessionChannelNG.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "client/sftp/live/SftpRequestSupport.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace hx = testsupport::sftp_hex;
using client::sftp::SftpChannel;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

json readPackets(int count) { return {{"read", count}}; }
json send(const std::string& hex) { return {{"send", hex}}; }
const std::string V3 = hx::version(3);
std::string attrs(int mode) { return hx::u8(105) + hx::ID + hx::u32(4) + hx::u32(mode); }

class SftpChannelLateAnswer : public testing::Test {
protected:
    void SetUp() override {
        if (const auto problem = peer_.start(); !problem.empty()) GTEST_SKIP() << problem;
    }
    // The bound of the set-up's waits (the VERSION above all), which are not the ones under test.
    static constexpr int GENEROUS_SECONDS = 30;
    std::shared_ptr<client::SshClient> connect(int replySeconds) {
        auto client = peer_.connect();
        if (client->isAuthenticated()) setReplyTimeout(*client, replySeconds);
        return client;
    }
    static void setReplyTimeout(client::SshClient& client, int seconds) {
        client.getConnection()->getContext()->setReplyTimeoutSeconds(seconds);
    }
    testsupport::ScriptedSftpPeer peer_{ZENTROPE_PEERS_DIR};
};

// Gives up on its wait: by the reply bound, or by its call's cancellation.
void giveUp(bool cancel, const std::function<void()>& wait) {
    const auto cancellation = std::make_shared<common::util::Cancellation>();
    std::thread canceller([&] {
        if (!cancel) return;
        std::this_thread::sleep_for(300ms);
        cancellation->cancel();
    });
    common::util::Cancellation::Scope scope(cancellation);
    try {
        wait();
        ADD_FAILURE() << "the wait returned";
    } catch (const common::util::CancelledException&) {
        EXPECT_TRUE(cancel);
    } catch (const common::util::ReplyTimeoutException&) {
        EXPECT_FALSE(cancel);
    }
    canceller.join();
}

// The HANDLE comes after its caller gave up, just before the answer to the
// next request: the reader of that answer closes the handle on the server.
TEST_F(SftpChannelLateAnswer, AHandleGrantedAfterItsOpenWasAbandonedIsClosed) {
    const std::string dirName = hx::str("/srv/d");
    const struct {
        const char* name;
        bool cancel;
        std::vector<json> steps; // after VERSION; the open is the last packet read
        int openPacket;          // its place among the packets read, INIT first
        std::function<void(SftpChannel&)> open;
    } rows[] = {
        {"OpenByTheBound", false, {readPackets(1)}, 2,
         [](SftpChannel& c) { c.openFile("/srv/f", SftpChannel::OPEN_READ); }},
        {"OpenByCancel", true, {readPackets(1)}, 2,
         [](SftpChannel& c) { c.openFile("/srv/f", SftpChannel::OPEN_READ); }},
        {"OpendirByCancel", true,
         {readPackets(1), send(hx::u8(104) + hx::ID + hx::u32(1) + dirName + dirName + hx::u32(0)), readPackets(1),
          send(attrs(040755)), readPackets(1)},
         4, [](SftpChannel& c) { c.openDirectory("/srv/d"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json steps = json::array({readPackets(1), send(V3)});
        for (const auto& step : row.steps) steps.push_back(step);
        const std::string next = "{id:" + std::to_string(row.openPacket + 1) + "}";
        const std::string open = "{id:" + std::to_string(row.openPacket) + "}";
        for (const auto& step : {readPackets(1), send(hx::u8(102) + open + hx::str("late-handle")),
                                 send(hx::status(0, "", next))})
            steps.push_back(step);
        const auto record = peer_.play(steps);
        // Only the open's wait has the short bound: a loaded machine may take longer for the rest.
        const auto client = connect(GENEROUS_SECONDS);
        ASSERT_TRUE(client->isAuthenticated()) << peer_.log();
        const auto channel = std::make_shared<SftpChannel>(client->getConnection());
        setReplyTimeout(*client, row.cancel ? GENEROUS_SECONDS : 1);
        giveUp(row.cancel, [&] { row.open(*channel); });
        setReplyTimeout(*client, GENEROUS_SECONDS);
        channel->removeFile("/srv/next");
        const auto packets = testsupport::ScriptedSftpPeer::waitForReceived(record, row.openPacket + 2);
        ASSERT_EQ(packets.size(), static_cast<std::size_t>(row.openPacket + 2)) << "no CLOSE came";
        const auto& close = packets.back();
        EXPECT_EQ(hx::bytes(std::string(close.begin(), close.end())),
                  hx::u8(4) + hx::u32(row.openPacket + 1) + hx::str("late-handle"))
            << "a CLOSE of the late handle under an id of its own";
        EXPECT_FALSE(channel->isClosed());
        EXPECT_EQ(channel->getPendingReplyCount(), 0u);
        testsupport::ClientLogin::close(client);
    }
}

// A server that answers every request but one: the traffic of the others
// never lets the silence bound pass, yet that caller fails within about the
// bound of the first later reply.
TEST_F(SftpChannelLateAnswer, ARequestOvertakenByLaterRepliesFailsWithinTheBound) {
    constexpr int BOUND_SECONDS = 2;
    peer_.play(json::array({readPackets(1), send(V3),
                            {{"serve", {{"replies", {{"17", {{"/srv/never", nullptr}, {"*", attrs(0100644)}}}}}}}}}));
    const auto client = connect(GENEROUS_SECONDS);
    ASSERT_TRUE(client->isAuthenticated()) << peer_.log();
    const auto channel = std::make_shared<SftpChannel>(client->getConnection());
    setReplyTimeout(*client, BOUND_SECONDS);
    std::atomic<bool> ended{false};
    std::string failure;
    const auto started = Clock::now();
    Clock::time_point endedAt;
    std::thread waiter([&] {
        try {
            channel->getAttributes("/srv/never", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
        } catch (const common::util::ReplyTimeoutException& e) {
            failure = e.what();
        } catch (const std::exception& e) {
            failure = std::string("other: ") + e.what();
        }
        endedAt = Clock::now();
        ended = true;
    });
    int answered = 0;
    while (!ended && Clock::now() - started < std::chrono::seconds(4 * BOUND_SECONDS)) {
        channel->getAttributes("/srv/other", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
        ++answered;
        std::this_thread::sleep_for(100ms);
    }
    waiter.join();
    EXPECT_EQ(failure, "The server did not answer within 2000 ms: SFTP STAT /srv/never");
    EXPECT_GE(endedAt - started, std::chrono::seconds(BOUND_SECONDS));
    EXPECT_LT(endedAt - started, std::chrono::seconds(BOUND_SECONDS) + 1500ms);
    EXPECT_GT(answered, 5) << "the others were answered meanwhile";
    channel->getAttributes("/srv/after", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
    EXPECT_FALSE(channel->isClosed());
    testsupport::ClientLogin::close(client);
}

// The server stops reading, so the window runs out; a request whose send is
// cancelled while it waits for window, before any of it went out, fails
// alone: once the server reads again, the session answers the next request.
TEST_F(SftpChannelLateAnswer, ASendCancelledBeforeItsFirstByteLeavesTheSessionUsable) {
    peer_.play(json::array({readPackets(1), send(V3), {{"sleep", 4}},
                            {{"serve", {{"default", hx::status(0)}}}}}));
    const auto client = connect(30);
    ASSERT_TRUE(client->isAuthenticated()) << peer_.log();
    const auto channel = std::make_shared<SftpChannel>(client->getConnection());
    const auto window = channel->getSession()->getRemoteWindow();
    // Frames of exactly what the window takes, each a request nobody awaits,
    // until the window stays at 0.
    const auto fillUntil = Clock::now() + 3s;
    for (;;) {
        const auto space = static_cast<std::size_t>(window->getWindowSpace().longValue());
        if (space == 0) {
            std::this_thread::sleep_for(200ms); // an adjustment on the way
            if (window->getWindowSpace().longValue() == 0) break;
            continue;
        }
        ASSERT_LT(Clock::now(), fillUntil) << "the window did not run out";
        ASSERT_GE(space, 9u) << "too little window left for a whole frame";
        const std::size_t frame = std::min<std::size_t>(space, 32768);
        std::vector<uint8_t> bytes(frame, 0);
        const auto body = hx::fromHex(hx::u32(static_cast<int64_t>(frame - 4)) + hx::u8(200) +
                                      hx::u32(channel->nextRequestId().longValue()));
        std::copy(body.begin(), body.end(), bytes.begin());
        channel->sendMessages(bytes);
    }
    giveUp(true, [&] { channel->removeFile("/srv/cancelled"); });
    EXPECT_FALSE(channel->isClosed()) << "a send that posted nothing closed the session";
    channel->removeFile("/srv/after"); // answered once the server reads again
    EXPECT_FALSE(channel->isClosed());
    testsupport::ClientLogin::close(client);
}

} // namespace

namespace {

// Moments spread evenly over a little more than one call takes on this
// machine, so that some cancels land while its answers are on the way.
std::chrono::microseconds spreadStep(const std::function<void()>& call, int tries) {
    const auto start = Clock::now();
    call();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    return std::max(std::chrono::microseconds(10), took * 3 / (2 * tries));
}

// An SFTP start against sshd cancelled at moments spread over its answers
// (before the call, then spread over one start's time): each try ends
// cancelled or started, and sshd frees every session the tries opened, the
// ones that started once they are closed. A run where no cancel landed
// during a start did not try the late answers and is skipped, not passed.
TEST(SftpChannelSshdCancel, ACancelAtAnyMomentOfTheStartLeavesNoSessionOnTheServer) {
    testsupport::ClientLogin login;
    testsupport::ScratchDirectory keys;
    std::filesystem::copy_file(login.publicKey(), keys.path() / "authorized_keys");
    testsupport::LiveServer sshd(testsupport::Server::SSHD, "AuthorizedKeysFile " +
                                                                (keys.path() / "authorized_keys").string() +
                                                                "\nSubsystem sftp internal-sftp\nLogLevel DEBUG3\n");
    if (const auto problem = sshd.start(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_TRUE(login.trust(sshd.port()));
    const auto client = login.connect(sshd.port(), testsupport::localUserName());
    ASSERT_TRUE(client->isAuthenticated()) << sshd.log();
    constexpr int TRIES = 60;
    const auto step = spreadStep([&] { std::make_shared<SftpChannel>(client->getConnection())->close(); }, TRIES);
    int cancelled = 0, started = 0, landed = 0;
    for (int i = -1; i < TRIES; ++i) {
        SCOPED_TRACE(i);
        const auto cancellation = std::make_shared<common::util::Cancellation>();
        if (i < 0) cancellation->cancel();
        std::thread canceller([&] {
            std::this_thread::sleep_for(step * std::max(i, 0));
            cancellation->cancel();
        });
        std::shared_ptr<SftpChannel> channel;
        {
            common::util::Cancellation::Scope scope(cancellation);
            try {
                channel = std::make_shared<SftpChannel>(client->getConnection());
                ++started;
            } catch (const common::util::CancelledException&) {
                ++cancelled;
                if (i >= 0) ++landed;
            }
        }
        canceller.join();
        channel.reset();
    }
    // sshd's own view: every session it opened it freed.
    const auto count = [&](const std::string& text) {
        const auto log = sshd.log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    const auto until = Clock::now() + 5s;
    while (count(": free: server-session") < count(": new session") && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(count(": new session"), 0u) << sshd.log();
    EXPECT_EQ(count(": free: server-session"), count(": new session")) << sshd.log();
    EXPECT_TRUE(client->isConnectionOpen());
    std::printf("%d of %d tries cancelled, %d started (cancels %lld us apart)\n", cancelled, TRIES + 1, started,
                static_cast<long long>(step.count()));
    testsupport::ClientLogin::close(client);
    if (landed == 0)
        GTEST_SKIP() << "every start completed before its cancel: no cancel met an answer on the way";
}

} // namespace

namespace {

// The ids of the processes whose parent chain reaches pid.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        const pid_t self = pid;
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) break;
            // After the name in parentheses: state, then the parent's id.
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == root) {
                found.push_back(self);
                break;
            }
            pid = parent;
        }
    }
    return found;
}

// The open descriptors of sshd's sftp-server for our session: each file handle is one.
std::optional<std::size_t> sftpServerDescriptors(pid_t sshd) {
    for (const pid_t pid : descendantsOf(sshd)) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string command;
        std::getline(cmdline, command, '\0');
        if (command.find("sftp-server") == std::string::npos) continue;
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        if (!ec) return n;
    }
    return std::nullopt;
}

// OpenSSH's sftp-server holds a descriptor for each open handle: opens
// cancelled at moments spread over their answers leave none open there, the
// late ones closed by the client, and the session answers on. A run where no
// cancel landed during an open did not try the late handles and is skipped.
TEST(SftpChannelSshdCancel, CancelledOpensLeaveNoHandleOpenOnTheServer) {
    constexpr const char* SFTP_SERVER = "/usr/lib/openssh/sftp-server";
    if (::access(SFTP_SERVER, X_OK) != 0) GTEST_SKIP() << SFTP_SERVER << " missing";
    testsupport::ClientLogin login;
    testsupport::ScratchDirectory keys, files;
    std::filesystem::copy_file(login.publicKey(), keys.path() / "authorized_keys");
    testsupport::writeFile(files.path() / "f", std::string("content"));
    testsupport::LiveServer sshd(testsupport::Server::SSHD, "AuthorizedKeysFile " +
                                                                (keys.path() / "authorized_keys").string() +
                                                                "\nSubsystem sftp " + SFTP_SERVER + "\n");
    if (const auto problem = sshd.start(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_TRUE(login.trust(sshd.port()));
    const auto client = login.connect(sshd.port(), testsupport::localUserName());
    ASSERT_TRUE(client->isAuthenticated()) << sshd.log();
    const auto channel = std::make_shared<SftpChannel>(client->getConnection());
    const auto path = (files.path() / "f").string();
    const auto baseline = sftpServerDescriptors(sshd.sshd.process().pid());
    ASSERT_TRUE(baseline) << "no sftp-server below sshd";
    {
        // Cancelled before it starts, an open sends nothing and fails at once.
        const auto cancellation = std::make_shared<common::util::Cancellation>();
        cancellation->cancel();
        common::util::Cancellation::Scope scope(cancellation);
        EXPECT_THROW(channel->openFile(path, SftpChannel::OPEN_READ), common::util::CancelledException);
    }
    // Where the others land depends on the machine's pace: the moments are
    // spread over what an open takes here, and the count is reported.
    constexpr int TRIES = 60;
    const auto step = spreadStep([&] { channel->openFile(path, SftpChannel::OPEN_READ)->close(); }, TRIES);
    int cancelled = 0;
    for (int i = 0; i < TRIES; ++i) {
        SCOPED_TRACE(i);
        const auto cancellation = std::make_shared<common::util::Cancellation>();
        std::thread canceller([&] {
            std::this_thread::sleep_for(step * i);
            cancellation->cancel();
        });
        std::shared_ptr<client::sftp::SftpHandle> handle;
        {
            common::util::Cancellation::Scope scope(cancellation);
            try {
                handle = channel->openFile(path, SftpChannel::OPEN_READ);
            } catch (const common::util::CancelledException&) {
                ++cancelled;
            }
        }
        canceller.join();
        if (handle) handle->close();
    }
    // The replies still on the way are read by the next requests.
    const auto until = Clock::now() + 5s;
    auto now = sftpServerDescriptors(sshd.sshd.process().pid());
    while (now != baseline && Clock::now() < until) {
        channel->getAttributes(path, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
        std::this_thread::sleep_for(50ms);
        now = sftpServerDescriptors(sshd.sshd.process().pid());
    }
    EXPECT_EQ(now, baseline) << "handles left open on the server";
    EXPECT_FALSE(channel->isClosed());
    std::printf("%d of %d opens cancelled (cancels %lld us apart)\n", cancelled, TRIES,
                static_cast<long long>(step.count()));
    testsupport::ClientLogin::close(client);
    if (cancelled == 0) GTEST_SKIP() << "every open completed before its cancel: no late handle was closed";
}

} // namespace
