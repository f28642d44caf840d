// The client against the hostile server of tests/peers, started once for the
// suite: its honest scenario signs in by password and by an Ed25519 key and
// runs a command, and a hostile connection leaves a report the harness reads.
#include "HostilePeerSuite.hpp"
#include "client/KnownHosts.hpp"
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "client/UserKeySupport.hpp"
#include "client/live/ClientPeerSupport.hpp"
#include "client/live/TunnelTestSupport.hpp"
#include "client/sftp/SftpClient.hpp"
#include "client/sftp/SftpFile.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/ssh/GlobalRequest.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/live/PeerTransportSupport.hpp"
#include "peers/HostilePeer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using client_peer_test::readAll;

class HostilePeerTest : public hostile_test::HostilePeerSuite {};

TEST_F(HostilePeerTest, TheHonestScenarioSignsInAndRunsACommand) {
    const auto key = user_key_test::makeKey(dir_.path(), "id_ed25519", "ed25519");
    const struct {
        const char* name;
        std::string user;
        bool password;
        const char* method;
        const char* algorithm;
    } rows[] = {
        {"Password", peer_->user("honest", "password"), true, "password", nullptr},
        {"Ed25519", peer_->user("honest", "ed25519"), false, "publickey", "ssh-ed25519"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto b = builder(row.user);
        if (row.password) b.withPassword("any password");
        else b.withPrivateKeyFile(key);
        const auto client = b.build();
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        EXPECT_EQ(exec(*client, "echo hi"), "hi\n");
        close(*client);

        const auto report = peer_->report(row.user);
        ASSERT_TRUE(report) << peer_->log();
        EXPECT_EQ((*report)["scenario"], "honest");
        EXPECT_EQ((*report)["kex"].get<std::string>().rfind("curve25519-sha256", 0), 0u);
        EXPECT_TRUE((*report)["strict"].get<bool>());
        EXPECT_TRUE((*report)["authenticated"].get<bool>());
        const auto& last = (*report)["auth"].back();
        EXPECT_EQ(last["method"], row.method);
        EXPECT_TRUE(last["accepted"].get<bool>());
        if (row.algorithm) {
            EXPECT_EQ(last["algorithm"], row.algorithm);
            EXPECT_TRUE(last["verified"].get<bool>());
        }
        EXPECT_EQ((*report)["error"], nullptr);
        EXPECT_EQ(testsupport::HostilePeer::countMessages(*report, 90), 1); // one session opened
        EXPECT_EQ((*report)["disconnect"]["code"], 11);
    }
}

// Only that the harness finds a hostile connection's report once it ended;
// what the client must do about a stray NEWKEYS is for the transport's tests.
TEST_F(HostilePeerTest, AStrayNewKeysConnectionLeavesItsReport) {
    const std::string user = peer_->user("stray-newkeys");
    const auto client = builder(user).withPassword("any password").build();
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    testsupport::eventually([&] { return !client->getConnection()->isConnected(); }, 5s);
    close(*client);

    const auto report = peer_->report(user);
    ASSERT_TRUE(report) << peer_->log();
    EXPECT_EQ((*report)["scenario"], "stray-newkeys");
    ASSERT_FALSE((*report)["events"].empty());
    EXPECT_EQ((*report)["events"][0]["event"], "stray NEWKEYS");
    EXPECT_NE((*report)["ended_by"], nullptr);
}

// A NEWKEYS outside any key exchange, after the sign-in: the client answers
// with DISCONNECT 2 and nothing else, installs no keys, and its connection ends
// at once with the reason recorded, instead of failing later on the next packet.
TEST_F(HostilePeerTest, AStrayNewKeysEndsTheConnectionWithDisconnectTwo) {
    testsupport::ScratchDirectory logDir;
    peer_test::ProcessLogFile log(logDir / "process.log");
    const std::string user = peer_->user("stray-newkeys", "refused");
    const auto client = builder(user).withPassword("any password").build();
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    // The stray comes 1.5 s after the sign-in; well under any wait's 30 s.
    EXPECT_TRUE(testsupport::eventually([&] { return !client->getConnection()->isConnected(); }, 10s))
        << log.text();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return log.has("Sent SSH_MSG_DISCONNECT reason=2 Unexpected SSH_MSG_NEWKEYS"); }, 5s))
        << log.text();
    EXPECT_FALSE(log.has("exceeds")) << "no packet was read under wrong keys\n" << log.text();

    const auto report = peer_->report(user);
    ASSERT_TRUE(report) << peer_->log();
    EXPECT_EQ((*report)["events"][0]["event"], "stray NEWKEYS");
    EXPECT_EQ((*report)["disconnect"]["code"], 2) << report->dump();
    EXPECT_EQ((*report)["disconnect"]["text"], "Unexpected SSH_MSG_NEWKEYS");
    EXPECT_EQ(testsupport::HostilePeer::countMessages(*report, 3), 0) << "nothing answers it";
    EXPECT_EQ((*report)["error"], nullptr) << report->dump();
    close(*client);
}

