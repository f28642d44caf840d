// SshClient built against peers on loopback: the connect failures and their
// texts (a silent listener, a server that sends its line and closes, a Kex
// list the server does not share, a name that does not exist, a refused
// port), a client without authenticators against sshd and dropbear with the
// server's host-key algorithms as OpenSSH's client reads them, authenticators
// that fail or cancel, and a client dropped while open.
#include "client/SshClient.hpp"

#include "ClientPeerSupport.hpp"
#include "client/SimpleClientAuthenticator.hpp"
#include "../UserKeySupport.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/net/UnknownHostException.hpp"
#include "common/policy/ShellPolicy.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/AsyncsshPeer.hpp"
#include "peers/LivePeers.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <thread>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using peer_test::ProcessLogFile;
using testsupport::Server;

// The host-key settings of one test: its own known_hosts file under "strict",
// filled by ssh-keyscan for the port.
class HostKeys {
public:
    // Returns an empty string on success and otherwise the reason, which the tests compare with
    // "". The server must already be running, because the scan connects to it. The settings change
    // only after a scan that found something.
    std::string trust(uint16_t port) {
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(port) +
                                                 " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) return "ssh-keyscan found no key on port " + std::to_string(port);
        testsupport::writeFile(file(), *out);
        settings_.set(client::KnownHosts::FILE_SETTING, file().string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        return "";
    }
    // "strict" against the lines given.
    void trustLines(const std::string& lines) {
        // The lines may be empty: the file then knows no host, and "strict" refuses whatever key
        // the server shows.
        testsupport::writeFile(file(), lines);
        settings_.set(client::KnownHosts::FILE_SETTING, file().string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
    }
    std::filesystem::path file() const { return dir_.path() / "known_hosts"; }

private:
    testsupport::ScratchDirectory dir_;
    testsupport::SettingsScope settings_;
};

// A loopback listener: silent (the kernel accepts, nobody reads), or one that
// sends an identification line to the first connection and closes it.
class Listener {
public:
    // The port is chosen by the kernel and read back. If any step fails, port_ stays 0, which the
    // tests check before they connect.
    explicit Listener(bool sendLine) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        if (sendLine) {
            server_ = std::thread([this] {
                // Only one connection is taken, then the thread ends. A later one would wait in
                // the queue unanswered.
                const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) return;
                // The array ends in a zero byte that is not part of the line, so the write sends
                // one byte less than its size.
                static constexpr char LINE[] = "SSH-2.0-Closing_1.0\r\n";
                (void)!::write(peer, LINE, sizeof LINE - 1);
                ::close(peer);
            });
        }
    }
    // The order matters: shutdown lets the thread leave accept4, the join waits for it, and only
    // then is the descriptor closed. Closing first could hand the same number to another socket
    // while the thread still uses it.
    ~Listener() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR); // wakes a pending accept
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread server_;
};

// An authenticator that ends at once without a request: with failure, or
// cancelled. Its method name is one sshd lists, so it runs in its turn.
class LocalAuthenticator final : public client::SimpleClientAuthenticator {
public:
    enum class Outcome { FAIL, CANCEL };
    // The default name is a method the servers here offer. Another name lets a test see what
    // happens to an authenticator whose method is not offered.
    explicit LocalAuthenticator(Outcome outcome, std::string name = "publickey")
        : outcome_(outcome), name_(std::move(name)) {}
    void authenticate(client::TransportProtocolClient&, const std::string&) override {
        // Set before the outcome is reported, so the flag is already true when the failure reaches
        // the thread that builds the client.
        started.store(true);
        if (outcome_ == Outcome::FAIL) failure();
        else cancel();
    }
    std::string getName() const override { return name_; }
    // Shows whether this authenticator ever had its turn. Atomic, so that it can be read from the
    // test's thread whichever thread ran authenticate().
    std::atomic<bool> started{false};

private:
    const Outcome outcome_;
    const std::string name_;
};

