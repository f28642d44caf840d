// The client against real servers started here on free loopback ports:
// OpenSSH's sshd and dropbear with their default algorithms and with each
// Curve25519 name forced through Kex; and sshd behind the tamper relay, which
// flips one byte of its KEX_ECDH_REPLY. Each checks the host key under
// "strict" against a known_hosts file that ssh-keyscan made for it.
#include "client/TransportProtocolClient.hpp"

#include "ClientPeerSupport.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TamperRelay.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using client_peer_test::ClientSession;
using client_peer_test::SSHD_SIGNATURES;
using peer_test::ProcessLogFile;
using testsupport::TamperRelay;

using testsupport::Server;

// One row of the table. A null kex or compression leaves that setting untouched, so the client
// offers its default list, and the test skips the checks that depend on a forced name.
struct LiveCase {
    const char* name;
    Server server;
    const char* kex;         // forced through Kex, or null for the defaults
    const char* compression; // forced through Compressions, or null
    // GoogleTest finds this friend by argument-dependent lookup and prints the row's name in its
    // messages rather than the struct's raw bytes.
    friend void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }
};

struct LiveServer : testsupport::LiveServer {
    explicit LiveServer(Server s) : testsupport::LiveServer(s, "LogLevel VERBOSE\n") {}
    // Both offer ssh-ed25519, which the client prefers.
    std::string fingerprint() const {
        return server == Server::SSHD ? sshd.hostKeyFingerprint() : dropbear.hostKeyFingerprint("ed25519");
    }
    // Reads the log anew on each poll for up to 10 s, because the server is a process of its own
    // and may write its line after the client has already closed.
    bool logHas(const std::regex& line) const {
        return testsupport::eventually([&] { return std::regex_search(log(), line); }, 10s);
    }
};


class ClientLive : public testing::TestWithParam<LiveCase> {};