// An RSA key signs in with "ssh-rsa" where server-sig-algs names it and no
// rsa-sha2-* (a server that takes only SHA-1 signatures), and with SHA-2 where
// the list has it.
TEST_F(HostilePeerTest, AnRsaKeySignsWithTheAlgorithmTheServersListAllows) {
    const auto key = user_key_test::makeKey(dir_.path(), "id_rsa", "rsa", 2048);
    testsupport::writeFile(dir_ / "known_hosts", peer_->knownHostsLine() + peer_->knownHostsLine("ssh-rsa-only"));
    const struct {
        const char* listener;
        std::string user;
        const char* serverSigAlgs;
        const char* algorithm;
    } rows[] = {
        {"ssh-rsa-only", peer_->user("rsa-sha1-only"), "ssh-rsa", "ssh-rsa"},
        {"main", peer_->user("honest", "rsa"), "ssh-ed25519,rsa-sha2-256,rsa-sha2-512,ssh-rsa", "rsa-sha2-512"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.listener);
        testsupport::ScratchDirectory logDir;
        peer_test::ProcessLogFile log(logDir / "process.log");
        const auto client = SshClient::SshClientBuilder::create()
                                .withTarget("127.0.0.1", peer_->port(row.listener))
                                .withConnectTimeout(20s)
                                .withUsername(row.user)
                                .withPrivateKeyFile(key)
                                .build();
        EXPECT_TRUE(client->isAuthenticated()) << log.text() << "\n" << peer_->log();
        EXPECT_EQ(log.count(std::string("Signing authentication request with ") + row.algorithm), 1) << log.text();
        close(*client);

        const auto report = peer_->report(row.user);
        ASSERT_TRUE(report) << peer_->log();
        EXPECT_EQ((*report)["server_sig_algs"], row.serverSigAlgs);
        EXPECT_EQ((*report)["auth_algorithms"], nlohmann::json::array({row.algorithm})) << report->dump();
        const auto& last = (*report)["auth"].back();
        EXPECT_EQ(last["algorithm"], row.algorithm);
        EXPECT_TRUE(last["verified"].get<bool>());
        EXPECT_TRUE(last["accepted"].get<bool>());
    }
}

// ---- The end of a connection ends every wait on it ---------------------------

// What a wait threw, and how long it took.
struct Ended {
    std::string text = "<no error>";
    std::chrono::steady_clock::duration took{};
};

Ended timed(const std::function<void()>& wait) {
    Ended out;
    const auto start = std::chrono::steady_clock::now();
    try {
        wait();
    } catch (const std::exception& e) {
        out.text = e.what();
    }
    out.took = std::chrono::steady_clock::now() - start;
    return out;
}

