// Re-keys and idle handling of the client against real servers started here on
// free loopback ports: dropbear re-keyed by our limits under strict key
// exchange; paramiko re-keying from its side and from ours without it, and
// presenting another host key on re-key; dropbear behind a relay that stops
// passing the server's bytes during a re-key; sshd seeing our idle tick and
// our keep-alives.
#include "client/TransportProtocolClient.hpp"

#include "ClientPeerSupport.hpp"
#include "common/events/EventCodes.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/LivePeers.hpp"
#include "peers/ParamikoPeer.hpp"
#include "peers/TamperRelay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;
using client_peer_test::ClientSession;
using common::events::EventCodes;
using peer_test::ProcessLogFile;
using testsupport::Server;

constexpr std::size_t BURST_BYTES = 30 * 1024;

int countMatches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// An IGNORE that notes how many exchanges had completed when it went out.
class OrderProbe final : public common::sshd::SshMessage {
public:
    explicit OrderProbe(std::shared_ptr<transport_test::EventRecorder> events) : events_(std::move(events)) {}
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
        const uint8_t payload[] = {2, 0, 0, 0, 0};
        buffer.put(std::span<const uint8_t>(payload));
        return true;
    }
    void messageSent(uint64_t) override {
        completionsWhenSent.store(events_->count(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE));
        sent.store(true);
    }
    std::size_t heldBytes() const override { return 0; }
    std::atomic<bool> sent{false};
    std::atomic<int> completionsWhenSent{-1};

private:
    const std::shared_ptr<transport_test::EventRecorder> events_;
};

// A connection whose events are recorded from the start.
struct Recorded {
    ClientSession session;
    std::shared_ptr<transport_test::EventRecorder> events = std::make_shared<transport_test::EventRecorder>();
    Recorded() { session.context->setConnectionEventListener(events); }
    int completions() { return events->count(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE); }
    bool burstWritten() {
        return testsupport::eventually([&] { return session.transport()->queuedMessages() == 0; }, 60s);
    }
    // A re-key started by the test hook, and a general message posted while it runs:
    // the message goes out only after the completion event.
    void rekeyWithProbe() {
        const int before = completions();
        auto probe = std::make_shared<OrderProbe>(events);
        session.transport()->testStartKeyExchange();
        session.transport()->postMessage(probe);
        ASSERT_TRUE(testsupport::eventually([&] { return probe->sent.load(); }, 20s));
        EXPECT_GT(probe->completionsWhenSent.load(), before);
    }
};

