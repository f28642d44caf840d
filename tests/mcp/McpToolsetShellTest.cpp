// shell_open against ProFTPD's mod_sftp, which serves file transfer only: a
// command is refused with "Shell/exec start request failed.", the channel is
// closed and nothing is registered; against a server that ends the connection
// while shell_open waits, the call fails soon, naming the end. shell_write on
// a window the server keeps shut fails at the reply bound, saying how much it
// sent, and the shell goes on; a command silent for longer than the bound
// still answers. The other shell cases run end to end.
#include "mcp/McpToolset.hpp"

#include "client/KnownHosts.hpp"
#include "client/SshClientContext.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/SettingsScope.hpp"
#include "McpSshdSupport.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "peers/HostilePeer.hpp"
#include "peers/ProftpdPeer.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mcp {
namespace {

using namespace std::chrono_literals;
using Json = McpToolset::Json;

// The hostile server, with its host key the only one trusted.
struct TrustedHostilePeer {
    testsupport::HostilePeer peer;
    testsupport::ScratchDirectory dir;
    testsupport::SettingsScope settings;

    std::string start() {
        if (auto problem = peer.start(); !problem.empty()) return problem;
        testsupport::writeFile(dir.path() / "known_hosts", peer.knownHostsLine());
        settings.set(client::KnownHosts::FILE_SETTING, (dir.path() / "known_hosts").string());
        settings.set(client::KnownHosts::POLICY_SETTING, "strict");
        return {};
    }
};

TEST(McpToolsetShellTest, ProftpdRefusesTheCommandAndNothingIsRegistered) {
    if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
    testsupport::ScratchDirectory keys, dir;
    const auto key = user_key_test::makeKey(keys.path(), "id_ed25519", "ed25519");
    testsupport::ProftpdPeer proftpd(dir.path(), {"ed25519"});
    proftpd.setAuthorizedKeys(testsupport::TEST_USER, {key.string() + ".pub"});
    if (const auto problem = proftpd.start(); !problem.empty()) GTEST_SKIP() << problem;
    const auto scan = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(proftpd.port()) +
                                              " 127.0.0.1 2>/dev/null");
    ASSERT_TRUE(scan && !scan->empty());
    testsupport::writeFile(keys.path() / "known_hosts", *scan);
    testsupport::SettingsScope settings;
    settings.set(client::KnownHosts::FILE_SETTING, (keys.path() / "known_hosts").string());
    settings.set(client::KnownHosts::POLICY_SETTING, "strict");
    auto client = client::SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", proftpd.port())
                      .withUsername(testsupport::TEST_USER)
                      .withConnectTimeout(20s)
                      .withPrivateKeyFile(key)
                      .build();
    ASSERT_TRUE(client->isAuthenticated()) << proftpd.log();
    HandleRegistry registry;
    const auto sshId = registry.registerSsh(client);
    const auto result = McpToolset::shellOpen(
        Json{{"sshHandle", sshId}, {"pty", false}, {"command", "echo hi"}, {"timeoutMs", 20000}}, registry);
    EXPECT_TRUE(result.isError);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0]["text"], "Shell/exec start request failed.");
    EXPECT_TRUE(registry.snapshot()["shell"].empty());
    registry.close();
}

