// The SFTP channel against ProFTPD's mod_sftp pinned to one version at a
// time (SFTPClientMatch ... sftpProtocolVersion N), each pin first checked
// with the system ssh and a bare INIT: the negotiated version, the VERSION
// pairs with the "supported" and "supported2" capabilities, UTF-8 names, and
// at version 2 a STATUS read without its message.
#include "client/sftp/SftpChannel.hpp"

#include "client/sftp/live/SftpRequestSupport.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "peers/ProftpdPeer.hpp"
#include "peers/ScriptedSftpPeer.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using client::sftp::SftpChannel;
using common::sftp::SftpStatusException;
using common::util::UnsignedInteger32;

// The extension names of ProFTPD's "supported" and "supported2".
const std::set<std::string> PROFTPD_EXTENSIONS{"check-file", "copy-file", "space-available", "vendor-id"};

// One instance runs per pinned protocol version. SetUp builds the chain in dependency order
// (server, host key, probe, login, channel) and TearDown undoes the client end, so a test body
// starts with a channel that has already finished its version negotiation.
class SftpChannelProftpd : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
        proftpd_ = std::make_unique<testsupport::ProftpdPeer>(dir_.path(), std::vector<std::string>{"ed25519"});
        proftpd_->setAuthorizedKeys(testsupport::TEST_USER, {login_.publicKey()});
        proftpd_->setSftpProtocolVersion(std::to_string(GetParam()));
        if (const auto problem = proftpd_->start(); !problem.empty()) GTEST_SKIP() << problem;
        // Has to come before probe(): the system ssh there checks host keys strictly against
        // login_'s known-hosts file and would refuse an unknown server.
        ASSERT_TRUE(login_.trust(proftpd_->port()));
        // The probe offers version 6 whatever the pin is, so with a pin of 4 the expected line is
        // "INIT 6 -> type 2 version 4". A server that ignored its pin stops the test here, before
        // SftpChannel is involved.
        ASSERT_EQ(probe(), "INIT 6 -> type 2 version " + std::to_string(GetParam())) << proftpd_->log();
        client_ = login_.connect(proftpd_->port(), testsupport::TEST_USER);
        ASSERT_TRUE(client_->isAuthenticated()) << proftpd_->log();
        channel_ = std::make_shared<SftpChannel>(client_->getConnection());
    }
    // Also runs after SetUp has skipped or failed, when client_ and channel_ may still be null.
    // The channel goes first because it works over the client's connection.
    void TearDown() override {
        channel_.reset();
        testsupport::ClientLogin::close(client_);
    }

    // The first line of the probe's answer to INIT 6.
    std::string probe() const {
        // BatchMode and the /dev/null input keep ssh from waiting for a prompt, and dropping
        // stderr leaves the probe's own output as the only text compared.
        const auto out = testsupport::runCommand(
            "/usr/bin/python3 " ZENTROPE_PEERS_DIR "/sftp_version_probe.py 6 -- -p " +
            std::to_string(proftpd_->port()) + " -i " + login_.key().string() +
            " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
            login_.knownHosts().string() + " -l " + testsupport::TEST_USER + " 127.0.0.1 </dev/null 2>/dev/null");
        // The text cannot equal an expected probe line, so a command that gave no result shows up
        // in SetUp's comparison.
        if (!out) return "probe failed";
        return out->substr(0, out->find('\n'));
    }

    // Declared first and so destroyed last, after the server that was given its path.
    testsupport::ScratchDirectory dir_;
    testsupport::ClientLogin login_;
    std::unique_ptr<testsupport::ProftpdPeer> proftpd_;
    std::shared_ptr<client::SshClient> client_;
    std::shared_ptr<SftpChannel> channel_;
};

TEST_P(SftpChannelProftpd, NegotiatesThePinnedVersion) {
    const int version = GetParam();
    EXPECT_EQ(channel_->getVersion(), version);
    EXPECT_EQ(channel_->getCharsetEncoding(), "UTF8");
    const auto& extensions = channel_->getExtensions();
    EXPECT_TRUE(extensions.contains("versions"));
    EXPECT_TRUE(extensions.contains("posix-rename@openssh.com"));
    // Of the pinned versions, 4, 5 and 6 carry "newline" and 2 does not.
    EXPECT_EQ(extensions.contains("newline"), version >= 4);
    if (version >= 4) {
        EXPECT_EQ(extensions.at("newline"), std::vector<uint8_t>{'\n'});
    }
    EXPECT_EQ(extensions.contains("supported"), version == 5);
    EXPECT_EQ(extensions.contains("supported2"), version == 6);
    EXPECT_FALSE(extensions.contains("filename-charset"));

    if (version >= 5) {
        // Version 5 leaves out the top bit that version 6 sets.
        EXPECT_EQ(channel_->getSupportedAttributeMask(), UnsignedInteger32(version == 5 ? 0xad : 0x800000ad));
        EXPECT_EQ(channel_->getSupportedAttributeBits(), UnsignedInteger32(0));
        EXPECT_EQ(channel_->getSupportedOpenFlags(), UnsignedInteger32(0x187));
        EXPECT_EQ(channel_->getSupportedAccessMask(), UnsignedInteger32(0x1f));
        EXPECT_EQ(channel_->getMaxReadSize(), 0);
        EXPECT_EQ(channel_->getSupportedExtensions(), PROFTPD_EXTENSIONS);
        EXPECT_TRUE(channel_->getSupportedAttributeExtensions().empty());
    } else {
        // Below version 5 the mask is unset rather than zero, so callers can tell "not announced"
        // from "nothing supported".
        EXPECT_FALSE(channel_->getSupportedAttributeMask());
        EXPECT_TRUE(channel_->getSupportedExtensions().empty());
    }
    // Without "filename-charset" no translation request went out.
    EXPECT_EQ(channel_->nextRequestId(), UnsignedInteger32(1));
}

TEST_P(SftpChannelProftpd, RefusalIsAStatusErrorWithTheServersMessageFromVersionThree) {
    // ProFTPD refuses to remove "/" with SSH_FX_FAILURE and the message "Failure".
    try {
        // The second argument only labels the request; the path sent to the server is the one
        // inside sendPathRequest.
        channel_->getOKRequestStatus(sftptest::sendPathRequest(*channel_, SftpChannel::SSH_FXP_RMDIR, "/"), "/");
        FAIL() << "no error";
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_FAILURE);
        // At version 2 the channel reports only its own text for the status; from version 3 the
        // server's message follows after a colon.
        EXPECT_EQ(std::string(e.what()), GetParam() < 3 ? "Server responded with an unknown failure"
                                                        : "Server responded with an unknown failure: Failure");
    }
    // A refused request is not a channel error: the channel stays open and its reply has left the
    // pending table.
    EXPECT_FALSE(channel_->isClosed());
    EXPECT_EQ(channel_->getPendingReplyCount(), 0u);
}

// The generator names the instances v2, v4, v5 and v6. Version 3 is exercised by the scripted
// scenarios instead.
INSTANTIATE_TEST_SUITE_P(Versions, SftpChannelProftpd, testing::Values(2, 4, 5, 6),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

} // namespace