// The count belongs to the connection manager shared by the clients of this process, so it reaches
// 0 only when no other client is open either. It is polled for up to 10 seconds, which allows a
// connection to leave the manager a little after its client has closed.
bool noClientConnections() {
    return testsupport::eventually(
        [] { return client::SshClientContext::getConnectionManager().getConnectionCount() == 0; }, 10s);
}

// The host-key algorithms of the server's KEXINIT as OpenSSH's client logs them.
std::string opensshSeesHostKeyAlgorithms(uint16_t port) {
    // The sign-in is meant to fail, as only the debug output matters. An empty configuration and
    // batch mode keep the user's own settings and prompts out of it, 2>&1 catches the output,
    // which ssh writes to standard error, and the final "true" hides ssh's failing exit status.
    const auto out = testsupport::runCommand(
        "/usr/bin/ssh -vv -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o PreferredAuthentications=none -p " +
        std::to_string(port) + " nobody@127.0.0.1 true 2>&1; true");
    if (!out) return "";
    // ssh logs its own proposal as well, with a line of the same form. Searching from the server's
    // heading onwards keeps the client's list from being taken for the server's.
    const auto proposal = out->find("peer server KEXINIT proposal");
    if (proposal == std::string::npos) return "";
    std::smatch match;
    const std::string rest = out->substr(proposal);
    static const std::regex LINE("host key algorithms: ([^\r\n]*)");
    return std::regex_search(rest, match, LINE) ? match[1].str() : "";
}

// Gives the form of an SSH name list: "a" and "b" become "a,b", and no parts give an empty string.
// The result can therefore be compared directly with the list that ssh logs.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
    return out;
}

// ---- Connect failures -------------------------------------------------------

struct Failure {
    std::string type;    // "io", "ssh", "unknown-host"
    std::string message;
    std::string cause;   // the nested error's message, if any
};

// The first matching handler wins, so the unknown-host type is tried before the more general ones.
// A build that succeeds gives the type "none" and its client is dropped at once, so an unexpected
// success fails the caller's comparison instead of passing unnoticed.
Failure buildFailure(SshClient::SshClientBuilder& builder) {
    try {
        builder.build();
    } catch (const common::net::UnknownHostException& e) {
        // Only this kind keeps its nested error, because the resolver's own text is found there
        // and not in the message.
        Failure f{"unknown-host", e.what(), ""};
        if (const auto cause = common::util::causeOf(e)) f.cause = common::util::messageOf(cause).value_or("");
        return f;
    } catch (const common::ssh::SshException& e) {
        return {"ssh", e.what(), ""};
    } catch (const common::util::IOException& e) {
        return {"io", e.what(), ""};
    } catch (const std::exception& e) {
        return {"other", e.what(), ""};
    }
    return {"none", "", ""};
}

