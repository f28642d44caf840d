// The SFTP channel over our own SSH client against OpenSSH's sshd
// (internal-sftp): version 3 with its extension pairs, UTF-8 file names,
// status replies, extension requests and closing.
#include "client/sftp/SftpChannel.hpp"

#include "client/sftp/live/SftpRequestSupport.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using client::sftp::SftpChannel;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using common::util::UnsignedInteger32;

// Runs an SFTP channel against a live sshd, so the expected values come from OpenSSH itself and
// not from a script. SetUp starts the server with one accepted key, logs in as the local user and
// opens a channel on that connection. The tests then either call the channel directly or send a
// raw request, keep the id it returns and wait for the reply under that id. A new server, client
// and channel are built per test, so request ids start again at 1.
class SftpChannelSshd : public testing::Test {
protected:
    void SetUp() override {
        // The key must be in place before the login below, since the server is pointed at this
        // copy through AuthorizedKeysFile.
        std::filesystem::copy_file(login_.publicKey(), keys_.path() / "authorized_keys");
        sshd_ = std::make_unique<testsupport::LiveServer>(
            testsupport::Server::SSHD, "AuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() +
                                           "\nSubsystem sftp internal-sftp\n");
        // A server that can't be started skips the test with the reason and does not fail it. The
        // later steps need the port, so they come after the start.
        if (const auto problem = sshd_->start(); !problem.empty()) GTEST_SKIP() << problem;
        ASSERT_TRUE(login_.trust(sshd_->port()));
        client_ = login_.connect(sshd_->port(), testsupport::localUserName());
        ASSERT_TRUE(client_->isAuthenticated()) << sshd_->log();
        channel_ = std::make_shared<SftpChannel>(client_->getConnection());
    }
    // GoogleTest calls this even when SetUp skipped or failed part-way, so both pointers can still
    // be empty here. The channel is let go before the connection it runs on is closed.
    void TearDown() override {
        channel_.reset();
        testsupport::ClientLogin::close(client_);
    }

    // Members are destroyed in reverse order, so the server goes before the directory that holds
    // its key file.
    testsupport::ScratchDirectory keys_, files_;
    testsupport::ClientLogin login_;
    std::unique_ptr<testsupport::LiveServer> sshd_;
    std::shared_ptr<client::SshClient> client_;
    std::shared_ptr<SftpChannel> channel_;
};