// Each kind of wait, held by a server that never answers it and a second
// after ends the connection, by DISCONNECT or by closing TCP: the wait fails
// soon after the end (its own time-out is 20 to 30 s), naming the end.
TEST_F(HostilePeerTest, TheEndOfTheConnectionEndsEveryWaitOnItAndNamesTheEnd) {
    using Wait = std::function<void()>;
    const auto session = [](const std::shared_ptr<SshClient>& client) { return client->openSessionChannel(20000); };
    // A session whose command the server accepted and never answers.
    const auto running = [&](const std::shared_ptr<SshClient>& client) {
        const auto channel = session(client);
        const auto started = channel->executeCommand("cat");
        started->waitFor(20000ms);
        EXPECT_TRUE(started->isSuccess());
        return channel;
    };
    const struct {
        const char* what;
        // Signs in (auth: does not) and answers the wait that blocks.
        std::function<Wait(const std::string& user)> prepare;
    } rows[] = {
        {"auth",
         [](const std::string& user) -> Wait {
             return [user] { builder(user).withPassword("any password").build(); };
         }},
        {"open",
         [&](const std::string& user) -> Wait {
             const std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
             return [client, session] { session(client); };
         }},
        {"request",
         [&](const std::string& user) -> Wait {
             const std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
             const auto channel = session(client);
             return [client, channel] { channel->executeCommand("cat")->waitFor(30000ms); };
         }},
        {"global",
         [](const std::string& user) -> Wait {
             const std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
             return [client] {
                 const auto connection = client->getConnection();
                 const auto protocol =
                     std::dynamic_pointer_cast<orvanta::ssh::ConnectionProtocol>(connection->getConnectionProtocol());
                 ASSERT_NE(protocol, nullptr);
                 protocol->sendGlobalRequestAndWait(
                     std::make_shared<common::ssh::GlobalRequest>("hostile-wait@example.com", connection), 30000ms);
             };
         }},
        {"window",
         [&](const std::string& user) -> Wait {
             const std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
             const auto channel = running(client);
             return [client, channel] {
                 const std::vector<uint8_t> bytes(1000, 'x');
                 channel->sendChannelDataAndBlock(bytes);
             };
         }},
        {"data",
         [&](const std::string& user) -> Wait {
             const std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
             const auto channel = running(client);
             const auto stream = channel->getInputStream();
             return [client, channel, stream] { readAll(*stream); };
         }},
        {"sftp",
         [](const std::string& user) -> Wait {
             const std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
             return [client] {
                 auto sftp = client::sftp::SftpClient::SftpClientBuilder::create()
                                 .withClient(*client)
                                 .withRemotePath("/tmp")
                                 .build();
                 sftp->ls();
             };
         }},
    };
    for (const std::string end : {"disconnect", "close"}) {
        for (const auto& row : rows) {
            const std::string user = peer_->user(std::string("stall-") + row.what + "-" + end);
            SCOPED_TRACE(user);
            const Wait wait = row.prepare(user);
            const auto ended = timed(wait);
            EXPECT_EQ(ended.text, end == "disconnect" ? "The connection was closed: hostile server goes away"
                                                      : "The connection was closed");
            // The server ends the connection a second after the wait began.
            EXPECT_LT(ended.took, 5s);
            const auto report = peer_->report(user);
            ASSERT_TRUE(report) << peer_->log();
            EXPECT_EQ((*report)["ended_by"], "server");
        }
    }
}

// A read blocked on a command that never writes, when the server's stray
// NEWKEYS arrives: our DISCONNECT 2 ends the connection and the read fails at
// once, naming what we refused.
TEST_F(HostilePeerTest, AWaitOnAConnectionWeRefusedNamesTheRefusal) {
    const std::shared_ptr<SshClient> client =
        builder(peer_->user("stray-newkeys", "waiting")).withPassword("any password").build();
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    const auto channel = client->openSessionChannel(20000);
    const auto started = channel->executeCommand("cat");
    started->waitFor(20000ms);
    ASSERT_TRUE(started->isSuccess());
    const auto stream = channel->getInputStream();
    const auto ended = timed([&] { readAll(*stream); });
    EXPECT_EQ(ended.text, "The connection was closed: Unexpected SSH_MSG_NEWKEYS");
    // The stray comes 1.5 s after the sign-in.
    EXPECT_LT(ended.took, 10s);
}

