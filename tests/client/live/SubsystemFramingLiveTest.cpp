// The subsystem framing against real SFTP servers: a framed SSH_FXP_INIT
// (version 3) to the "sftp" subsystem is answered by one framed
// SSH_FXP_VERSION, from sshd's internal-sftp and from ProFTPD's mod_sftp;
// and ProFTPD, which runs no commands, refuses an exec.
#include "client/SshClient.hpp"

#include "SftpFraming.hpp"
#include "client/KnownHosts.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "peers/ProftpdPeer.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using client::SshClient;

// Runs each test against a real server started just for it, sshd or ProFTPD as the test parameter
// says. SetUp makes a fresh Ed25519 key, lets the server accept it, records the server's host key
// with ssh-keyscan and only then builds the client, so a test body starts with an authenticated
// connection. A server that can't be started skips the test rather than failing it, while a login
// that fails is a failure and prints the server's log.
std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

using subsystem_test::SftpFraming;

enum class Peer { SSHD, PROFTPD };

class SubsystemFramingLive : public testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        key_ = user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519");
        std::string user = localUser();
        uint16_t port = 0;
        if (GetParam() == Peer::SSHD) {
            // sshd reads the public key from this file, so it has to exist before the login; its
            // path goes into the server configuration below.
            std::filesystem::copy_file(key_.string() + ".pub", keys_.path() / "authorized_keys");
            sshd_ = std::make_unique<testsupport::LiveServer>(
                testsupport::Server::SSHD, "AuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() +
                                               "\nSubsystem sftp internal-sftp\n");
            if (const auto problem = sshd_->start(); !problem.empty()) GTEST_SKIP() << problem;
            port = sshd_->port();
        } else {
            // The ProFTPD case logs in as a dedicated test account, not as the user running the
            // tests, so without that account there is nobody to log in as.
            if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
            user = testsupport::TEST_USER;
            proftpd_ = std::make_unique<testsupport::ProftpdPeer>(proftpdDir_.path(), std::vector<std::string>{"ed25519"});
            proftpd_->setAuthorizedKeys(user, {key_.string() + ".pub"});
            if (const auto problem = proftpd_->start(); !problem.empty()) GTEST_SKIP() << problem;
            port = proftpd_->port();
        }
        // Scanned after the start, as the port is known and answering only then. The scan's own
        // chatter on stderr is dropped, and empty output means no host key was obtained.
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(port) +
                                                 " 127.0.0.1 2>/dev/null");
        ASSERT_TRUE(out && !out->empty());
        testsupport::writeFile(keys_.path() / "known_hosts", *out);
        // Both settings must be in place before the client is built, because build() already
        // connects and logs in.
        settings_.set(client::KnownHosts::FILE_SETTING, (keys_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        client_ = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", port)
                      .withUsername(user)
                      .withConnectTimeout(20s)
                      .withPrivateKeyFile(key_)
                      .build();
        ASSERT_TRUE(client_->isAuthenticated()) << log();
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed assertion in SetUp, when there may be no
        // client yet.
        if (client_) {
            client_->getConnection()->setDisconnectWait(10s);
            client_->close();
        }
    }
    std::string log() const { return sshd_ ? sshd_->log() : proftpd_ ? proftpd_->log() : ""; }

    // Members are destroyed in reverse order: the client goes first, then the servers, and last
    // the directories holding their files.
    testsupport::ScratchDirectory keys_, proftpdDir_;
    testsupport::SettingsScope settings_;
    std::filesystem::path key_;
    std::unique_ptr<testsupport::LiveServer> sshd_;
    std::unique_ptr<testsupport::ProftpdPeer> proftpd_;
    std::shared_ptr<SshClient> client_;
};

TEST_P(SubsystemFramingLive, InitIsAnsweredByOneFramedVersion) {
    SftpFraming sftp(client_->getConnection());
    ASSERT_TRUE(sftp.start()) << log();
    sftp.sendInit();
    EXPECT_EQ(sftp.readVersion(), 3);
    sftp.getSession()->close();
}

// The exec refusal is ProFTPD's: it runs no commands.
class ProftpdSession : public SubsystemFramingLive {};

// A fixture class of its own lets this test be instantiated for ProFTPD alone, while SetUp and
// TearDown are inherited.
TEST_P(ProftpdSession, RefusesACommand) {
    const auto session = client_->openSessionChannel(20000);
    const auto exec = session->executeCommand("echo hi");
    exec->waitFor(20000ms);
    // Checked apart from success, so that a command still pending after the 20 seconds is not
    // taken for a refusal.
    EXPECT_TRUE(exec->isDone());
    EXPECT_FALSE(exec->isSuccess());
    session->close();
}

INSTANTIATE_TEST_SUITE_P(Peers, SubsystemFramingLive, testing::Values(Peer::SSHD, Peer::PROFTPD),
                         [](const auto& info) { return info.param == Peer::SSHD ? "sshd" : "proftpd"; });
INSTANTIATE_TEST_SUITE_P(Peers, ProftpdSession, testing::Values(Peer::PROFTPD),
                         [](const auto&) { return std::string("proftpd"); });

} // namespace