TEST(SshClientConnect, SilentListenerTimesOutWithTheTargetAndLeavesNoConnection) {
    // The kernel completes the TCP handshake although nobody accepts, so the connect itself
    // succeeds. The 300 ms run out while the client waits for an SSH server that says nothing.
    Listener listener(false);
    ASSERT_NE(listener.port(), 0);
    auto builder = SshClient::SshClientBuilder::create().withTarget("127.0.0.1", listener.port()).withConnectTimeout(300ms);
    const auto failure = buildFailure(builder);
    EXPECT_EQ(failure.type, "io");
    // No cause follows the port here, unlike the text for a refused port, which ends in ":
    // Connection refused".
    EXPECT_EQ(failure.message, "Failed to connect to 127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_TRUE(noClientConnections());
}

TEST(SshClientConnect, FailsAtOnceWithTheCauseWhenTheConnectionEndsBeforeTheNoneAnswer) {
    // A time-out far beyond the test's wait: ending by it would mean the
    // transport's end was not watched.
    {
        SCOPED_TRACE("identification line, then close");
        // The server's line is valid, so the client gets past the identification before it meets
        // the close.
        Listener listener(true);
        ASSERT_NE(listener.port(), 0);
        auto builder =
            SshClient::SshClientBuilder::create().withTarget("127.0.0.1", listener.port()).withConnectTimeout(60s);
        const auto started = std::chrono::steady_clock::now();
        const auto failure = buildFailure(builder);
        // Half of the connect time-out: a failure reported within 30 seconds cannot have come from
        // the 60-second limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(failure.type, "ssh");
        EXPECT_EQ(failure.message, "The connection was closed");
        EXPECT_TRUE(noClientConnections());
    }
    {
        SCOPED_TRACE("a Kex list the server does not share");
        // The server offers one key exchange and the client, through the setting below, a
        // different one, so the negotiation has nothing in common to choose.
        testsupport::LiveServer server(Server::SSHD, "LogLevel VERBOSE\nKexAlgorithms diffie-hellman-group14-sha256\n");
        if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
        HostKeys keys;
        // The host key is trusted first, so that an unknown key cannot be the reason for the
        // failure.
        ASSERT_EQ(keys.trust(server.port()), "");
        testsupport::SettingsScope settings;
        settings.set("zentrope.Kex", "curve25519-sha256");
        auto builder =
            SshClient::SshClientBuilder::create().withTarget("127.0.0.1", server.port()).withConnectTimeout(60s);
        const auto started = std::chrono::steady_clock::now();
        const auto failure = buildFailure(builder);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(failure.type, "io");
        // rfind with position 0 matches at the start only, so this tests a prefix. What follows
        // the client's list in the message is left open.
        EXPECT_EQ(failure.message.rfind("Failed to negotiate a transport component from curve25519-sha256", 0),
                  0u)
            << failure.message;
        EXPECT_TRUE(noClientConnections());
    }
}

TEST(SshClientConnect, RefusedHostKeyFailsAtOnceWithTheHostKeyError) {
    testsupport::LiveServer server(Server::SSHD, "LogLevel VERBOSE\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    keys.trustLines(""); // strict, and the file knows no key
    auto builder = SshClient::SshClientBuilder::create().withTarget("127.0.0.1", server.port()).withConnectTimeout(60s);
    const auto started = std::chrono::steady_clock::now();
    const auto failure = buildFailure(builder);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(failure.type, "ssh");
    // The message has to name the refused key and the port, so that a user can tell which server
    // was turned down.
    EXPECT_NE(failure.message.find(server.sshd.hostKeyFingerprint()), std::string::npos) << failure.message;
    EXPECT_NE(failure.message.find(std::to_string(server.port())), std::string::npos) << failure.message;
    EXPECT_TRUE(noClientConnections());
}

TEST(SshClientConnect, NameThatDoesNotResolveGivesTheUnknownHostErrorWithTheEnginesNested) {
    // The ending .invalid is reserved and never registered, so the lookup fails on any properly
    // set up resolver.
    auto builder = SshClient::SshClientBuilder::create().withTarget("nowhere.invalid", 22).withConnectTimeout(5s);
    const auto failure = buildFailure(builder);
    EXPECT_EQ(failure.type, "unknown-host");
    EXPECT_EQ(failure.message, "nowhere.invalid");
    // Only the beginning is compared, as the reason after it is the system resolver's text and
    // differs between machines.
    EXPECT_EQ(failure.cause.rfind("Cannot resolve nowhere.invalid:22: ", 0), 0u) << failure.cause;
}

TEST(SshClientConnect, RefusedPortGivesTheEnginesTextUnchanged) {
    // A port without a listener, where the kernel refuses the connection at once. The 5-second
    // limit therefore plays no part.
    const testsupport::ClosedPort closed;
    const uint16_t port = closed.port();
    auto builder = SshClient::SshClientBuilder::create().withTarget("127.0.0.1", port).withConnectTimeout(5s);
    const auto failure = buildFailure(builder);
    EXPECT_EQ(failure.type, "io");
    EXPECT_EQ(failure.message, "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_TRUE(noClientConnections());
}

// ---- Connected clients ------------------------------------------------------

struct ServerCase {
    const char* name;
    Server server;
    // googletest finds this function by argument-dependent lookup and prints the name, where it
    // would otherwise print the bytes of the struct.
    friend void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }
};

class SshClientLive : public testing::TestWithParam<ServerCase> {};

TEST_P(SshClientLive, WithoutAuthenticatorsConnectsUnauthenticatedWithTheServersHostKeyAlgorithms) {
    testsupport::LiveServer server(GetParam().server, "LogLevel VERBOSE\nBanner /etc/hostname\n");
    // Three kinds of key give the server a list of several algorithms, so their order can be
    // checked as well as their presence.
    if (GetParam().server == Server::SSHD) server.sshd.setHostKeys({"ed25519", "ecdsa256", "rsa"});
    else server.dropbear.setHostKeys({"ed25519", "ecdsa256", "rsa"});
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    ASSERT_EQ(keys.trust(server.port()), "");
    ProcessLogFile log(server.dir.path() / "process.log");

    const auto shell = std::make_shared<common::policy::ShellPolicy>();
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", server.port())
                      .withUsername(client_peer_test::localUser())
                      .withConnectTimeout(20s)
                      .withPolicies({shell})
                      .build();
    // Kept under its own type, whatever the static type it came as.
    EXPECT_EQ(client->getContext()->getPolicy<common::policy::ShellPolicy>(), shell);
    EXPECT_EQ(client->getContext()->getUsername(), client_peer_test::localUser());
    EXPECT_TRUE(client->isConnectionOpen());
    EXPECT_FALSE(client->isAuthenticated());
    EXPECT_EQ(client->getHostname(), "127.0.0.1");
    EXPECT_EQ(client->getPort(), server.port());
    // The expected list comes from a second, independent client that connects to the same server,
    // so the test needs no fixed list for sshd, whose algorithms depend on the installed release.
    const std::string expected = opensshSeesHostKeyAlgorithms(server.port());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(joined(client->getServerHostKeyAlgorithms()), expected);
    // For dropbear the list is also fixed in the test. The three keys give four names, because the
    // RSA key serves both rsa-sha2-256 and ssh-rsa.
    if (GetParam().server == Server::DROPBEAR) {
        EXPECT_EQ(expected, "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-256,ssh-rsa");
    }
    // Compares the beginning only, because the version number follows it.
    EXPECT_EQ(client->getRemoteIdentification().rfind(GetParam().server == Server::SSHD ? "SSH-2.0-OpenSSH_"
                                                                                          : "SSH-2.0-dropbear",
                                                      0),
              0u)
        << client->getRemoteIdentification();
    if (GetParam().server == Server::SSHD) {
        // The banner comes before the answer to "none" and is consumed.
        EXPECT_TRUE(log.eventually("SSH_MSG_USERAUTH_BANNER received")) << log.text();
    }

    client->getConnection()->setDisconnectWait(10s);
    client->close();
    // Checked without waiting: once close() has returned, the client must already count as closed.
    EXPECT_FALSE(client->isConnectionOpen());
    EXPECT_FALSE(client->isAuthenticated());
    client->disconnect(); // nothing left to do
    if (GetParam().server == Server::SSHD) {
        // Reads from the server's side that the client said goodbye and did not just drop the
        // socket. The 11 is the protocol's code for a disconnect by the application. The port is
        // matched as any number, since the client's side of the connection has one chosen by the
        // system.
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                return std::regex_search(server.log(),
                                         std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11: By Application"));
            },
            10s))
            << server.log();
    }
    EXPECT_TRUE(noClientConnections());
}