TEST_F(SftpChannelSshd, NegotiatesVersionThreeWithOpenSshExtensions) {
    EXPECT_EQ(channel_->getVersion(), 3);
    // any_cast needs the exact stored type: a property kept as another integer type would throw
    // here, not convert.
    EXPECT_EQ(std::any_cast<int32_t>(client_->getConnection()->getProperty("sftpVersion")), 3);
    const auto extensions =
        std::any_cast<SftpChannel::Extensions>(client_->getConnection()->getProperty("sftpExtensions"));
    const std::map<std::string, std::string> expected{
        {"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"},  {"fstatvfs@openssh.com", "2"},
        {"hardlink@openssh.com", "1"},     {"fsync@openssh.com", "1"},    {"lsetstat@openssh.com", "1"},
        {"limits@openssh.com", "1"},       {"expand-path@openssh.com", "1"}, {"copy-data", "1"},
        {"home-directory", "1"},           {"users-groups-by-id@openssh.com", "1"},
    };
    // Collecting into a map makes the comparison independent of the order the server sent the
    // pairs in. The match is exact, so an sshd that offers one extension more or fewer fails the
    // test.
    std::map<std::string, std::string> seen;
    for (const auto& [name, data] : extensions) seen[name] = std::string(data.begin(), data.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(channel_->getExtensions(), extensions);
    // Version 3 names are UTF-8 here, and nothing asked the server to translate.
    EXPECT_EQ(channel_->getCharsetEncoding(), "UTF8");
    EXPECT_FALSE(channel_->getSupportedAttributeMask());
    EXPECT_TRUE(channel_->getSupportedExtensions().empty());
    // The version exchange used up no request id, so the first one handed out is 1.
    EXPECT_EQ(channel_->nextRequestId(), UnsignedInteger32(1));
    EXPECT_FALSE(channel_->isClosed());

    // The session opened with the file-system policy's sizes.
    EXPECT_EQ(channel_->getMaximumPacketSize(), 65536);
    EXPECT_EQ(channel_->getMaximumWindowSize(), UnsignedInteger32(16000000));
    EXPECT_EQ(channel_->getMinimumWindowSize(), UnsignedInteger32(131072));
    // The session's own window must hold the same three sizes that the channel reports.
    const auto& window = channel_->getSession()->getLocalWindow();
    EXPECT_EQ(window.getMaximumPacketSize(), 65536);
    EXPECT_EQ(window.getMaximumWindowSpace(), UnsignedInteger32(16000000));
    EXPECT_EQ(window.getMinimumWindowSpace(), UnsignedInteger32(131072));
}

TEST_F(SftpChannelSshd, FindsAFileByItsUtf8Name) {
    // The literal is split after \x9F because a hex escape takes in all hex digits that follow:
    // joined, the "e" would be read as part of it.
    const std::string name = "gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC.txt"; // grüße-日本.txt
    // The temporary stream closes at the end of this statement, so all 7 bytes are in the file
    // before the stat asks for its size.
    std::ofstream(files_.path() / name) << "seven b";
    const auto id = sftptest::sendStat(*channel_, (files_.path() / name).string());
    auto reply = channel_->getResponse(id);
    ASSERT_EQ(reply.getType(), SftpChannel::SSH_FXP_ATTRS);
    EXPECT_EQ(reply.getRequestId(), id);
    EXPECT_EQ(sftptest::attrsSize(reply, 3), 7);

    // The extra "." makes the server do some work: the reply must name the path without it.
    // REALPATH also resolves symbolic links, so the comparison relies on a scratch path that has
    // none.
    const auto real = sftptest::sendPathRequest(*channel_, SftpChannel::SSH_FXP_REALPATH,
                                                (files_.path() / "." / name).string());
    auto named = channel_->getResponse(real);
    ASSERT_EQ(named.getType(), SftpChannel::SSH_FXP_NAME);
    // The count precedes the names in the reply, so it has to be read first.
    EXPECT_EQ(named.readInt(), 1);
    EXPECT_EQ(named.readString(channel_->getCharsetEncoding()), (files_.path() / name).string());
}

TEST_F(SftpChannelSshd, StatusRepliesBecomeStatusErrorsAndOtherTypesCloseTheChannel) {
    const auto missing = (files_.path() / "missing").string();
    auto reply = channel_->getResponse(sftptest::sendStat(*channel_, missing));
    ASSERT_EQ(reply.getType(), SftpChannel::SSH_FXP_STATUS);
    try {
        channel_->processStatusResponse(reply, missing, reply.getRequestId());
        FAIL() << "no error";
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_NO_SUCH_FILE);
        EXPECT_STREQ(e.what(), "No such file"); // sshd's own text only repeats it
    }
    // Taking the reply removed its entry, and an error status leaves the channel usable, unlike
    // the wrong reply type below.
    EXPECT_EQ(channel_->getPendingReplyCount(), 0u);
    EXPECT_FALSE(channel_->isClosed());

    // STAT of a file that exists answers ATTRS, which is no STATUS.
    try {
        channel_->getOKRequestStatus(sftptest::sendStat(*channel_, files_.path().string()), files_.path().string());
        FAIL() << "no error";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        EXPECT_STREQ(e.what(), "The server responded with an unexpected message!");
    }
    EXPECT_TRUE(channel_->isClosed());
}