struct LimitCase {
    const char* name;
    const char* setting;
    const char* value;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class ClientRekeyDropbear : public testing::TestWithParam<LimitCase> {};

// dropbear answers a re-key before authentication; strict key exchange resets
// both sequence numbers at every NEWKEYS.
TEST_P(ClientRekeyDropbear, OurLimitsRekeyUnderStrictKexAndTrafficGoesOn) {
    const auto& c = GetParam();
    testsupport::LiveServer server(Server::DROPBEAR, "");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    ProcessLogFile log(server.dir / "process.log");
    testsupport::SettingsScope settings;
    settings.set(c.setting, c.value);
    Recorded run;
    ASSERT_EQ(run.session.trustKeyscan(server.port()), "");

    auto& future = run.session.connect(server.port());
    ASSERT_TRUE(future.isSuccess()) << client_peer_test::errorOf(future).message << "\n" << log.text();
    ASSERT_TRUE(run.session.transport()->keyExchange().isStrict());
    ASSERT_EQ(run.completions(), 1);

    run.session.transport()->testPostIgnores(200, BURST_BYTES);
    ASSERT_TRUE(run.burstWritten()) << log.text();
    EXPECT_TRUE(testsupport::eventually([&] { return run.completions() >= 2; }, 20s)) << log.text();
    run.rekeyWithProbe();
    // Another burst under the newest keys.
    run.session.transport()->testPostIgnores(50, BURST_BYTES);
    ASSERT_TRUE(run.burstWritten());
    ASSERT_TRUE(run.session.transport()->isConnected()) << log.text() << server.log();

    const int completions = run.completions();
    EXPECT_GE(completions, 3);
    const std::string text = log.text();
    EXPECT_EQ(countMatches(text, "Resetting INCOMING sequence from [0-9]+ to zero"), completions) << text;
    EXPECT_EQ(countMatches(text, "Resetting OUTGOING sequence from [0-9]+ to zero"), completions);
    EXPECT_EQ(countMatches(text, "Sent SSH_MSG_SERVICE_REQUEST ssh-userauth"), 1);

    const auto connection = run.session.connection();
    connection->setDisconnectWait(10s);
    connection->disconnect();
    EXPECT_TRUE(run.session.closed());
}

INSTANTIATE_TEST_SUITE_P(Limits, ClientRekeyDropbear,
                         testing::Values(LimitCase{"packets_100", "zentrope.MaxNumPacketsBeforeRekey", "100"},
                                         LimitCase{"bytes_1024000", "zentrope.MaxNumBytesBeforeRekey", "1024000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client's side of the matrix hook against dropbear.
TEST(ClientRekeyOnce, OneClientInitiatedRekeyInTheMiddleOfAConnection) {
    testsupport::LiveServer server(Server::DROPBEAR, "");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    ClientSession session;
    ASSERT_EQ(session.trustKeyscan(server.port()), "");
    ASSERT_TRUE(session.connect(server.port()).isSuccess());
    EXPECT_TRUE(client_peer_test::rekeyOnce(session));
    session.connection()->setDisconnectWait(10s);
    session.connection()->disconnect();
    EXPECT_TRUE(session.closed());
}

struct ParamikoCase {
    const char* name;
    bool serverRekeys; // Transport.renegotiate_keys() once "none" was answered
    bool swapHostKey;  // with another host key
    friend void PrintTo(const ParamikoCase& c, std::ostream* os) { *os << c.name; }
};

class ClientRekeyParamiko : public testing::TestWithParam<ParamikoCase> {};

// paramiko offers no strict key exchange: the sequence numbers run on across
// every NEWKEYS. A re-key that presents another host key ends the connection
// with DISCONNECT 9 although the exchange is in progress.
TEST_P(ClientRekeyParamiko, RekeysFromEitherSideAndRefusesAnotherHostKey) {
    const auto& c = GetParam();
    testsupport::ParamikoPeer::Options options;
    options.renegotiate = c.serverRekeys;
    if (c.swapHostKey) options.swapHostKeyType = "ed25519";
    testsupport::ParamikoPeer peer(options);
    if (const auto problem = peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::ScratchDirectory dir;
    ProcessLogFile log(dir / "process.log");
    testsupport::SettingsScope settings;
    if (!c.serverRekeys) settings.set("zentrope.MaxNumPacketsBeforeRekey", "100");
    Recorded run;
    // It serves one connection, so the line comes from the key made for it.
    testsupport::writeFile(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(peer.port()) + " " + peer.hostKeyLine());
    run.session.useKnownHosts(dir / "known_hosts");

    auto& future = run.session.connect(peer.port());
    ASSERT_TRUE(future.isSuccess()) << client_peer_test::errorOf(future).message << "\n" << log.text() << peer.log();
    const auto transport = run.session.transport();
    const auto connection = run.session.connection();
    EXPECT_FALSE(transport->keyExchange().isStrict());
    ASSERT_TRUE(connection->getHostKey());
    EXPECT_EQ(connection->getHostKey()->getFingerprint(), peer.hostKeyFingerprint());

    if (c.swapHostKey) {
        EXPECT_TRUE(run.session.closed()) << log.text();
        const auto report = peer.finish();
        ASSERT_TRUE(report.present) << peer.log();
        ASSERT_TRUE(report.disconnect) << peer.log();
        EXPECT_EQ(report.disconnect->code, 9u);
        EXPECT_EQ(report.disconnect->text, "The host key could not be verified.");
        ASSERT_TRUE(report.renegotiation);
        EXPECT_FALSE(report.renegotiation->ok);
        EXPECT_EQ(run.completions(), 1);
        const std::string text = log.text();
        EXPECT_NE(text.find("Could not verify host key"), std::string::npos) << text;
        EXPECT_NE(text.find("changed on re-key to " + peer.swapKeyFingerprint()), std::string::npos) << text;
        EXPECT_EQ(connection->getHostKey()->getFingerprint(), peer.hostKeyFingerprint()) << "the first key stays";
        return;
    }

    if (c.serverRekeys) {
        ASSERT_TRUE(testsupport::eventually([&] { return run.completions() >= 2; }, 20s)) << log.text() << peer.log();
    } else {
        transport->testPostIgnores(200, 64);
        ASSERT_TRUE(run.burstWritten());
        EXPECT_TRUE(testsupport::eventually([&] { return run.completions() >= 2; }, 20s)) << log.text();
    }
    run.rekeyWithProbe();
    transport->testPostIgnores(20, BURST_BYTES);
    ASSERT_TRUE(run.burstWritten());
    ASSERT_TRUE(transport->isConnected()) << log.text() << peer.log();
    EXPECT_EQ(countMatches(log.text(), "Resetting (INCOMING|OUTGOING) sequence"), 0);
    EXPECT_EQ(connection->getHostKey()->getFingerprint(), peer.hostKeyFingerprint());

    connection->setDisconnectWait(10s);
    connection->disconnect();
    EXPECT_TRUE(run.session.closed());
    const auto report = peer.finish();
    ASSERT_TRUE(report.present) << peer.log();
    ASSERT_TRUE(report.disconnect) << peer.log();
    EXPECT_EQ(report.disconnect->code, 11u);
    EXPECT_EQ(report.disconnect->text, "By Application");
    if (c.serverRekeys) {
        ASSERT_TRUE(report.renegotiation);
        EXPECT_TRUE(report.renegotiation->ok) << report.renegotiation->error;
        ASSERT_EQ(report.exchanges.size(), 2u);
        EXPECT_EQ(report.exchanges[1].hostKeySha256, report.exchanges[0].hostKeySha256);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientRekeyParamiko,
                         testing::Values(ParamikoCase{"server_initiated", true, false},
                                         ParamikoCase{"client_initiated_by_limits", false, false},
                                         ParamikoCase{"server_swaps_its_host_key", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's bytes stop once the test starts a re-key, so the exchange never
// ends; the application's close still puts its DISCONNECT on the wire at once.
TEST(ClientRekeyStall, TheApplicationsCloseEndsAConnectionStalledInARekey) {
    testsupport::LiveServer server(Server::DROPBEAR, "");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::TamperRelay relay(server.port(), testsupport::TamperRelay::Tamper::NONE);
    ASSERT_EQ(relay.start(), "");
    ProcessLogFile log(server.dir / "process.log");
    Recorded run;
    ASSERT_EQ(run.session.trustKeyscan(server.port(), "", relay.port()), "");
    ASSERT_TRUE(run.session.connect(relay.port()).isSuccess()) << log.text();

    relay.stallServer();
    const auto transport = run.session.transport();
    transport->testStartKeyExchange();
    transport->testPostIgnores(5, 64); // held by the exchange
    const auto connection = run.session.connection(); // waits the full 60 s unless the DISCONNECT goes out
    const auto started = std::chrono::steady_clock::now();
    connection->disconnect();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 20s) << "well before the 60-second wait";
    EXPECT_EQ(transport->getTransportState(), orvanta::ssh::TransportState::STATE_CLOSED);
    EXPECT_EQ(run.completions(), 1);
    EXPECT_TRUE(log.has("Sent SSH_MSG_DISCONNECT reason=11 By Application")) << log.text();

    const auto report = relay.finish();
    ASSERT_TRUE(report.present) << relay.log();
    EXPECT_TRUE(report.stalled);
    EXPECT_GT(report.clientBytesAfterStall, 0u); // our KEXINIT and the DISCONNECT
    // Ended, not timed out. Which end the relay sees close first is a race:
    // dropbear may close on the DISCONNECT before our socket's close reaches it.
    EXPECT_TRUE(report.closedBy == "client" || report.closedBy == "server") << report.closedBy;
    EXPECT_TRUE(testsupport::eventually([&] { return server.log().find("Disconnect received") != std::string::npos; },
                                        10s))
        << server.log();
}

// The authentication client's tick once the "none" answer is in, and the
// keep-alives on an otherwise quiet connection, as sshd logs them.
TEST(ClientIdleSshd, TheAuthenticationTickDisconnectsWithElevenAfterItsPeriod) {
    testsupport::LiveServer server(Server::SSHD, "LogLevel VERBOSE\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::SettingsScope settings;
    settings.set("zentrope.IdleAuthenticationTimeout", "2");
    ClientSession session;
    ASSERT_EQ(session.trustKeyscan(server.port()), "");
    ASSERT_TRUE(session.connect(server.port()).isSuccess());
    EXPECT_TRUE(session.closed());
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return std::regex_search(server.log(), std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11: "
                                                              "Idle unauthenticated connection"));
        },
        10s))
        << server.log();
}

TEST(ClientIdleSshd, KeepAlivesArriveEveryFewSecondsWhileNothingElseIsSent) {
    testsupport::LiveServer server(Server::SSHD, "LogLevel DEBUG3\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::SettingsScope settings;
    settings.set("zentrope.SendIgnorePacketOnIdle", "true");
    settings.set("zentrope.KeepAliveInterval", "1");
    ClientSession session;
    ASSERT_EQ(session.trustKeyscan(server.port()), "");
    ASSERT_TRUE(session.connect(server.port()).isSuccess());
    const auto since = server.log().size();
    const auto ignores = [&] {
        const std::string text = server.log().substr(since);
        return countMatches(text, "receive packet: type 2\\b");
    };
    EXPECT_TRUE(testsupport::eventually([&] { return ignores() >= 3; }, 20s)) << server.log().substr(since);
    const std::string text = server.log().substr(since);
    EXPECT_EQ(countMatches(text, "receive packet: type [0-9]+"), countMatches(text, "receive packet: type 2\\b"))
        << "nothing but keep-alives:\n" << text;
    EXPECT_TRUE(session.transport()->isConnected());
    session.connection()->setDisconnectWait(10s);
    session.connection()->disconnect();
    EXPECT_TRUE(session.closed());
}

} // namespace
