// The client against the scripted peer of tests/peers, plaintext before the
// first NEWKEYS: strict key exchange with and without the server's
// "kex-strict-s-v00@openssh.com", before and after the method's reply, a
// server KEXINIT before ours, and NEWKEYS before the server's reply.
#include "client/TransportProtocolClient.hpp"

#include "ClientPeerSupport.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/ScriptedPeer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using client_peer_test::ClientSession;
using peer_test::ProcessLogFile;
using testsupport::ScriptedPeer;
using Step = ScriptedPeer::Step;
using transport_test::putUint32;
using transport_test::sshString;
using transport_test::operator+;

const std::string STRICT_TEXT = "Strict KEX mode encountered a message that is not permitted at this time";

// A server KEXINIT that the client's defaults can meet with Curve25519.
Bytes serverKexInit(bool strict) {
    Bytes out{20};
    out.insert(out.end(), 16, 0x5a);
    out = out + sshString(std::string("curve25519-sha256") + (strict ? ",kex-strict-s-v00@openssh.com" : "")) +
          sshString("ssh-ed25519") + sshString("aes128-ctr") + sshString("aes128-ctr") + sshString("hmac-sha2-256") +
          sshString("hmac-sha2-256") + sshString("none") + sshString("none") + sshString("") + sshString("");
    out.push_back(0);
    putUint32(out, 0);
    return out;
}

Bytes ignore() { return Bytes{2} + sshString("padding"); }
Bytes unimplemented() {
    Bytes out{3};
    putUint32(out, 1);
    return out;
}
Bytes debug() { return Bytes{4, 1} + sshString("scripted debug") + sshString(""); }
Bytes extInfo() {
    Bytes out{7};
    putUint32(out, 1);
    return out + sshString("server-sig-algs") + sshString("ssh-ed25519,rsa-sha2-256");
}
Bytes unknownId() { return Bytes{200, 0, 0, 0, 0}; }
Bytes unusedKexId() { return Bytes{40, 0, 0, 0, 0}; } // of the key-exchange range, no method's

std::vector<int> ids(const ScriptedPeer::Report& report) {
    std::vector<int> out;
    for (const auto& p : report.packets) out.push_back(p.payload.empty() ? -1 : p.payload[0]);
    return out;
}
int count(const std::vector<int>& all, int id) {
    int n = 0;
    for (int i : all) n += i == id;
    return n;
}
// The reason and text of a DISCONNECT payload.
std::pair<uint32_t, std::string> disconnectOf(const Bytes& payload) {
    if (payload.size() < 9 || payload[0] != 1) return {0, ""};
    const uint32_t reason = (uint32_t{payload[1]} << 24) | (uint32_t{payload[2]} << 16) | (payload[3] << 8) | payload[4];
    const uint32_t length = (uint32_t{payload[5]} << 24) | (uint32_t{payload[6]} << 16) | (payload[7] << 8) | payload[8];
    if (payload.size() - 9 < length) return {reason, ""};
    return {reason, std::string(payload.begin() + 9, payload.begin() + 9 + length)};
}

// One connection of the client to a peer that runs the steps.
struct ScriptedRun {
    testsupport::ScratchDirectory dir;
    ProcessLogFile log{dir / "process.log"};
    std::optional<ScriptedPeer> peer;
    ClientSession session;
    ScriptedPeer::Report report;

    bool start(std::vector<Step> steps, double lingerSeconds) {
        peer.emplace(std::move(steps), lingerSeconds);
        const std::string problem = peer->start();
        if (!problem.empty()) ADD_FAILURE() << problem;
        return problem.empty();
    }
    void connect() {
        session.start(peer->port());
    }
    void finish() {
        report = peer->finish();
        ASSERT_TRUE(report.present) << peer->log();
    }
};

const std::string LINE = "SSH-2.0-Scripted_1.0\r\n";

struct StrictCase {
    const char* name;
    Bytes packet;             // sent after the server's KEXINIT
    const char* dispatchLine; // what handling it logs, null when nothing
    friend void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }
};

class ClientStrictKex : public testing::TestWithParam<StrictCase> {};