TEST_P(SshClientLive, DroppedWhileOpenClosesItsConnection) {
    testsupport::LiveServer server(GetParam().server, "LogLevel VERBOSE\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    ASSERT_EQ(keys.trust(server.port()), "");
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", server.port())
                      .withConnectTimeout(20s)
                      .build();
    // Held separately so that the connection can still be examined after the client has gone.
    const auto connection = client->getConnection();
    connection->setDisconnectWait(10s);
    // No user name was given to the builder, so this is the default it fills in.
    EXPECT_EQ(client->getContext()->getUsername(), "guest");
    if (GetParam().server == Server::SSHD) {
        // The text appears only where the machine has no account called guest. It shows that the
        // default name really was sent to the server.
        EXPECT_TRUE(testsupport::eventually(
            [&] { return server.log().find("Invalid user guest from 127.0.0.1") != std::string::npos; }, 10s))
            << server.log();
    }
    const std::weak_ptr<SshClient> weak = client;
    // This must be the last owner, or the client would live on and leave its connection open. The
    // connection kept above does not count, as it refers back to the client only weakly.
    client.reset();
    EXPECT_TRUE(weak.expired()); // the connection's listener holds it weakly
    // There is no polling here: the disconnect has to be complete by the time reset() returns, so
    // dropping the client does the whole work of closing it.
    EXPECT_TRUE(connection->getDisconnectFuture()->isDone());
    EXPECT_TRUE(noClientConnections());
}

TEST_P(SshClientLive, AuthenticatorsThatFailOrCancelCloseTheConnection) {
    testsupport::LiveServer server(GetParam().server, "LogLevel VERBOSE\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    ASSERT_EQ(keys.trust(server.port()), "");
    using Outcome = LocalAuthenticator::Outcome;
    {
        SCOPED_TRACE("two that fail");
        auto first = std::make_shared<LocalAuthenticator>(Outcome::FAIL);
        auto second = std::make_shared<LocalAuthenticator>(Outcome::FAIL);
        auto builder = SshClient::SshClientBuilder::create()
                           .withTarget("127.0.0.1", server.port())
                           .withConnectTimeout(20s)
                           .addAuthenticators({first, second});
        // With both authenticators used up, build() must throw and not return a client that is
        // merely connected, as it does when none were given.
        const auto failure = buildFailure(builder);
        EXPECT_EQ(failure.type, "io");
        EXPECT_EQ(failure.message, "Authentication failed");
        EXPECT_TRUE(first->started.load());
        EXPECT_TRUE(second->started.load()); // the next one runs after one that never sent a request
        EXPECT_TRUE(noClientConnections());
    }
    {
        SCOPED_TRACE("one that cancels, then one never started");
        auto cancelled = std::make_shared<LocalAuthenticator>(Outcome::CANCEL);
        auto never = std::make_shared<LocalAuthenticator>(Outcome::FAIL);
        auto builder = SshClient::SshClientBuilder::create()
                           .withTarget("127.0.0.1", server.port())
                           .withConnectTimeout(20s)
                           .addAuthenticators({cancelled, never});
        // Written out instead of using buildFailure, because the reason code is needed too and
        // that helper keeps only the text.
        try {
            builder.build();
            ADD_FAILURE() << "built";
        } catch (const common::ssh::SshException& e) {
            EXPECT_STREQ(e.what(), "Authentication cancelled.");
            EXPECT_EQ(e.getReason(), common::ssh::SshException::CANCELLED);
        }
        // A cancel ends the whole sign-in, while a failure passes the turn to the next
        // authenticator.
        EXPECT_FALSE(never->started.load());
        EXPECT_TRUE(noClientConnections());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SshClientLive,
                         testing::Values(ServerCase{"sshd", Server::SSHD}, ServerCase{"dropbear", Server::DROPBEAR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SshClientAsyncssh, NoneAnsweredWithSuccessAuthenticatesWithoutAnAuthenticator) {
    testsupport::AsyncsshPeer::Options options;
    // This server accepts the opening "none" request, which the client sends without having an
    // authenticator.
    options.noneSignsIn = true;
    testsupport::AsyncsshPeer peer(options);
    if (const auto problem = peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    keys.trustLines(peer.knownHostsLine());
    testsupport::ScratchDirectory logDir;
    ProcessLogFile log(logDir.path() / "process.log");

    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", peer.port())
                      .withUsername("someone")
                      .withConnectTimeout(20s)
                      .build();
    EXPECT_TRUE(client->isAuthenticated()) << log.text();
    EXPECT_TRUE(client->getConnection()->getConnectionProtocol());
    EXPECT_TRUE(log.has("SSH_MSG_USERAUTH_SUCCESS received")) << log.text();
    // Together with the success line this shows that the first request was enough and no refused
    // attempt came before it.
    EXPECT_FALSE(log.has("SSH_MSG_USERAUTH_FAILURE received auths="));
    const auto algorithms = client->getServerHostKeyAlgorithms();
    EXPECT_NE(std::find(algorithms.begin(), algorithms.end(), "ssh-ed25519"), algorithms.end())
        << joined(algorithms);

    client->getConnection()->setDisconnectWait(10s);
    client->close();
    // Collected after the client has closed. It gives the server's view of the session, so the
    // user name and the sign-in are confirmed from the other end.
    const auto report = peer.finish();
    ASSERT_TRUE(report.present) << peer.log();
    EXPECT_EQ(report.user, "someone");
    EXPECT_TRUE(report.authenticated);
    EXPECT_TRUE(noClientConnections());
}

TEST(SshClientLogin, ServerEndingTheConnectionLeavesTheClientClosed) {
    // sshd drops a connection that has not signed in after a second.
    testsupport::LiveServer server(Server::SSHD, "LogLevel VERBOSE\nLoginGraceTime 1\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    // From the key files: on a busy machine ssh-keyscan can outlast the grace time.
    keys.trustLines(server.sshd.knownHostsLines());
    // Without an authenticator the client stays connected but not signed in, which is the state
    // that the grace time ends.
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", server.port())
                      .withConnectTimeout(20s)
                      .build();
    // The wait is well above the one second of grace, so a slow machine does not fail the test.
    // Nothing on the client's side asks for the close.
    EXPECT_TRUE(testsupport::eventually([&] { return !client->isConnectionOpen(); }, 15s));
    EXPECT_FALSE(client->isAuthenticated());
    // Both calls must also be harmless on a client that the server has already closed.
    client->disconnect(); // nothing left to do
    client->close();
    EXPECT_TRUE(noClientConnections());
}

// Four authenticators are added in a set order: one whose method is not offered, one that fails,
// the real key and one more. Only the second and the key may run, as the key's success ends the
// search.
TEST(SshClientLogin, StopsAtTheFirstAuthenticatorThatSignsIn) {
    testsupport::ScratchDirectory dir;
    const auto key = user_key_test::makeKey(dir.path(), "id_ed25519", "ed25519");
    std::filesystem::copy_file(key.string() + ".pub", dir.path() / "authorized_keys");
    testsupport::LiveServer server(Server::SSHD, "LogLevel VERBOSE\nAuthorizedKeysFile " +
                                                     (dir.path() / "authorized_keys").string() + "\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    HostKeys keys;
    ASSERT_EQ(keys.trust(server.port()), "");

    using Outcome = LocalAuthenticator::Outcome;
    // A method the server does not list waits for the others' turns.
    auto unlisted = std::make_shared<LocalAuthenticator>(Outcome::FAIL, "local");
    auto first = std::make_shared<LocalAuthenticator>(Outcome::FAIL);
    auto third = std::make_shared<LocalAuthenticator>(Outcome::FAIL);
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", server.port())
                      .withUsername(client_peer_test::localUser())
                      .withConnectTimeout(20s)
                      .addAuthenticator(unlisted)
                      .addAuthenticator(first)
                      .withPrivateKeyFile(key)
                      .addAuthenticator(third)
                      .build();
    EXPECT_TRUE(client->isAuthenticated());
    // It was added first and still did not start, so the order of adding counts only among the
    // methods that the server lists.
    EXPECT_FALSE(unlisted->started.load());
    EXPECT_TRUE(first->started.load());
    // This one has the same method name as the first, so only the key's success can have kept it
    // from running.
    EXPECT_FALSE(third->started.load());
    EXPECT_TRUE(client->getConnection()->getConnectionProtocol());
    client->getConnection()->setDisconnectWait(10s);
    client->close();
    // The signed-in state must not outlive the connection it belongs to.
    EXPECT_FALSE(client->isAuthenticated());
    EXPECT_TRUE(noClientConnections());
}

} // namespace
