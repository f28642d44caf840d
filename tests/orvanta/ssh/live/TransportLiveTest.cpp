// Our transport against real servers started here on free loopback ports:
// OpenSSH's sshd and dropbear. Both lines go through, each server's KEXINIT is
// decoded, and kill ends the connection with one close handling.
#include "orvanta/ssh/TransportProtocol.hpp"

#include "PeerTransportSupport.hpp"
#include "common/events/EventCodes.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/ConnectionLoggingContext.hpp"
#include "peers/LivePeers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;
using common::events::EventCodes;
using peer_test::PeerSession;
using peer_test::ProcessLogFile;

namespace fs = std::filesystem;

using testsupport::Server;

struct LiveCase {
    const char* name;
    Server server;
    // Compared as a prefix, so text after the release, such as a distribution's suffix, is
    // allowed. Another release of the server fails the test, it does not skip it.
    const char* identification; // how the server's line starts
    // gtest finds this by the argument's type and prints the name where it would otherwise dump
    // the bytes of the struct.
    friend void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }
};

struct LiveServer : testsupport::LiveServer {
    // At DEBUG sshd writes the client's software version to its log, which the sshd branch of the
    // test below looks for.
    explicit LiveServer(Server s) : testsupport::LiveServer(s, "LogLevel DEBUG\n") {}
};

class TransportLive : public testing::TestWithParam<LiveCase> {};

TEST_P(TransportLive, LinesGoThroughTheKexInitIsDecodedAndKillClosesOnce) {
    const auto& c = GetParam();
    LiveServer server(c.server);
    // A server that can't be started skips the case with its reason, so a machine without it
    // doesn't fail the suite.
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    // Opened before the session so that the lines logged during the connect are in it, and
    // destroyed after the session has shut its engine down.
    ProcessLogFile log(server.dir / "process.log");
    PeerSession session(std::string("live-") + c.name);
    auto transport = session.connect(server.port());
    ASSERT_TRUE(transport);

    // A server's KEXINIT follows its identification line, so after this wait the line has been
    // taken and can be read without another wait.
    ASSERT_TRUE(log.eventually("Received SSH_MSG_KEX_INIT")) << log.text();
    EXPECT_EQ(log.count("Received SSH_MSG_KEX_INIT"), 1);
    EXPECT_EQ(transport->kexInitsReceived.load(), 1);
    EXPECT_EQ(transport->keyExchangeInits.load(), 1); // once both lines were through
    const std::string line = transport->getRemoteIdentification();
    EXPECT_EQ(line.rfind(c.identification, 0), 0u) << line;
    EXPECT_EQ(log.count("Connnection 127.0.0.1:" + std::to_string(server.port()) + " identifies itself as " + line), 1);
    EXPECT_EQ(log.count("Sent local identification string SSH-2.0-ZentropeOrvanta"), 1);
    if (c.server == Server::SSHD) {
        EXPECT_TRUE(testsupport::eventually(
            [&] { return server.log().find("remote software version ZentropeOrvanta") != std::string::npos; }, 10s))
            << server.log();
    }

    // The second kill may come while the first is still closing. The counts of one below show that
    // it adds no second close handling.
    transport->kill();
    transport->kill();
    ASSERT_TRUE(PeerSession::closed(transport)) << log.text();
    EXPECT_EQ(log.count("Connection closed 127.0.0.1"), 1);
    EXPECT_EQ(transport->disconnectedCalls.load(), 1);
    EXPECT_EQ(session.events->count(EventCodes::EVENT_DISCONNECTED), 1);
    EXPECT_EQ(transport->getTransportState(), orvanta::ssh::TransportState::STATE_CLOSED);
    EXPECT_EQ(session.manager.getConnectionCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, TransportLive,
                         testing::Values(LiveCase{"sshd", Server::SSHD, "SSH-2.0-OpenSSH_9.2p1"},
                                         LiveCase{"dropbear", Server::DROPBEAR, "SSH-2.0-dropbear_2022.83"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Per-connection logging at DEBUG for servers whose line names OpenSSH: the
// connection's own file starts with the negotiated-protocol event, so what
// came before it (our line, the server's) is not in it and what came after is.
TEST(TransportLiveLogging, ConnectionFileBeginsAtTheNegotiatedProtocolEvent) {
    LiveServer server(Server::SSHD);
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    // The connection's file is made in the working directory.
    struct WorkingDirectory {
        // Holds the old directory, because default member initializers run before the constructor
        // body changes it.
        const fs::path previous = fs::current_path();
        explicit WorkingDirectory(const fs::path& dir) {
            fs::create_directories(dir);
            fs::current_path(dir);
        }
        // Runs before the server is destroyed, since this object is declared after it, so the
        // process has left the server's directory by then.
        ~WorkingDirectory() { fs::current_path(previous); }
    } workingDirectory(server.dir / "logs");
    testsupport::SettingsScope settings;
    settings.set("zentrope.log.connection.ident", "OpenSSH");
    settings.set("zentrope.log.connection.level", "DEBUG");
    {
        // The inner scope ends the session and its engine while the settings and the working
        // directory are still in place.
        PeerSession session("live-connection-log");
        auto transport = session.connect(server.port());
        ASSERT_TRUE(transport);
        // connect returns as soon as the transport is made, which can be before it has a
        // connection, so the instance is waited for.
        ASSERT_TRUE(testsupport::eventually([&] { return transport->getConnectionInstance() != nullptr; }, 10s));
        const auto connection = transport->getConnectionInstance();
        const auto logging = session.manager.getConnectionLoggingContext();
        ASSERT_TRUE(testsupport::eventually([&] {
            const auto bytes = testsupport::readFile(logging->getLogFile(*connection));
            return std::string(bytes.begin(), bytes.end()).find("Received SSH_MSG_KEX_INIT") != std::string::npos;
        }, 10s));
        // Read again once the KEXINIT line is there: whatever was logged before it would be in the
        // file by now, so the absences below mean something.
        const auto bytes = testsupport::readFile(logging->getLogFile(*connection));
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(text.find("identifies itself as"), std::string::npos) << text;
        EXPECT_EQ(text.find("Remote client version OK"), std::string::npos) << text;
        EXPECT_EQ(text.find("Sent local identification string"), std::string::npos) << text;
        transport->kill();
        EXPECT_TRUE(PeerSession::closed(transport));
    }
}

} // namespace