// The server confirms our session twice: the second confirmation (sender 777)
// ends the connection with DISCONNECT 2, and nothing goes to 777.
TEST_F(HostilePeerTest, ASecondConfirmationOfAChannelEndsTheConnection) {
    const std::string user = peer_->user("duplicate-confirm");
    const std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    const auto ended = timed([&] {
        const auto channel = client->openSessionChannel(20000);
        channel->allocatePseudoTerminal("xterm", 80, 24)->waitFor(30000ms);
    });
    EXPECT_EQ(ended.text, "The connection was closed: Unexpected channel open response for channel 0");
    EXPECT_LT(ended.took, 10s);
    const auto report = peer_->report(user);
    ASSERT_TRUE(report) << peer_->log();
    EXPECT_EQ((*report)["disconnect"]["code"], 2);
    EXPECT_EQ((*report)["disconnect"]["text"], "Unexpected channel open response for channel 0");
    for (const int id : {96, 97, 98}) EXPECT_EQ(testsupport::HostilePeer::countMessages(*report, id, 777), 0) << id;
}

// The server confirms the channel it opened for our remote forward once we
// confirmed it (sender 778): the connection ends with DISCONNECT 2 naming our
// channel. A confirmation for an id we never used is only logged.
TEST_F(HostilePeerTest, AConfirmationForAChannelTheServerOpenedEndsTheConnection) {
    using Permission = common::forwarding::ForwardingPolicy::ForwardingPermission;
    tunnel_test::TargetServer target(tunnel_test::TargetServer::echo);
    std::shared_ptr<common::policy::Policy> tunnels =
        common::forwarding::ForwardingPolicy::ForwardingPolicyBuilder().addPermissions(Permission::TCP).build();
    const std::string foreignUser = peer_->user("foreign-confirm");
    const std::shared_ptr<SshClient> client =
        builder(foreignUser).withPassword("any password").withPolicies({tunnels}).build();
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    const auto handle = client->bindRemote(common::forwarding::ForwardingRequest::ForwardingRequestBuilder()
                                               .withBindAddress("127.0.0.1")
                                               .withBindPort(0)
                                               .withDestination("127.0.0.1", target.port())
                                               .build());
    EXPECT_TRUE(testsupport::eventually([&] { return !client->getConnection()->isConnected(); }, 10s));
    handle->close(true);
    const auto report = peer_->report(foreignUser);
    ASSERT_TRUE(report) << peer_->log();
    EXPECT_EQ((*report)["disconnect"]["code"], 2);
    EXPECT_EQ((*report)["disconnect"]["text"].get<std::string>().rfind("Unexpected channel open response for channel ", 0),
              0u)
        << (*report)["disconnect"];
    EXPECT_EQ((*report)["open_confirmations"], 1); // the forwarded channel was ours to confirm

    const std::string unknownUser = peer_->user("unknown-confirm");
    const std::shared_ptr<SshClient> unknown = builder(unknownUser).withPassword("any password").build();
    EXPECT_EQ(exec(*unknown, "echo hi"), "hi\n");
    EXPECT_TRUE(unknown->getConnection()->isConnected());
    close(*unknown);
    const auto logged = peer_->report(unknownUser);
    ASSERT_TRUE(logged) << peer_->log();
    EXPECT_EQ((*logged)["disconnect"]["code"], 11);
}