TEST_P(ClientLive, ConnectsAfterTheNoneAnswerWithTheServersHostKeyAndDisconnects) {
    const auto& c = GetParam();
    LiveServer server(c.server);
    // start() returns an empty string on success and otherwise the reason, so a machine that
    // cannot run this server skips the row instead of failing it.
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    // The file lies in the server's directory, so the server is declared first and outlives the
    // log.
    ProcessLogFile log(server.dir / "process.log");
    testsupport::SettingsScope settings;
    // The forced names are set before ClientSession is built, so that its context is created with
    // them in place.
    if (c.kex) settings.set("zentrope.Kex", c.kex);
    if (c.compression) settings.set("zentrope.Compressions", c.compression);
    ClientSession session;
    ASSERT_EQ(session.trustKeyscan(server.port()), "");

    auto& future = session.connect(server.port());
    // Checked apart from success, so that a connect that never finished is told from one that
    // finished with an error.
    ASSERT_TRUE(future.isDone()) << log.text();
    ASSERT_TRUE(future.isSuccess()) << client_peer_test::errorOf(future).message << "\n" << log.text();
    // Completed by the first answer to "none", after SERVICE_ACCEPT.
    EXPECT_TRUE(log.has("Sent SSH_MSG_SERVICE_REQUEST ssh-userauth")) << log.text();
    EXPECT_TRUE(log.has("Starting Authentication Protocol"));
    const std::string text = log.text();
    EXPECT_NE(text.find("SSH_MSG_USERAUTH_FAILURE received auths="), std::string::npos) << text;
    if (c.kex) {
        EXPECT_TRUE(log.has(std::string("Negotiated Key Exchange: ") + c.kex)) << text;
    }

    const auto connection = session.connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->getHostKey());
    // The algorithm comes first: fingerprint() asks dropbear for its ed25519 key, so the
    // comparison below means something only when that type was negotiated.
    EXPECT_EQ(connection->getHostKey()->getAlgorithm(), "ssh-ed25519");
    const std::string expected = server.fingerprint();
    // An empty string means that no fingerprint was obtained, which should stop the test here and
    // not show up as a mismatch.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(connection->getHostKey()->getFingerprint(), expected);

    if (c.server == Server::SSHD) {
        // sshd sends EXT_INFO after its NEWKEYS, before it accepts the service.
        const auto policy = session.context->getPolicy<common::policy::SignaturePolicy>();
        // No wait is needed: EXT_INFO precedes the answer to "none" that completed the future, so
        // the policy has been filled by now.
        EXPECT_EQ(policy->getSupportedSignatures(), SSHD_SIGNATURES);
    }
    if (c.compression) {
        EXPECT_TRUE(log.has("Deferring outgoing zlib@openssh.com compression until after authentication")) << text;
        EXPECT_TRUE(log.has("Deferring incoming zlib@openssh.com compression until after authentication")) << text;
        EXPECT_TRUE(log.has("Negotiated Compression CS: zlib@openssh.com"));
        EXPECT_TRUE(log.has("Negotiated Compression SC: zlib@openssh.com"));
    }

    connection->setDisconnectWait(10s);
    connection->disconnect();
    EXPECT_TRUE(session.closed()) << log.text();
    if (c.server == Server::SSHD) {
        // Reason 11 is SSH_DISCONNECT_BY_APPLICATION. The client's source port differs from run to
        // run, hence the digit pattern.
        EXPECT_TRUE(server.logHas(std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11: By Application")))
            << server.log();
    }
    // The connection manager is reached through a static call and shared by the tests of this
    // process, so a connection left behind here would also spoil the count in a later test.
    EXPECT_TRUE(testsupport::eventually(
        [] { return client::SshClientContext::getConnectionManager().getConnectionCount() == 0; }, 10s));
}

// Each server gets the defaults, both Curve25519 names and delayed compression. The names become
// test name suffixes, which must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Servers, ClientLive,
    testing::Values(LiveCase{"sshd", Server::SSHD, nullptr, nullptr},
                    LiveCase{"sshd_curve25519_sha256", Server::SSHD, "curve25519-sha256", nullptr},
                    LiveCase{"sshd_curve25519_sha256_libssh", Server::SSHD, "curve25519-sha256@libssh.org", nullptr},
                    LiveCase{"sshd_zlib_openssh", Server::SSHD, nullptr, "zlib@openssh.com"},
                    LiveCase{"dropbear", Server::DROPBEAR, nullptr, nullptr},
                    LiveCase{"dropbear_curve25519_sha256", Server::DROPBEAR, "curve25519-sha256", nullptr},
                    LiveCase{"dropbear_curve25519_sha256_libssh", Server::DROPBEAR, "curve25519-sha256@libssh.org",
                             nullptr},
                    LiveCase{"dropbear_zlib_openssh", Server::DROPBEAR, nullptr, "zlib@openssh.com"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TamperCase {
    const char* name;
    TamperRelay::Tamper tamper;
    friend void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }
};

class ClientTamper : public testing::TestWithParam<TamperCase> {};

// One flipped byte in the server's reply: DISCONNECT 9 before any service
// request, no NEWKEYS from us, and the connect future fails with the error.
TEST_P(ClientTamper, AFlippedByteInTheReplyEndsWithDisconnectNineAndNoNewKeys) {
    const auto& c = GetParam();
    LiveServer server(Server::SSHD);
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    // The client dials the relay's port and the relay forwards to sshd, so the server has to be
    // running first.
    TamperRelay relay(server.port(), c.tamper);
    ASSERT_EQ(relay.start(), "");
    ProcessLogFile log(server.dir / "process.log");
    testsupport::SettingsScope settings;
    settings.set("zentrope.Kex", "curve25519-sha256"); // a reply of KEX_ECDH_REPLY's form
    ClientSession session;
    // The key is scanned from sshd directly but recorded for the relay's port, the one the client
    // dials and looks up under "strict".
    ASSERT_EQ(session.trustKeyscan(server.port(), "", relay.port()), ""); // the signature alone fails

    auto& future = session.connect(relay.port());
    ASSERT_TRUE(future.isDone()) << log.text();
    EXPECT_FALSE(future.isSuccess());
    const auto error = client_peer_test::errorOf(future);
    EXPECT_EQ(error.reason, common::ssh::SshException::KEY_EXCHANGE_FAILED) << error.message;
    EXPECT_NE(log.text().find("Could not verify host key"), std::string::npos) << log.text();
    EXPECT_TRUE(session.closed()) << log.text();

    // Taken after the session has closed, so that the report includes the client's final
    // DISCONNECT.
    const auto report = relay.finish();
    ASSERT_TRUE(report.present) << relay.log();
    EXPECT_TRUE(report.tampered);
    EXPECT_EQ(report.error, "");
    ASSERT_FALSE(report.clientPackets.empty());
    const auto& last = report.clientPackets.back();
    // Message 1 is SSH_MSG_DISCONNECT and reason 9 is HOST_KEY_NOT_VERIFIABLE. The relay can read
    // both because the client never switched to encryption.
    EXPECT_EQ(last.id, 1);
    EXPECT_EQ(last.reason, 9u);
    EXPECT_EQ(last.text, "The host key could not be verified.");
    EXPECT_FALSE(report.clientNewKeys);
    // Message 21 is NEWKEYS, 20 is KEXINIT and 30 is KEX_ECDH_INIT: the client began exactly one
    // exchange and did not try again after the failure.
    EXPECT_EQ(report.countClient(21), 0);
    EXPECT_EQ(report.countClient(5), 0); // no SERVICE_REQUEST
    EXPECT_EQ(report.countClient(20), 1);
    EXPECT_EQ(report.countClient(30), 1);
    EXPECT_TRUE(server.logHas(std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:9: The host key could not be verified\\.")))
        << server.log();
}

// The relay itself passes an untouched connection through.
TEST(ClientTamperRelay, AnUntouchedConnectionGoesThrough) {
    LiveServer server(Server::SSHD);
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    // The control for the tamper rows: with the same relay and key exchange but no flipped byte,
    // the connect must succeed, so the failures there come from the flip.
    TamperRelay relay(server.port(), TamperRelay::Tamper::NONE);
    ASSERT_EQ(relay.start(), "");
    ProcessLogFile log(server.dir / "process.log");
    testsupport::SettingsScope settings;
    settings.set("zentrope.Kex", "curve25519-sha256");
    ClientSession session;
    ASSERT_EQ(session.trustKeyscan(server.port(), "", relay.port()), "");

    auto& future = session.connect(relay.port());
    ASSERT_TRUE(future.isDone());
    EXPECT_TRUE(future.isSuccess()) << client_peer_test::errorOf(future).message << "\n" << log.text();
    session.connection()->setDisconnectWait(10s);
    session.connection()->disconnect();
    EXPECT_TRUE(session.closed());
    const auto report = relay.finish();
    ASSERT_TRUE(report.present) << relay.log();
    EXPECT_FALSE(report.tampered);
    // NEWKEYS from both sides shows that the exchange ran to its end, where a tampered one stops
    // before the client's.
    EXPECT_TRUE(report.clientNewKeys);
    EXPECT_TRUE(report.serverNewKeys);
}

// Either byte is enough: the signature covers the exchange hash, and the host key is part of that
// hash, so changing the key breaks verification just as changing the signature does.
INSTANTIATE_TEST_SUITE_P(Rows, ClientTamper,
                         testing::Values(TamperCase{"signature", TamperRelay::Tamper::SIGNATURE},
                                         TamperCase{"host_key", TamperRelay::Tamper::HOST_KEY}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