// With the server's strict name, any packet but the method's after its KEXINIT
// ends with DISCONNECT 2 and is not handled; nothing more is sent.
TEST_P(ClientStrictKex, AnotherPacketAfterTheServersKexInitEndsWithDisconnectTwo) {
    const auto& c = GetParam();
    ScriptedRun run;
    ASSERT_TRUE(run.start({ScriptedPeer::text(LINE), ScriptedPeer::packet(serverKexInit(true)),
                           ScriptedPeer::awaitPackets(2), ScriptedPeer::packet(c.packet), ScriptedPeer::awaitClose()},
                          3));
    run.connect();
    ASSERT_NO_FATAL_FAILURE(run.finish());
    const auto sent = ids(run.report);
    ASSERT_EQ(sent.size(), 3u) << run.log.text();
    EXPECT_EQ(sent[0], 20);
    EXPECT_EQ(sent[1], 30);
    EXPECT_EQ(disconnectOf(run.report.packets[2].payload), std::make_pair(2u, STRICT_TEXT));
    EXPECT_TRUE(run.report.closed);
    EXPECT_TRUE(run.report.rest.empty());
    // Handling it would have logged this line (the KEXINIT: a second time).
    if (c.dispatchLine) {
        const std::string line = c.dispatchLine;
        EXPECT_EQ(run.log.count(line), line == "Received SSH_MSG_KEX_INIT" ? 1 : 0) << run.log.text();
    }
    EXPECT_TRUE(run.session.context->getPolicy<common::policy::SignaturePolicy>()->getSupportedSignatures().empty());
    // The caller learns why at once instead of waiting out its own time-out.
    ASSERT_TRUE(run.session.future->waitFor(10000ms).isDone());
    EXPECT_FALSE(run.session.future->isSuccess());
    EXPECT_EQ(client_peer_test::errorOf(*run.session.future).message, STRICT_TEXT);
    EXPECT_EQ(client_peer_test::errorOf(*run.session.future).reason, common::ssh::SshException::PROTOCOL_VIOLATION);
}

