// shell_open against ProFTPD's mod_sftp, which serves file transfer only: a
// command is refused with "Shell/exec start request failed.", the channel is
// closed and nothing is registered. The other shell cases run end to end.
#include "mcp/McpToolset.hpp"

#include "client/KnownHosts.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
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

} // namespace
} // namespace mcp
