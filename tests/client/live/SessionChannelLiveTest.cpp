// Session channels against private sshd and dropbear instances on loopback:
// a pseudo-terminal's size and type, commands without one, the two output
// streams, the exit status and signal kept after the close, 10 MB of standard
// error with standard output idle, and a shell behind a pty request sent back to back.
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"

#include "ClientPeerSupport.hpp"
#include "client/KnownHosts.hpp"
#include "client/UserKeySupport.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using client::SessionChannelNG;
using client::SshClient;
using client_peer_test::readAll;
using testsupport::Server;

// Used for the key sign-in to sshd only, since dropbear gets the dedicated test user.
std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// False covers both a refusal and no answer within 20 seconds, so a caller that needs to tell them
// apart has to look at the future itself.
bool answered(const std::shared_ptr<common::ssh::ChannelRequestFuture>& future) {
    future->waitFor(20000ms);
    return future->isDone() && future->isSuccess();
}

struct Row {
    const char* name;
    Server server;
};

// Each test gets its own server, keys and signed-in client. The checks in SetUp that skip leave
// client_ null, and TearDown, which runs even then, tests for that.
class SessionChannelLive : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const auto& row = GetParam();
        if (row.server == Server::DROPBEAR) {
            if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
            if (::geteuid() != 0) GTEST_SKIP() << "setting the test user's password needs root";
        }
        key_ = user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519");
        std::filesystem::copy_file(key_.string() + ".pub", keys_.path() / "authorized_keys");
        server_ = std::make_unique<testsupport::LiveServer>(
            row.server, "AuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() + "\n");
        if (const auto problem = server_->start(); !problem.empty()) GTEST_SKIP() << problem;
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(server_->port()) +
                                                 " 127.0.0.1 2>/dev/null");
        // A failure and not a skip: the server did start, so a scan without a key is an error and
        // not a missing prerequisite.
        ASSERT_TRUE(out && !out->empty());
        testsupport::writeFile(keys_.path() / "known_hosts", *out);
        // Both settings have to be in place before build(), where the client connects and meets
        // the server's host key.
        settings_.set(client::KnownHosts::FILE_SETTING, (keys_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        auto builder = SshClient::SshClientBuilder::create().withTarget("127.0.0.1", server_->port()).withConnectTimeout(20s);
        if (row.server == Server::DROPBEAR) {
            password_ = std::make_unique<testsupport::TestUserPassword>();
            builder.withUsername(testsupport::TEST_USER).withPassword(password_->get());
        } else {
            builder.withUsername(localUser()).withPrivateKeyFile(key_);
        }
        client_ = builder.build();
        ASSERT_TRUE(client_->isAuthenticated()) << server_->log();
    }
    // The client is closed here, while server_ still exists, because the members are destroyed
    // only after TearDown.
    void TearDown() override {
        if (client_) {
            client_->getConnection()->setDisconnectWait(10s);
            client_->close();
        }
    }

    // A session running the command, with a pseudo-terminal first when asked.
    std::shared_ptr<SessionChannelNG> exec(const std::string& command, bool pty = false) {
        auto channel = client_->openSessionChannel(20000);
        // The terminal has to be granted before the command starts, or the command would run
        // without one. A refusal of either request gives null, which callers check before using
        // the channel.
        if (pty && !answered(channel->allocatePseudoTerminal("xterm", 120, 40))) return nullptr;
        return answered(channel->executeCommand(command)) ? channel : nullptr;
    }
    static void waitClosed(SessionChannelNG& channel) {
        channel.getCloseFuture()->waitFor(20000ms);
        EXPECT_TRUE(channel.getCloseFuture()->isDone());
    }

    testsupport::ScratchDirectory keys_;
    testsupport::SettingsScope settings_;
    std::filesystem::path key_;
    std::unique_ptr<testsupport::LiveServer> server_;
    std::unique_ptr<testsupport::TestUserPassword> password_;
    std::shared_ptr<SshClient> client_;
};