// The server accepts a remote forward and opens its channel in the same
// write, as a connection reaching the new listener at once would: the channel
// finds the forward (for a fixed port, for the port the reply names, and for a
// Unix socket), and the server's bytes reach the destination and come back.
TEST_F(HostilePeerTest, AChannelOpenedWithTheForwardsAcceptanceFindsTheForward) {
    using Permission = common::forwarding::ForwardingPolicy::ForwardingPermission;
    using Builder = common::forwarding::ForwardingRequest::ForwardingRequestBuilder;
    std::shared_ptr<common::policy::Policy> tunnels =
        common::forwarding::ForwardingPolicy::ForwardingPolicyBuilder()
            .addPermissions(Permission::TCP, Permission::UNIX_DOMAIN_SOCKET)
            .build();
    tunnel_test::TargetServer tcpTarget(tunnel_test::TargetServer::echo);
    const auto unixPath = (dir_ / "target.sock").string();
    tunnel_test::TargetServer unixTarget(unixPath, tunnel_test::TargetServer::echo);
    const auto tcpAt = [&](int32_t port) {
        return Builder().withBindAddress("127.0.0.1").withBindPort(port).withDestination("127.0.0.1", tcpTarget.port());
    };
    const struct {
        const char* name;
        std::shared_ptr<const common::forwarding::ForwardingRequest> request;
        const char* type;
        std::optional<int32_t> port; // the fixed port asked for
        const tunnel_test::TargetServer& target;
    } rows[] = {
        {"fixed", tcpAt(5555).build(), "forwarded-tcpip", 5555, tcpTarget},
        {"any", tcpAt(0).build(), "forwarded-tcpip", std::nullopt, tcpTarget},
        {"unix", Builder().withBindPath("/hostile/remote.sock").withDestinationPath(unixPath).build(),
         "forwarded-streamlocal@openssh.com", std::nullopt, unixTarget},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user = peer_->user("forward-at-once", row.name);
        const int accepted = row.target.accepted();
        const std::shared_ptr<SshClient> client =
            builder(user).withPassword("any password").withPolicies({tunnels}).build();
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        const auto handle = client->bindRemote(row.request);
        const auto report = peer_->report(user); // the server ends the connection once its channel is done
        ASSERT_TRUE(report) << peer_->log();
        ASSERT_EQ((*report)["forwards"].size(), 1u) << *report;
        const auto& forward = (*report)["forwards"][0];
        EXPECT_EQ(forward["type"], row.type);
        EXPECT_EQ(forward["outcome"], "confirmed");
        EXPECT_EQ(forward["received"], "through the tunnel\n");
        EXPECT_EQ(row.target.accepted(), accepted + 1);
        if (row.request->protocol() == common::forwarding::ForwardingRequest::Protocol::TCP) {
            // For port 0 the server chose one and named it in the reply and in the open.
            ASSERT_TRUE(handle->boundPort());
            EXPECT_EQ(forward["port"], *handle->boundPort());
            if (row.port) EXPECT_EQ(*handle->boundPort(), *row.port);
            else EXPECT_GT(*handle->boundPort(), 0);
        }
        handle->close(true);
    }
}

// A scenario the server's table does not have fails here before any
// connection; one that signs in with such a name anyway is refused with no
// method left to try, and its report and the server's log name it.
TEST_F(HostilePeerTest, AScenarioNotInTheTableIsRefused) {
    EXPECT_EQ(peer_->user("stall-open-close", 2.5, "row"), "stall-open-close-2.5:row");
    const struct {
        const char* name;
        std::function<std::string()> user;
    } named[] = {
        {"Unknown", [] { return peer_->user("no-such-scenario"); }},
        {"SecondsNotTaken", [] { return peer_->user("honest", 5); }},
        {"ResumeOnlyForTheWindow", [] { return peer_->user("stall-open-resume"); }},
    };
    for (const auto& row : named) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(row.user(), std::invalid_argument);
    }

    const struct {
        const char* user;
        const char* scenario; // the name without its tag
    } signedIn[] = {
        {"no-such-scenario:row", "no-such-scenario"},
        {"honest-5", "honest-5"},
        {"stall-open-resume-3", "stall-open-resume-3"},
    };
    for (const auto& row : signedIn) {
        SCOPED_TRACE(row.user);
        const auto refused = timed([&] { builder(row.user).withPassword("any password").build(); });
        EXPECT_EQ(refused.text, "Authentication failed");
        const auto report = peer_->report(row.user);
        ASSERT_TRUE(report) << peer_->log();
        const std::string text = std::string("no scenario \"") + row.scenario + "\" in the table: sign-in refused";
        EXPECT_EQ((*report)["scenario"], nullptr);
        EXPECT_EQ((*report)["error"], text);
        EXPECT_FALSE((*report)["authenticated"].get<bool>());
        EXPECT_NE(peer_->log().find(text), std::string::npos) << peer_->log();
    }
}

} // namespace