// Without it the same packets are taken as usual and the exchange waits on.
TEST_P(ClientStrictKex, WithoutTheServersStrictNameTheSamePacketIsHandled) {
    const auto& c = GetParam();
    ScriptedRun run;
    ASSERT_TRUE(run.start({ScriptedPeer::text(LINE), ScriptedPeer::packet(serverKexInit(false)),
                           ScriptedPeer::awaitPackets(2), ScriptedPeer::packet(c.packet)},
                          2));
    run.connect();
    if (c.dispatchLine) {
        const std::string line = c.dispatchLine;
        EXPECT_TRUE(testsupport::eventually([&] { return run.log.count(line) == (line == "Received SSH_MSG_KEX_INIT" ? 2 : 1); }, 10s))
            << run.log.text();
    }
    ASSERT_NO_FATAL_FAILURE(run.finish());
    const auto sent = ids(run.report);
    ASSERT_GE(sent.size(), 2u) << run.log.text();
    EXPECT_EQ(sent[0], 20);
    EXPECT_EQ(sent[1], 30);
    EXPECT_EQ(count(sent, 1), 0) << run.log.text(); // no DISCONNECT
    EXPECT_EQ(run.log.count("Sent SSH_MSG_DISCONNECT reason=2 " + STRICT_TEXT), 0);
    if (c.packet[0] == 7) {
        EXPECT_EQ(run.session.context->getPolicy<common::policy::SignaturePolicy>()->getSupportedSignatures(),
                  (std::set<std::string>{"ssh-ed25519", "rsa-sha2-256"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ClientStrictKex,
    testing::Values(StrictCase{"ignore", ignore(), "Received SSH_MSG_IGNORE"},
                    StrictCase{"debug", debug(), "Received SSH_MSG_DEBUG"},
                    StrictCase{"unimplemented", unimplemented(), "Received SSH_MSG_UNIMPLEMENTED for sequence 1"},
                    StrictCase{"ext_info", extInfo(), "Received SSH_MSG_EXT_INFO"},
                    StrictCase{"second_kex_init", serverKexInit(true), "Received SSH_MSG_KEX_INIT"},
                    StrictCase{"unknown_id", unknownId(), "Sent SSH_MSG_UNIMPLEMENTED"},
                    StrictCase{"unused_kex_id", unusedKexId(), "Sent SSH_MSG_UNIMPLEMENTED"}),
    [](const auto& info) { return std::string(info.param.name); });

// After a reply that completes the exchange, and before the server's NEWKEYS:
// an id the method does not take ends the connection under strict key
// exchange, unanswered. Our NEWKEYS is out by then, so the DISCONNECT goes
// under our new keys, which the peer cannot read: our log tells what it was.
TEST(ClientStrictKexAfterTheReply, AnUnusedKexIdIsRefusedWithDisconnectTwo) {
    ScriptedRun run;
    const std::string line = LINE.substr(0, LINE.size() - 2);
    ASSERT_TRUE(run.start({ScriptedPeer::text(LINE), ScriptedPeer::packet(serverKexInit(true)),
                           ScriptedPeer::awaitPackets(2), ScriptedPeer::curve25519Reply(line, serverKexInit(true)),
                           ScriptedPeer::awaitPackets(3), ScriptedPeer::packet(unusedKexId()),
                           ScriptedPeer::awaitClose()},
                          3));
    run.session.useKnownHosts(run.session.knownHostsFile(), "accept-new");
    run.connect();
    ASSERT_TRUE(run.session.future->waitFor(10000ms).isDone());
    EXPECT_FALSE(run.session.future->isSuccess());
    EXPECT_EQ(client_peer_test::errorOf(*run.session.future).message, STRICT_TEXT);
    EXPECT_EQ(client_peer_test::errorOf(*run.session.future).reason, common::ssh::SshException::PROTOCOL_VIOLATION);
    EXPECT_TRUE(run.session.closed());
    ASSERT_NO_FATAL_FAILURE(run.finish());
    const auto sent = ids(run.report);
    ASSERT_GE(sent.size(), 3u) << run.log.text();
    EXPECT_EQ(std::vector<int>(sent.begin(), sent.begin() + 3), (std::vector<int>{20, 30, 21})) << "the reply passed";
    EXPECT_TRUE(testsupport::eventually(
        [&] { return run.log.count("Sent SSH_MSG_DISCONNECT reason=2 " + STRICT_TEXT) == 1; }, 10s))
        << run.log.text();
    EXPECT_EQ(run.log.count("Sent SSH_MSG_UNIMPLEMENTED"), 0) << run.log.text();
    EXPECT_TRUE(run.report.closed);
}

// A KEXINIT that is not the server's first packet: refused when it names
// strict key exchange, taken otherwise.
TEST(ClientStrictKexFirstPacket, AKexInitAfterAnotherPacketIsRefusedOnlyUnderStrictKex) {
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        ScriptedRun run;
        std::vector<Step> steps{ScriptedPeer::text(LINE), ScriptedPeer::packet(ignore()),
                                ScriptedPeer::packet(serverKexInit(strict)), ScriptedPeer::awaitPackets(2)};
        if (strict) steps.push_back(ScriptedPeer::awaitClose());
        ASSERT_TRUE(run.start(steps, strict ? 3 : 1));
        run.connect();
        ASSERT_NO_FATAL_FAILURE(run.finish());
        const auto sent = ids(run.report);
        if (strict) {
            // Our KEXINIT may have gone out with our line; no method message follows.
            ASSERT_FALSE(sent.empty()) << run.log.text();
            EXPECT_EQ(disconnectOf(run.report.packets.back().payload), std::make_pair(2u, STRICT_TEXT));
            EXPECT_EQ(count(sent, 30), 0);
            EXPECT_LE(count(sent, 20), 1);
        } else {
            ASSERT_GE(sent.size(), 2u) << run.log.text();
            EXPECT_EQ(sent[0], 20);
            EXPECT_EQ(sent[1], 30);
            EXPECT_EQ(count(sent, 1), 0);
        }
    }
}

// The server's line and KEXINIT in one write, before our line has arrived:
// one KEXINIT from us, then the method's first message.
TEST(ClientKexInitOrder, AServerKexInitBeforeOursGivesOneKexInit) {
    ScriptedRun run;
    ASSERT_TRUE(run.start({ScriptedPeer::withNext(ScriptedPeer::text(LINE)), ScriptedPeer::packet(serverKexInit(true)),
                           ScriptedPeer::awaitPackets(2), ScriptedPeer::pause(200)},
                          0));
    run.connect();
    ASSERT_NO_FATAL_FAILURE(run.finish());
    const auto sent = ids(run.report);
    ASSERT_GE(sent.size(), 2u) << run.log.text();
    EXPECT_EQ(sent[0], 20);
    EXPECT_EQ(sent[1], 30);
    EXPECT_EQ(count(sent, 20), 1);
    EXPECT_EQ(run.log.count("Posting SSH_MSG_KEX_INIT"), 1) << run.log.text();
}

// NEWKEYS before the reply: the method has not taken the server's reply, so
// the NEWKEYS is refused with DISCONNECT 2, installs nothing, and the connect
// fails with the reason.
TEST(ClientNewKeysEarly, NewKeysBeforeTheReplyEndsWithDisconnectTwo) {
    ScriptedRun run;
    ASSERT_TRUE(run.start({ScriptedPeer::text(LINE), ScriptedPeer::packet(serverKexInit(true)),
                           ScriptedPeer::awaitPackets(2), ScriptedPeer::packet(Bytes{21}), ScriptedPeer::awaitClose()},
                          3));
    run.connect();
    ASSERT_TRUE(run.session.future->waitFor(20000ms).isDone());
    EXPECT_FALSE(run.session.future->isSuccess());
    EXPECT_EQ(client_peer_test::errorOf(*run.session.future).message, "Unexpected SSH_MSG_NEWKEYS");
    EXPECT_EQ(client_peer_test::errorOf(*run.session.future).reason, common::ssh::SshException::PROTOCOL_VIOLATION);
    EXPECT_FALSE(run.log.has("Failed to create transport component")) << run.log.text();
    EXPECT_TRUE(run.session.closed());
    ASSERT_NO_FATAL_FAILURE(run.finish());
    EXPECT_EQ(ids(run.report), (std::vector<int>{20, 30, 1})) << run.log.text();
    EXPECT_EQ(disconnectOf(run.report.packets.back().payload), std::make_pair(2u, std::string("Unexpected SSH_MSG_NEWKEYS")));
    EXPECT_TRUE(run.report.rest.empty());
    EXPECT_TRUE(run.report.closed);
}

// A peer that sends its line and KEXINIT and then nothing: the time-out for
// connections whose first exchange has not completed ends it with DISCONNECT 11
// once more than IdleAuthenticationTimeout seconds have passed without traffic.
TEST(ClientIdleUnauthenticated, AStalledFirstExchangeEndsWithElevenAfterTheTimeOut) {
    testsupport::SettingsScope settings;
    settings.set("zentrope.IdleAuthenticationTimeout", "2");
    ScriptedRun run; // its context reads the setting
    ASSERT_TRUE(run.start({ScriptedPeer::text(LINE), ScriptedPeer::packet(serverKexInit(true)),
                           ScriptedPeer::awaitPackets(2), ScriptedPeer::awaitClose()},
                          10));
    const auto started = std::chrono::steady_clock::now();
    run.connect();
    EXPECT_TRUE(run.session.closed());
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_NO_FATAL_FAILURE(run.finish());
    const auto sent = ids(run.report);
    EXPECT_EQ(sent, (std::vector<int>{20, 30, 1})) << run.log.text();
    ASSERT_FALSE(run.report.packets.empty());
    EXPECT_EQ(disconnectOf(run.report.packets.back().payload),
              std::make_pair(11u, std::string("Remote exceeded idle timeout of 2 seconds for unauthenticated connections")));
    EXPECT_FALSE(run.session.future->isSuccess());
}

} // namespace