TEST_P(SessionChannelLive, CommandsSeeThePseudoTerminalOrNone) {
    // The terminal is requested as 120 columns by 40 rows, while stty prints rows first, hence "40
    // 120". Without a terminal, tty says "not a tty".
    const struct {
        const char* name;
        bool pty;
        std::string command;
        std::vector<std::string> expected;
    } rows[] = {
        {"PtySize", true, "stty size; echo $TERM", {"40 120", "xterm"}},
        {"NoPty", false, "tty", {"not a tty"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto channel = exec(row.command, row.pty);
        ASSERT_NE(channel, nullptr) << server_->log();
        const auto out = readAll(*channel->getInputStream());
        // Searches for the text instead of comparing the whole output, because a terminal changes
        // line ends to carriage return and line feed.
        for (const auto& text : row.expected) EXPECT_NE(out.find(text), std::string::npos) << out;
        waitClosed(*channel);
    }
}

TEST_P(SessionChannelLive, OutputAndErrorArriveOnTheirOwnStreams) {
    const auto channel = exec("echo out; echo err >&2");
    ASSERT_NE(channel, nullptr) << server_->log();
    // Taken before standard output is read to its end, since the channel may have closed by then.
    const auto err = channel->getStderrInputStream();
    EXPECT_EQ(readAll(*channel->getInputStream()), "out\n");
    EXPECT_EQ(readAll(*err), "err\n");
    waitClosed(*channel);
}

TEST_P(SessionChannelLive, ExitStatusAndSignalAreKeptAfterTheClose) {
    // The streams are taken before the command runs: one that exits at once
    // may close the channel before the answer is seen, and a closed channel
    // with nothing cached gives no stream.
    const auto run = [&](const std::string& command) {
        auto channel = client_->openSessionChannel(20000);
        const auto out = channel->getInputStream();
        EXPECT_TRUE(answered(channel->executeCommand(command))) << server_->log();
        // Reads to the end of the output before waiting for the close. What it returns does not
        // matter here.
        readAll(*out);
        waitClosed(*channel);
        return channel;
    };
    const auto status = run("exit 7");
    EXPECT_EQ(status->getExitCode(), 7);
    // A normal exit reports a status only, so no signal may be left behind.
    EXPECT_EQ(status->getExitSignal(), std::nullopt);

    // The single quotes leave $$ to the inner sh, which therefore sends TERM to itself.
    const auto signalled = run("sh -c 'kill -TERM $$'");
    EXPECT_EQ(signalled->getExitSignal(), "Signal=TERM CoreDump=false Message=");
}

// Counted twice, standard error would use the window up long before 10 MB.
TEST_P(SessionChannelLive, TenMegabytesOfStandardErrorArriveWhole) {
    // 10,485,760 bytes are 953,250 whole lines of 11 bytes and ten bytes more, so the output ends
    // in "abcdefghij" without its newline. The expected text is built from one line more and cut
    // to size in the same way.
    constexpr std::size_t SIZE = 10 * 1024 * 1024;
    const auto channel = exec("yes abcdefghij | head -c " + std::to_string(SIZE) + " >&2");
    ASSERT_NE(channel, nullptr) << server_->log();
    const auto out = channel->getInputStream(); // taken before the close, which the stderr read outlasts
    const auto err = readAll(*channel->getStderrInputStream());
    ASSERT_EQ(err.size(), SIZE);
    std::string expected;
    expected.reserve(SIZE);
    while (expected.size() < SIZE) expected += "abcdefghij\n";
    expected.resize(SIZE);
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 10 MB strings on a
    // difference.
    EXPECT_TRUE(err == expected) << "the bytes differ";
    EXPECT_EQ(readAll(*out), "");
    waitClosed(*channel);
}

TEST_P(SessionChannelLive, PtyAndShellSentBackToBackAreAnsweredInOrder) {
    const auto channel = client_->openSessionChannel(20000);
    // The shell request goes out before the terminal's answer is awaited. SSH channel replies
    // carry no request number and are matched by order alone, so each future must receive the
    // answer to its own request.
    const auto pty = channel->allocatePseudoTerminal("xterm", 120, 40);
    const auto shell = channel->startShell();
    ASSERT_TRUE(answered(pty)) << server_->log();
    ASSERT_TRUE(answered(shell)) << server_->log();
    const std::string line = "exit 3\n";
    channel->getOutputStream()->write(std::vector<uint8_t>(line.begin(), line.end()), 0, line.size());
    // Drains the prompt and the echoed input, whose text depends on the shell. The end of this
    // stream shows that the shell has gone.
    readAll(*channel->getInputStream());
    waitClosed(*channel);
    // The 3 comes from the typed line, so it also proves that the input reached the shell.
    EXPECT_EQ(channel->getExitCode(), 3);
}

// The row's name becomes the last part of the test's name, so it may hold only characters that
// googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Peers, SessionChannelLive,
                         testing::Values(Row{"sshd", Server::SSHD}, Row{"dropbear", Server::DROPBEAR}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
