// shell_open against ProFTPD's mod_sftp, which serves file transfer only: a
// command is refused with "Shell/exec start request failed.", the channel is
// closed and nothing is registered; against a server that ends the connection
// while shell_open waits, the call fails soon, naming the end. The other shell
// cases run end to end.
#include "mcp/McpToolset.hpp"

#include "client/KnownHosts.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/HostilePeer.hpp"
#include "peers/ProftpdPeer.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace mcp {
namespace {

using namespace std::chrono_literals;
using Json = McpToolset::Json;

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
    testsupport::HostilePeer peer;
    if (const auto problem = peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::ScratchDirectory dir;
    testsupport::writeFile(dir.path() / "known_hosts", peer.knownHostsLine());
    testsupport::SettingsScope settings;
    settings.set(client::KnownHosts::FILE_SETTING, (dir.path() / "known_hosts").string());
    settings.set(client::KnownHosts::POLICY_SETTING, "strict");
    const struct {
        const char* user;
        const char* text;
    } rows[] = {
        {"stall-open-disconnect", "shell_open failed: The connection was closed: hostile server goes away"},
        {"stall-request-close", "shell_open failed: The connection was closed"},
        {"duplicate-confirm",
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

} // namespace
} // namespace mcp
