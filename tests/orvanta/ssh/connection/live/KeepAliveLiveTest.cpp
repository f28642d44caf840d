// The keep-alive and the global requests against real servers on loopback:
// sshd answers our ping with REQUEST_FAILURE, and a relay that stops passing
// its bytes gets the transport killed without a DISCONNECT; sshd's own
// "keepalive@openssh.com" gets our REQUEST_FAILURE and its
// "hostkeys-00@openssh.com" no answer; dropbear answers the ping too.
#include "client/SshClient.hpp"

#include "client/KnownHosts.hpp"
#include "client/SshClientContext.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/live/PeerTransportSupport.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TamperRelay.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using peer_test::ProcessLogFile;
using testsupport::Server;

// Matched against the process log word for word. PING_SENT is only ever expected zero times, so if
// the client's wording changes, change it here too, or those checks would pass without testing
// anything.
constexpr const char* PING_REPLIED = "Remote node successfully responded to the ping.";
constexpr const char* PING_SENT = "Sending SSH_MSG_GLOBAL_REQUEST request=ping@zentrope.dev wantReply=true";

std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// The server's host keys under "strict" in a known_hosts file of the test's
// own, recorded for the port the client dials (a relay's, say).
class HostKeys {
public:
    // Returns an empty string on success and otherwise the reason. Call it before connecting, and
    // keep the object until the client is done, since the file and the settings belong to it. A
    // dialledPort of 0 leaves the lines as scanned, for a client that dials the server directly.
    std::string trust(uint16_t serverPort, uint16_t dialledPort = 0) {
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(serverPort) +
                                                 " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) return "ssh-keyscan found no key on port " + std::to_string(serverPort);
        std::string lines = *out;
        if (dialledPort) {
            const std::string from = "[127.0.0.1]:" + std::to_string(serverPort);
            const std::string to = "[127.0.0.1]:" + std::to_string(dialledPort);
            // Moves on by the length of the new text, so a replacement is not searched again, even
            // when the relay's port begins with the server's digits.
            for (std::size_t at = 0; (at = lines.find(from, at)) != std::string::npos; at += to.size())
                lines.replace(at, from.size(), to);
        }
        testsupport::writeFile(dir_.path() / "known_hosts", lines);
        settings_.set(client::KnownHosts::FILE_SETTING, (dir_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        return "";
    }

private:
    // Declared before the settings, so it is destroyed after them and the file outlasts the
    // settings that name it.
    testsupport::ScratchDirectory dir_;
    testsupport::SettingsScope settings_;
};

// sshd with a key of the local user in its authorized keys, and the process
// log in the scratch directory.
class SshdLogin {
public:
    // Members are set up in the order of their declaration, not of this list: keys_ first, then
    // key_, which authorizedKeys() copies from while server_ is being made, then log_, which needs
    // the server's directory. Reordering the declarations would use members before they exist.
    explicit SshdLogin(const std::string& extraConfig = "")
        : key_(user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519")),
          server_(Server::SSHD, "LogLevel DEBUG1\nAuthorizedKeysFile " + authorizedKeys().string() + "\n" +
                                    extraConfig),
          log_(server_.dir.path() / "process.log") {}

    std::string start() { return server_.start(); }
    uint16_t port() const { return server_.port(); }
    std::string serverLog() const { return server_.log(); }
    const ProcessLogFile& log() const { return log_; }

    // The port is a parameter so that a test can dial a relay in front of sshd. HostKeys::trust()
    // must have run for the same port.
    std::shared_ptr<SshClient> connect(uint16_t port) {
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", port)
            .withUsername(localUser())
            .withConnectTimeout(20s)
            .withPrivateKeyFile(key_)
            .build();
    }

private:
    std::filesystem::path authorizedKeys() {
        const auto file = keys_.path() / "authorized_keys";
        // copy_file throws if the target is there, so the check lets this be called more than
        // once.
        if (!std::filesystem::exists(file)) std::filesystem::copy_file(key_.string() + ".pub", file);
        return file;
    }

    testsupport::ScratchDirectory keys_;
    const std::filesystem::path key_;
    testsupport::LiveServer server_;
    ProcessLogFile log_;
};

// The client's keep-alive settings, read when the client's context is made.
struct PingSettings {
    // Passing false leaves the idle timeout at its default while the interval and ping timeout are
    // still set, so a test can show that the idle timeout alone keeps pings from being sent.
    explicit PingSettings(bool idleTimeoutZero = true) {
        if (idleTimeoutZero) settings.set("zentrope.IdleConnectionTimeout", "0");
        settings.set("zentrope.KeepAliveInterval", "1");
        settings.set("zentrope.PingTimeout", "2000");
    }
    testsupport::SettingsScope settings;
};

// Holds while the connection stays open for the whole period; false as soon as it closes.
bool staysOpen(const SshClient& client, std::chrono::seconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        if (!client.isConnectionOpen()) return false;
        std::this_thread::sleep_for(100ms);
    }
    return client.isConnectionOpen();
}

// Accepts a null client, and is also used after the connection has already been closed by the
// keep-alive.
void closeClient(std::shared_ptr<SshClient>& client) {
    if (!client) return;
    client->getConnection()->setDisconnectWait(10s);
    client->close();
}

TEST(KeepAliveSshd, EachPingGetsAFailureAndTheConnectionStaysUp) {
    // Made before the client, whose context reads these settings when it is created.
    PingSettings ping;
    SshdLogin login;
    if (const auto problem = login.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    ASSERT_EQ(keys.trust(login.port()), "");
    auto client = login.connect(login.port());
    ASSERT_TRUE(client->isAuthenticated()) << login.log().text();
    EXPECT_TRUE(staysOpen(*client, 10s)) << login.log().text();
    // About one ping a second; sshd does not know the name and refuses each.
    EXPECT_GE(login.log().count(PING_REPLIED), 5) << login.log().text();
    EXPECT_GE(login.log().count("Received SSH_MSG_GLOBAL_REQUEST_FAILURE for ping@zentrope.dev"), 5);
    EXPECT_EQ(login.log().count("Remote node did not respond to the ping within the timeout period 2000ms!"), 0);
    closeClient(client);
}

TEST(KeepAliveSshd, ARelayThatHoldsBackTheServerGetsTheTransportKilledWithoutADisconnect) {
    PingSettings ping;
    SshdLogin login;
    if (const auto problem = login.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::TamperRelay relay(login.port(), testsupport::TamperRelay::Tamper::NONE);
    ASSERT_EQ(relay.start(), "");
    HostKeys keys;
    // The scan goes to sshd itself, but the entries are recorded for the relay's port, which is
    // the one dialled.
    ASSERT_EQ(keys.trust(login.port(), relay.port()), "");
    auto client = login.connect(relay.port());
    ASSERT_TRUE(client->isAuthenticated()) << login.log().text();
    // One answered ping first shows that the keep-alive works through the relay, so the later
    // timeout can be put down to the stall.
    ASSERT_TRUE(login.log().eventually(PING_REPLIED)) << login.log().text();

    relay.stallServer();
    // With a ping each second and a timeout of 2000 ms the close is due after about three seconds;
    // 15 leaves a wide margin.
    EXPECT_TRUE(testsupport::eventually([&] { return !client->isConnectionOpen(); }, 15s)) << login.log().text();
    EXPECT_TRUE(login.log().has("Remote node did not respond to the ping within the timeout period 2000ms!"))
        << login.log().text();
    EXPECT_EQ(login.log().count("Sent SSH_MSG_DISCONNECT"), 0);
    const auto report = relay.finish();
    ASSERT_TRUE(report.present) << relay.log();
    EXPECT_TRUE(report.stalled);
    EXPECT_GT(report.clientBytesAfterStall, 0u); // the unanswered ping reached sshd
    // The relay saw our side end the connection, not sshd.
    EXPECT_EQ(report.closedBy, "client");
    // sshd, which got every byte of ours, saw the socket close, never a DISCONNECT.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return login.serverLog().find("Connection closed by") != std::string::npos ||
                     login.serverLog().find("Connection reset by") != std::string::npos; },
        10s))
        << login.serverLog();
    EXPECT_EQ(login.serverLog().find("Received disconnect from"), std::string::npos) << login.serverLog();
    closeClient(client);
}

TEST(KeepAliveSshd, NoPingWithTheDefaultIdleTimeout) {
    PingSettings ping(false);
    SshdLogin login;
    if (const auto problem = login.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    ASSERT_EQ(keys.trust(login.port()), "");
    auto client = login.connect(login.port());
    ASSERT_TRUE(client->isAuthenticated()) << login.log().text();
    // Four seconds would hold several pings at the interval of one second, so a count of zero is
    // not just a matter of ending too soon.
    EXPECT_TRUE(staysOpen(*client, 4s));
    EXPECT_EQ(login.log().count(PING_SENT), 0) << login.log().text();
    closeClient(client);
}

TEST(KeepAliveSshd, TheServersKeepAliveIsRefusedAndItsHostKeysGetNoAnswer) {
    // No PingSettings here: the client keeps its defaults, so the only probes on the connection
    // are sshd's, which the zero count of PING_SENT confirms.
    SshdLogin login("ClientAliveInterval 1\nClientAliveCountMax 2\n");
    if (const auto problem = login.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    ASSERT_EQ(keys.trust(login.port()), "");
    auto client = login.connect(login.port());
    ASSERT_TRUE(client->isAuthenticated()) << login.log().text();
    // Two unanswered probes would end it within three seconds. sshd probes
    // about every two seconds once answered, so ten seconds see four or five.
    EXPECT_TRUE(staysOpen(*client, 10s)) << login.serverLog();
    EXPECT_GE(login.log().count("Received SSH_MSG_GLOBAL_REQUEST request=keepalive@openssh.com wantReply=true"), 3)
        << login.log().text();
    EXPECT_GE(login.log().count("Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request=keepalive@openssh.com"), 3);
    EXPECT_EQ(login.log().count(PING_SENT), 0);

    // sshd announces its host keys once after the login with wantReply=false, and the SSH protocol
    // allows no reply to such a request. A REQUEST_FAILURE would be a stray message to sshd.
    EXPECT_EQ(login.log().count("Received SSH_MSG_GLOBAL_REQUEST request=hostkeys-00@openssh.com wantReply=false"), 1)
        << login.log().text();
    EXPECT_EQ(login.log().count("Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request=hostkeys-00@openssh.com"), 0);
    const std::string serverLog = login.serverLog();
    // The first two would show sshd objecting to one of our messages, the last that its probes
    // went unanswered. The text found is printed with the log.
    for (const char* amiss : {"dispatch_protocol_error", "protocol error", "Timeout, client not responding"})
        EXPECT_EQ(serverLog.find(amiss), std::string::npos) << amiss << "\n" << serverLog;
    closeClient(client);
}

TEST(KeepAliveDropbear, ThePingGetsAReplyAndTheLinkStaysUp) {
    if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
    if (::geteuid() != 0) GTEST_SKIP() << "setting the test user's password needs root";
    PingSettings ping;
    // The config is empty, with no authorized keys, so the login goes by the test user's password.
    testsupport::LiveServer server(Server::DROPBEAR, "");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    ProcessLogFile log(server.dir.path() / "process.log");
    HostKeys keys;
    ASSERT_EQ(keys.trust(server.port()), "");
    // Has to exist before the login below, which uses its value.
    testsupport::TestUserPassword password;
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", server.port())
                      .withUsername(testsupport::TEST_USER)
                      .withConnectTimeout(20s)
                      .withPassword(password.get())
                      .build();
    ASSERT_TRUE(client->isAuthenticated()) << log.text();
    EXPECT_TRUE(staysOpen(*client, 5s)) << server.log();
    // Five seconds allow about five pings; three are enough. Only the reply line is checked, not
    // whether dropbear accepted or refused the request.
    EXPECT_GE(log.count(PING_REPLIED), 3) << log.text();
    EXPECT_EQ(log.count("Remote node did not respond to the ping within the timeout period 2000ms!"), 0);
    closeClient(client);
}

} // namespace