// The server leaves the channel open or its pty request unanswered and ends
// the connection a second later, or confirms the channel twice (our
// DISCONNECT 2 ends it): shell_open fails soon after, naming the end (the
// server's words, or our refusal's), well before its 30 s wait.
TEST(McpToolsetShellTest, ShellOpenFailsWithTheEndOfItsConnection) {
    TrustedHostilePeer hostile;
    if (const auto problem = hostile.start(); !problem.empty()) GTEST_SKIP() << problem;
    auto& peer = hostile.peer;
    const struct {
        std::string user;
        const char* text;
    } rows[] = {
        {peer.user("stall-open-disconnect"), "shell_open failed: The connection was closed: hostile server goes away"},
        {peer.user("stall-request-close"), "shell_open failed: The connection was closed"},
        {peer.user("duplicate-confirm"),
         "shell_open failed: The connection was closed: Unexpected channel open response for channel 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        auto client = client::SshClient::SshClientBuilder::create()
                          .withTarget("127.0.0.1", peer.port())
                          .withUsername(row.user)
                          .withConnectTimeout(20s)
                          .withPassword("any password")
                          .build();
        ASSERT_TRUE(client->isAuthenticated()) << peer.log();
        HandleRegistry registry;
        const auto sshId = registry.registerSsh(client);
        const auto started = std::chrono::steady_clock::now();
        const auto result = McpToolset::shellOpen(Json{{"sshHandle", sshId}}, registry);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_TRUE(result.isError);
        ASSERT_EQ(result.content.size(), 1u);
        EXPECT_EQ(result.content[0]["text"], row.text);
        EXPECT_TRUE(registry.snapshot()["shell"].empty());
        registry.close();
        const auto report = peer.report(row.user);
        ASSERT_TRUE(report) << peer.log();
        // Nothing went to the id of the second confirmation.
        EXPECT_EQ(testsupport::HostilePeer::countMessages(*report, 97, 777), 0);
    }
}

// The server accepts a command on a window of 0 and opens it 3 s later:
// shell_write fails at the 2 s bound with the window's text and what it had
// sent; the shell stays registered and open, and a later write reaches the
// command, which copies it back.
TEST(McpToolsetShellTest, ShellWriteOnAShutWindowFailsAtTheReplyBoundAndTheShellGoesOn) {
    TrustedHostilePeer hostile;
    if (const auto problem = hostile.start(); !problem.empty()) GTEST_SKIP() << problem;
    auto& peer = hostile.peer;
    std::shared_ptr<client::SshClient> client = client::SshClient::SshClientBuilder::create()
                                                    .withTarget("127.0.0.1", peer.port())
                                                    .withUsername(peer.user("stall-window-resume", 3))
                                                    .withConnectTimeout(20s)
                                                    .withPassword("any password")
                                                    .build();
    ASSERT_TRUE(client->isAuthenticated()) << peer.log();
    client->getContext()->setReplyTimeoutSeconds(2);
    HandleRegistry registry;
    const auto sshId = registry.registerSsh(client);
    const auto opened =
        McpToolset::shellOpen(Json{{"sshHandle", sshId}, {"pty", false}, {"command", "cat"}}, registry);
    ASSERT_FALSE(opened.isError) << opened.content[0]["text"];
    const std::string shellId = opened.structuredContent["shellHandle"];
    const auto channel = registry.shell(shellId);

    const auto started = std::chrono::steady_clock::now();
    const auto failed = McpToolset::shellWrite(Json{{"shellHandle", shellId}, {"data", "hello"}}, registry);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(failed.isError);
    ASSERT_EQ(failed.content.size(), 1u);
    EXPECT_EQ(failed.content[0]["text"], "shell_write failed: The server did not answer within 2000 ms: window space "
                                         "on channel " + std::to_string(channel->getLocalId()) +
                                             "; 0 of 6 bytes were sent");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(registry.shell(shellId), channel);
    EXPECT_TRUE(channel->isOpen());

    const auto written = McpToolset::shellWrite(Json{{"shellHandle", shellId}, {"data", "again"}}, registry);
    ASSERT_FALSE(written.isError) << written.content[0]["text"];
    EXPECT_EQ(written.structuredContent["bytesWritten"], 6);
    std::string echoed;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (echoed.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        const auto read = McpToolset::shellRead(Json{{"shellHandle", shellId}}, registry);
        ASSERT_FALSE(read.isError) << read.content[0]["text"];
        echoed += read.structuredContent["stdout"].get<std::string>();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(echoed, "again\n");
    registry.close();
}

// Honest slow work is not cut short: a command that prints nothing for longer
// than the 2 s bound, then answers, is read to its end, and a write into its
// silence goes through.
TEST(McpToolsetShellTest, ACommandSilentForLongerThanTheReplyBoundStillAnswers) {
    if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
    testsupport::ScratchDirectory keys;
    const auto key = user_key_test::makeKey(keys.path(), "id_ed25519", "ed25519");
    const auto publicKey = testsupport::readFile(key.string() + ".pub");
    mcp_ssh_test::PrivateSshd sshd(std::string(publicKey.begin(), publicKey.end()));
    if (const auto problem = sshd.start(); !problem.empty()) GTEST_SKIP() << problem;
    std::shared_ptr<client::SshClient> client = client::SshClient::SshClientBuilder::create()
                                                    .withTarget("127.0.0.1", sshd.port())
                                                    .withUsername(testsupport::TEST_USER)
                                                    .withConnectTimeout(20s)
                                                    .withPrivateKeyFile(key)
                                                    .build();
    ASSERT_TRUE(client->isAuthenticated()) << sshd.log();
    client->getContext()->setReplyTimeoutSeconds(2);
    HandleRegistry registry;
    const auto sshId = registry.registerSsh(client);
    const auto opened = McpToolset::shellOpen(
        Json{{"sshHandle", sshId}, {"pty", false}, {"command", "sleep 3; echo done; read line; echo \"got $line\""}},
        registry);
    ASSERT_FALSE(opened.isError) << opened.content[0]["text"];
    const std::string shellId = opened.structuredContent["shellHandle"];
    std::this_thread::sleep_for(2500ms); // past the bound, inside the silence
    const auto written = McpToolset::shellWrite(Json{{"shellHandle", shellId}, {"data", "input"}}, registry);
    ASSERT_FALSE(written.isError) << written.content[0]["text"];
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (out.find("got input") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        const auto read = McpToolset::shellRead(Json{{"shellHandle", shellId}}, registry);
        if (read.isError) break; // the command ended and its output is drained
        out += read.structuredContent["stdout"].get<std::string>();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(out, "done\ngot input\n");
    registry.close();
}

// shell_open in a call cancelled `after` from its start; with no `after`, in a
// call cancelled before it began.
McpToolset::CallToolResult cancelledShellOpen(const Json& args, HandleRegistry& registry,
                                              std::optional<std::chrono::milliseconds> after) {
    auto cancellation = std::make_shared<common::util::Cancellation>();
    if (!after) cancellation->cancel();
    std::thread canceller([&] {
        if (!after) return;
        std::this_thread::sleep_for(*after);
        cancellation->cancel();
    });
    common::util::Cancellation::Scope bound(cancellation);
    auto result = McpToolset::shellOpen(args, registry);
    canceller.join();
    return result;
}

std::shared_ptr<orvanta::ssh::ConnectionProtocol> protocolOf(client::SshClient& client) {
    return std::dynamic_pointer_cast<orvanta::ssh::ConnectionProtocol>(client.getConnection()->getConnectionProtocol());
}

// The call either failed as cancelled with nothing registered, or answered its
// shell, which is closed here; then every channel of the connection ends
// closed by the server too (the ids come back only with the server's CLOSE),
// and the connection stays for the next call.
void expectNoChannelLeft(const McpToolset::CallToolResult& result, HandleRegistry& registry, client::SshClient& client,
                         bool mustBeCancelled) {
    if (result.isError) {
        EXPECT_EQ(result.content[0]["text"], "shell_open failed: Cancelled by the client");
        EXPECT_TRUE(registry.snapshot()["shell"].empty());
    } else {
        EXPECT_FALSE(mustBeCancelled) << "the call was not cancelled";
        EXPECT_TRUE(registry.closeShell(result.structuredContent["shellHandle"]));
    }
    const auto protocol = protocolOf(client);
    EXPECT_TRUE(protocol &&
                testsupport::eventually([&] { return protocol->getIdleLog() == "0 channels currently open"; }, 10s))
        << (protocol ? protocol->getIdleLog() : "no connection protocol");
    EXPECT_TRUE(client.isConnectionOpen());
}

bool hasEvent(const nlohmann::json& report, const std::string& text) {
    for (const auto& e : report["events"])
        if (e["event"] == text) return true;
    return false;
}

// A cancel at each point of shell_open against servers that hold each answer:
// while the server holds the open (its confirmation comes later), while it holds the pty request or the shell request (whose
// late answer finds the channel closed), and spread across the moment the
// shell request's answer arrives. No channel is left that no handle names:
// the client closed each one and the server answered its CLOSE.
TEST(McpToolsetShellTest, ACancelledShellOpenLeavesNoChannelOnTheServer) {
    TrustedHostilePeer hostile;
    if (const auto problem = hostile.start(); !problem.empty()) GTEST_SKIP() << problem;
    auto& peer = hostile.peer;
    struct Row {
        std::string user;
        std::optional<std::chrono::milliseconds> after;
        bool mustBeCancelled;
        std::vector<std::string> requests; // the channel requests the server saw
    };
    std::vector<Row> rows = {
        {peer.user("late-confirm", 1.0, "opening"), 300ms, true, {}},
        {peer.user("stall-request-close", 10.0, "pty"), 300ms, true, {"pty-req"}},
        {peer.user("late-shell", 1.0, "shell"), 300ms, true, {"pty-req", "shell"}},
    };
    for (const auto after : {250ms, 280ms, 300ms, 320ms, 350ms})
        rows.push_back({peer.user("late-shell", 0.3, "at" + std::to_string(after.count())), after, false,
                        {"pty-req", "shell"}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        std::shared_ptr<client::SshClient> client = client::SshClient::SshClientBuilder::create()
                                                        .withTarget("127.0.0.1", peer.port())
                                                        .withUsername(row.user)
                                                        .withConnectTimeout(20s)
                                                        .withPassword("any password")
                                                        .build();
        ASSERT_TRUE(client->isAuthenticated()) << peer.log();
        HandleRegistry registry;
        const auto sshId = registry.registerSsh(client);
        const auto result = cancelledShellOpen(Json{{"sshHandle", sshId}}, registry, row.after);
        expectNoChannelLeft(result, registry, *client, row.mustBeCancelled);
        if (row.user.rfind("stall-request", 0) != 0) { // that server holds every request
            const auto next = McpToolset::shellOpen(
                Json{{"sshHandle", sshId}, {"pty", false}, {"command", "echo next"}}, registry);
            EXPECT_FALSE(next.isError) << next.content[0]["text"];
        }
        registry.close();
        const auto report = peer.report(row.user);
        ASSERT_TRUE(report) << peer.log();
        std::vector<std::string> requests;
        for (const auto& r : (*report)["channel_requests"])
            if (r["channel"] == 0) requests.push_back(r["type"]);
        EXPECT_EQ(requests, row.requests) << report->dump();
        // The server's channel 0 is the call's: the client closed it once, and
        // the server closed its end before the connection ended.
        EXPECT_EQ(testsupport::HostilePeer::countMessages(*report, 97, 0), 1) << report->dump();
        if (row.user.rfind("late-confirm", 0) == 0) {
            EXPECT_TRUE(hasEvent(*report, "late confirmation of client channel 0 as 0")) << report->dump();
        }
        if (row.user.rfind("late-", 0) == 0) {
            EXPECT_TRUE(hasEvent(*report, "channel 0 closed")) << report->dump();
        }
        ASSERT_TRUE((*report)["disconnect"].is_object()) << report->dump();
        EXPECT_EQ((*report)["disconnect"]["code"], 11);
    }
}

// The same against sshd, which answers at once: a cancel before the call (its
// waits find their answers come before they look at the cancel), and cancels
// spread over the few milliseconds the open and its requests take. Whether
// the call was cancelled or answered, no channel is left on the server that
// no handle names, and the connection goes on.
TEST(McpToolsetShellTest, ACancelledShellOpenLeavesNoChannelInSshd) {
    if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
    testsupport::ScratchDirectory keys;
    const auto key = user_key_test::makeKey(keys.path(), "id_ed25519", "ed25519");
    const auto publicKey = testsupport::readFile(key.string() + ".pub");
    mcp_ssh_test::PrivateSshd sshd(std::string(publicKey.begin(), publicKey.end()));
    if (const auto problem = sshd.start(); !problem.empty()) GTEST_SKIP() << problem;
    std::shared_ptr<client::SshClient> client = sshd.connectWithKey(key);
    HandleRegistry registry;
    const auto sshId = registry.registerSsh(client);
    const std::optional<std::chrono::milliseconds> cancels[] = {std::nullopt, 0ms, 1ms, 2ms, 3ms, 5ms, 8ms, 12ms, 20ms};
    for (const auto& after : cancels) {
        SCOPED_TRACE(after ? std::to_string(after->count()) + " ms" : std::string("before"));
        const auto result = cancelledShellOpen(Json{{"sshHandle", sshId}}, registry, after);
        expectNoChannelLeft(result, registry, *client, false);
    }
    const auto next =
        McpToolset::shellOpen(Json{{"sshHandle", sshId}, {"pty", false}, {"command", "echo next"}}, registry);
    EXPECT_FALSE(next.isError) << next.content[0]["text"];
    registry.close();
}

} // namespace
} // namespace mcp