TEST_F(SftpChannelSshd, ExtensionRequestsGoOutByNameAndAreAwaitedByTheCaller) {
    std::ofstream(files_.path() / "old") << "x";
    common::util::ByteArrayWriter data;
    data.writeString((files_.path() / "old").string());
    data.writeString((files_.path() / "new").string());
    // The payload is the old path, then the new one; swapped, the rename would look for a file
    // that does not exist.
    const auto rename = channel_->sendExtensionMessage("posix-rename@openssh.com", data.array());
    EXPECT_EQ(rename, UnsignedInteger32(1));
    // Returns normally for an OK status and throws for an error status, as the unknown extension
    // below shows.
    channel_->getOKRequestStatus(rename, "old");
    EXPECT_TRUE(std::filesystem::exists(files_.path() / "new"));
    EXPECT_FALSE(std::filesystem::exists(files_.path() / "old"));

    const auto unknown = channel_->sendExtensionMessage("no-such-extension@zentrope.dev", {});
    try {
        channel_->getOKRequestStatus(unknown, "");
        FAIL() << "no error";
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_OP_UNSUPPORTED);
    }
}

TEST_F(SftpChannelSshd, CloseEndsWaitsAndKeepsCountingIds) {
    EXPECT_EQ(channel_->nextRequestId(), UnsignedInteger32(1));
    // This is id 2, taken without sending a request, so no reply can arrive for it and the wait
    // has to end because of the close.
    const auto pending = channel_->nextRequestId();
    channel_->close();
    EXPECT_TRUE(channel_->isClosed());
    try {
        channel_->getResponse(pending);
        FAIL() << "no error";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        EXPECT_STREQ(e.what(), "The channel unexpectedly terminated");
    }
    // Ids 1 and 2 were taken before the close, and the counter goes on from there.
    EXPECT_EQ(channel_->nextRequestId(), UnsignedInteger32(3));
    EXPECT_EQ(channel_->getVersion(), 3);
    EXPECT_EQ(channel_->getCharsetEncoding(), "UTF8");
}

TEST_F(SftpChannelSshd, CharacterSetIsKeptWhenANameIsUnknown) {
    // The failed call must leave the earlier character set in force, which the next line checks.
    EXPECT_THROW(channel_->setCharsetEncoding("x-no-such-set"), common::util::IOException);
    EXPECT_EQ(channel_->getCharsetEncoding(), "UTF8");
    channel_->setCharsetEncoding("ISO-8859-1");
    EXPECT_EQ(channel_->getCharsetEncoding(), "ISO-8859-1");
    channel_->setCharsetEncoding("US-ASCII");
    EXPECT_EQ(channel_->getCharsetEncoding(), "US-ASCII");
}

TEST_F(SftpChannelSshd, AwaitingAnIdNobodyTookFailsAtOnce) {
    // No request took id 42, so waiting would never end; the call throws instead and leaves the
    // channel open.
    EXPECT_THROW(channel_->getResponse(UnsignedInteger32(42)), common::util::IllegalStateException);
    EXPECT_FALSE(channel_->isClosed());
}

// An sshd that serves no "sftp" subsystem refuses the request.
TEST(SftpChannelSshdWithoutSftp, RefusedSubsystemFailsTheStart) {
    testsupport::ScratchDirectory keys;
    testsupport::ClientLogin login;
    std::filesystem::copy_file(login.publicKey(), keys.path() / "authorized_keys");
    // Unlike the fixture's configuration, this one has no Subsystem line. Login still works, so
    // the failure comes from the channel's start.
    testsupport::LiveServer sshd(testsupport::Server::SSHD,
                                 "AuthorizedKeysFile " + (keys.path() / "authorized_keys").string() + "\n");
    if (const auto problem = sshd.start(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_TRUE(login.trust(sshd.port()));
    const auto client = login.connect(sshd.port(), testsupport::localUserName());
    try {
        SftpChannel channel(client->getConnection());
        // Unlike FAIL, this does not return from the test, so the client is still closed at the
        // end.
        ADD_FAILURE() << "no error";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        EXPECT_STREQ(e.what(), "Could not start sftp subsystem"); // the cause's words
        try {
            // The cause is rethrown so that its type and reason can be checked: the outer error
            // says CHANNEL_FAILURE, the inner one SUBSYSTEM_FAILED, with the same text.
            std::rethrow_exception(common::util::causeOf(e));
        } catch (const SshException& cause) {
            EXPECT_EQ(cause.getReason(), SshException::SUBSYSTEM_FAILED);
            EXPECT_STREQ(cause.what(), "Could not start sftp subsystem");
        }
    }
    testsupport::ClientLogin::close(client);
}

} // namespace
