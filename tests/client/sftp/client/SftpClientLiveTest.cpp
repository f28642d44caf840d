// The client against real servers on loopback: OpenSSH's sshd (version 3),
// ProFTPD pinned to 6 and to 4, and dropbear serving OpenSSH's sftp-server.
// Every change is checked on disk by the test itself.
#include "client/sftp/SftpClient.hpp"

#include "client/sftp/requests/SftpPeerSession.hpp"

#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "client/UserKeySupport.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/sftp/PosixPermissions.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using client::sftp::SftpChannel;
using client::sftp::SftpClient;
using client::sftp::SftpFile;
using common::sftp::SftpStatusException;
using sftp_test::Peer;
using sftp_test::Server;

// Group that the ownership test moves a file into. Version 3 peers get its numeric gid and later
// versions get this name, so it has to exist on the machine; without it that test skips.
constexpr const char* SECOND_GROUP = "sshtestgrp";

// Sorting makes the result independent of the order in which a server returns its directory, and
// "." and ".." are dropped so that servers with and without them compare equal.
std::vector<std::string> namesOf(const std::vector<SftpFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files)
        if (f.getFilename() != "." && f.getFilename() != "..") out.push_back(f.getFilename());
    std::sort(out.begin(), out.end());
    return out;
}

// Stores the whole content with one write at file offset 0, so a test that needs data at another
// offset can't use it. The length goes through int32_t, which limits the content to less than 2
// GiB. Failures surface as exceptions from the client.
void put(SftpClient& c, const std::string& path, const std::string& content) {
    // CREATE makes a missing file and TRUNCATE empties an existing one; without TRUNCATE, writing
    // "g" over "contents\n" would leave the old tail behind.
    const auto handle = c.openFile(path, SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
    handle->write(0, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), 0,
                  static_cast<int32_t>(content.size()));
    handle->close();
}

// Reads until the handle reports a negative count. A 300000-byte file needs at least five reads
// with this 65536-byte buffer, since four cover only 262144 bytes, and one more read to see the
// end.
std::string get(SftpClient& c, const std::string& path) {
    const auto handle = c.openFile(path, SftpChannel::OPEN_READ);
    std::string out;
    std::vector<uint8_t> buffer(65536);
    for (int64_t at = 0;;) {
        const int32_t n = handle->read(at, buffer, 0, static_cast<int32_t>(buffer.size()));
        if (n < 0) break;
        // A read may return less than the buffer holds, so both the append and the next offset go
        // by n and not by buffer.size().
        out.append(buffer.begin(), buffer.begin() + n);
        at += n;
    }
    handle->close();
    return out;
}

// Runs a test body against one peer. The client is built on the session's connection, and sftp_ is
// declared after session_, so it is destroyed first, while that connection still exists.
class SftpClientLive : public testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        // open() answers with a text that says why the peer can't be used, empty when it can. A
        // skip here keeps the test body from running, but GoogleTest still calls TearDown.
        if (const auto problem = session_.open(GetParam()); !problem.empty()) GTEST_SKIP() << problem;
        sftp_ = SftpClient::SftpClientBuilder::create()
                    .withConnection(session_.channelPtr()->getConnection())
                    .withRemotePath(session_.dir().string())
                    .build();
    }
    void TearDown() override {
        // The pointer is null after a skipped SetUp and after the test that resets it, hence the
        // check.
        if (sftp_) sftp_->close();
    }
    int version() const { return GetParam().version; }
    fs::path local(const std::string& name) const { return session_.dir() / name; }

    sftp_test::SftpPeerSession session_;
    std::unique_ptr<SftpClient> sftp_;
};

TEST_P(SftpClientLive, DirectoriesFilesAndLinksOnDisk) {
    auto& c = *sftp_;
    c.cd("");
    // An absolute path with a trailing slash: the pwd() check below then holds wherever the call
    // before it landed.
    c.cd(session_.dir().string() + "/");
    // canonical() resolves symbolic links in the scratch path, because the working directory is
    // what the server's REALPATH answers and not the text passed to cd().
    EXPECT_EQ(c.pwd(), fs::canonical(session_.dir()).string());

    c.mkdirs("a/b/c");
    EXPECT_TRUE(fs::is_directory(local("a/b/c")));
    c.mkdirs("a/b/c"); // all there: nothing to do
    put(c, "a/f.txt", "contents\n");
    EXPECT_EQ(session_.content("a/f.txt"), "contents\n");
    EXPECT_EQ(get(c, "a/f.txt"), "contents\n");
    // Eight letters and the newline make nine bytes.
    EXPECT_EQ(c.stat("a/f.txt").size().longValue(), 9);

    // mkdirs under a regular file fails and makes nothing.
    EXPECT_THROW(c.mkdirs("a/f.txt/x"), SftpStatusException);
    // Unlike mkdirs, which accepts a directory that is already there, mkdir treats one as an
    // error.
    EXPECT_THROW(c.mkdir("a"), SftpStatusException);

    c.chmod(common::sftp::PosixPermissions(common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0640)),
            "a/f.txt");
    struct stat st {};
    ASSERT_EQ(::stat(local("a/f.txt").c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps just the permission and special bits: a
    // regular file with 0640 has st_mode 0100640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // symlink() resolves its target against the working directory, so the link on disk holds the
    // absolute path although a relative one was passed. relativeSymlink() below hands the target
    // on as written.
    c.symlink("a/f.txt", "abs-link");
    EXPECT_TRUE(fs::is_symlink(local("abs-link")));
    EXPECT_EQ(fs::read_symlink(local("abs-link")), local("a/f.txt"));
    c.relativeSymlink("a/f.txt", "rel-link");
    EXPECT_TRUE(fs::is_symlink(local("rel-link")));
    // ProFTPD makes a relative target absolute against the user's home, and
    // answers LSTAT for the target.
    if (GetParam().server == Server::SSHD) {
        EXPECT_EQ(fs::read_symlink(local("rel-link")), fs::path("a/f.txt"));
        EXPECT_EQ(get(c, "rel-link"), "contents\n");
        EXPECT_EQ(c.statLink("rel-link").type(), common::sftp::SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
    }

    // Into a directory, onto a file, and replacing with POSIX semantics where the server has it.
    c.rename("a/f.txt", "a/b");
    // The target was an existing directory, so the file moved into it and kept its last name.
    EXPECT_TRUE(fs::exists(local("a/b/f.txt")));
    put(c, "g.txt", "g");
    // Without the third argument an occupied target is an error, and g.txt stays in place for the
    // replacing rename that follows.
    EXPECT_THROW(c.rename("g.txt", "a/b/f.txt"), SftpStatusException);
    if (GetParam().server == Server::SSHD) {
        c.rename("g.txt", "a/b/f.txt", true);
        EXPECT_EQ(session_.content("a/b/f.txt"), "g");
        EXPECT_FALSE(fs::exists(local("g.txt")));
    }

    EXPECT_EQ(namesOf(c.ls("a/b")), (std::vector<std::string>{"c", "f.txt"}));
    put(c, "a/b/h.log", "h");
    // The third argument chooses between a glob (false) and a regular expression (true). The last
    // is the limit, where 0 means that the listing runs to its end.
    EXPECT_EQ(namesOf(c.ls("a/b", "*.txt", false, 0)), std::vector<std::string>{"f.txt"});
    // The optional group lets one expression take both the directory c and h.log, while f.txt
    // begins with neither letter.
    EXPECT_EQ(namesOf(c.ls("a/b", "[ch](\\.log)?", true, 0)), (std::vector<std::string>{"c", "h.log"}));

    c.rmdir("a/b/c");
    EXPECT_FALSE(fs::exists(local("a/b/c")));
    EXPECT_THROW(c.rmdir("a/b/h.log"), SftpStatusException);
}

TEST_P(SftpClientLive, RemovalKeepsWhatALinkPointsTo) {
    auto& c = *sftp_;
    // Builds a tree with a file, a subdirectory and a link to target, plus a second link to target
    // beside the tree. Since target/keep lies behind both links, its survival shows that removal
    // took the links and didn't walk through them.
    for (const auto* d : {"t", "t/sub", "target"}) session_.makeDirectory(d);
    session_.makeFile("t/one", "1");
    session_.makeFile("t/sub/two", "2");
    session_.makeFile("target/keep", "k");
    fs::create_directory_symlink(local("target"), local("t/inner-link"));
    fs::create_directory_symlink(local("target"), local("top-link"));
    session_.own(local("t/inner-link"));
    session_.own(local("top-link"));

    // Without force; with force but not recursion nothing is removed first.
    try {
        c.rm("t", false, false);
        ADD_FAILURE() << "removed";
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_FAILURE);
    }
    try {
        c.rm("t", true, false);
        ADD_FAILURE() << "removed";
    } catch (const SftpStatusException& e) {
        EXPECT_NE(std::string(e.what()).find("Directory has contents, cannot delete without recurse=true"),
                  std::string::npos);
    }
    // Both refusals must come before the first deletion, so a file directly inside t is the
    // witness.
    EXPECT_TRUE(fs::exists(local("t/one")));

    c.rm("top-link", true, true);
    // exists() on the plain path would follow the link. symlink_status() looks at the link itself,
    // so a link that remains is noticed whatever its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(local("top-link"))));
    EXPECT_TRUE(fs::exists(local("target/keep")));

    c.rm("t", true, true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(local("t"))));
    EXPECT_TRUE(fs::exists(local("target/keep")));

    // Named directly, the same file does go, which shows that it outlived the calls above because
    // of the links and not for lack of permission.
    c.rm("target/keep", false, false);
    EXPECT_FALSE(fs::exists(local("target/keep")));
}

TEST_P(SftpClientLive, ChangesTheGroupToASecondOne) {
    // getgrnam returns a pointer to static storage that a later group lookup in this process may
    // overwrite, so keep other such lookups out of this test while second is in use.
    const group* second = ::getgrnam(SECOND_GROUP);
    if (!second) GTEST_SKIP() << "no group " << SECOND_GROUP << " (scripts/install-deps test makes it)";
    auto& c = *sftp_;
    session_.makeFile("owned", "x");
    const std::string uid = std::to_string(session_.uid());
    // Version 3 carries numeric ids on the wire, so there a user name must be refused. From
    // version 4 on owner and group travel as names.
    if (version() < 4) {
        c.chown(uid, std::to_string(second->gr_gid), "owned");
        EXPECT_THROW(c.chown(sftp_test::nameOfUser(session_.uid()), "owned"), SftpStatusException);
    } else {
        c.chown(sftp_test::nameOfUser(session_.uid()), SECOND_GROUP, "owned");
    }
    struct stat st {};
    ASSERT_EQ(::stat(local("owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, second->gr_gid);
    EXPECT_EQ(st.st_uid, session_.uid());

    // The owner alone keeps the group it has now.
    c.chown(version() < 4 ? uid : sftp_test::nameOfUser(session_.uid()), "owned");
    // st still holds the new gid from the first stat, so it must be filled again for the check to
    // say anything about the second chown.
    ASSERT_EQ(::stat(local("owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, second->gr_gid);
}

TEST_P(SftpClientLive, NonAsciiNamesArriveAsUtf8) {
    auto& c = *sftp_;
    // The literal is split before "e-" because a hex escape takes as many hex digits as follow it:
    // in one piece, \x9F would swallow the e.
    const std::string name = "Gr\xC3\xBC\xC3\x9F" "e-\xCE\xA9-\xE6\x97\xA5"; // Grüße-Ω-日
    c.mkdir(name);
    // The bytes go through u8string so that the path is built from UTF-8 explicitly.
    EXPECT_TRUE(fs::is_directory(session_.dir() / fs::path(std::u8string(name.begin(), name.end()))));
    put(c, name + "/f", "u");
    const auto files = c.ls();
    EXPECT_NE(std::find(namesOf(files).begin(), namesOf(files).end(), name), namesOf(files).end());
    EXPECT_EQ(get(c, name + "/f"), "u");
}

TEST_P(SftpClientLive, EverythingAfterCloseFails) {
    auto& c = *sftp_;
    c.close();
    // One call for each kind of work: attributes, a listing, a creation and a removal. They must
    // fail alike, with the reason for a closed connection and not with a status from the server.
    for (const auto& call : std::vector<std::function<void()>>{[&] { c.stat("x"); }, [&] { c.ls(); },
                                                               [&] { c.mkdir("never"); }, [&] { c.rm("x", true, true); }}) {
        try {
            call();
            ADD_FAILURE() << "ran";
        } catch (const common::ssh::SshException& e) {
            EXPECT_STREQ(e.what(), "The SFTP connection has been closed");
            EXPECT_EQ(e.getReason(), common::ssh::SshException::CONNECTION_CLOSED);
        }
    }
    EXPECT_FALSE(fs::exists(local("never")));
    // The client is closed already; dropping it here makes TearDown skip its own close().
    sftp_.reset();
}

// A large real directory stays far inside the listing's bounds: every entry
// arrives, through the vector and through the entry-by-entry form alike.
TEST_P(SftpClientLive, ListsAHundredThousandEntries) {
    if (GetParam().server != Server::SSHD) GTEST_SKIP() << "one server is enough for the size";
    constexpr int ENTRIES = 100'000;
    const fs::path big = local("big");
    fs::create_directory(big);
    // The files are made directly on disk, which spares a hundred thousand round trips and leaves
    // only the listing to the client.
    for (int i = 0; i < ENTRIES; ++i) {
        char name[16];
        // The largest name, f099999, takes seven characters and the terminator, well inside the 16
        // bytes. Zero padding makes the sorted order equal the numeric one, which the front() and
        // back() checks rely on.
        std::snprintf(name, sizeof name, "f%06d", i);
        const int fd = ::open((big / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    const auto files = sftp_->ls("big");
    const auto names = namesOf(files);
    ASSERT_EQ(names.size(), static_cast<std::size_t>(ENTRIES));
    EXPECT_EQ(names.front(), "f000000");
    EXPECT_EQ(names.back(), "f099999");
    std::size_t streamed = 0;
    // This overload hands over entries through a callback and returns no vector. The callback
    // drops the same two names as namesOf(), so both counts are comparable.
    sftp_->ls("big", [&streamed](SftpFile file) {
        if (file.getFilename() != "." && file.getFilename() != "..") ++streamed;
    });
    EXPECT_EQ(streamed, static_cast<std::size_t>(ENTRIES));
    fs::remove_all(big);
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpClientLive,
                         testing::Values(Peer{Server::SSHD, 3}, Peer{Server::PROFTPD, 6}, Peer{Server::PROFTPD, 4}),
                         [](const auto& info) { return info.param.name(); });

// dropbear runs OpenSSH's sftp-server as the test user: a listing and a transfer.
TEST(SftpClientDropbear, ListsAndTransfers) {
    using namespace std::chrono_literals;
    if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
    // Root is needed for the password, and also for handing the work directory to another user
    // further down.
    if (::geteuid() != 0) GTEST_SKIP() << "setting the test user's password needs root";
    if (::access("/usr/lib/sftp-server", X_OK) != 0) GTEST_SKIP() << "/usr/lib/sftp-server missing (openssh-sftp-server)";
    testsupport::ScratchDirectory dir;
    testsupport::SettingsScope settings;
    testsupport::LiveServer server(testsupport::Server::DROPBEAR, "");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    // The strict policy set below accepts only hosts it already knows, so the server's keys are
    // collected first and written as the known_hosts file that the client then reads.
    const auto keys = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(server.port()) +
                                              " 127.0.0.1 2>/dev/null");
    ASSERT_TRUE(keys && !keys->empty());
    testsupport::writeFile(dir.path() / "known_hosts", *keys);
    settings.set(client::KnownHosts::FILE_SETTING, (dir.path() / "known_hosts").string());
    settings.set(client::KnownHosts::POLICY_SETTING, "strict");
    testsupport::TestUserPassword password;
    const auto ssh = client::SshClient::SshClientBuilder::create()
                         .withTarget("127.0.0.1", server.port())
                         .withConnectTimeout(20s)
                         .withUsername(testsupport::TEST_USER)
                         .withPassword(password.get())
                         .build();
    ASSERT_TRUE(ssh->isAuthenticated()) << server.log();

    // A directory the test user owns.
    const fs::path work = dir.path() / "w";
    // The test process runs as root, so the new directory belongs to root. It is given to the test
    // user below, and the scratch directory above it gets mode 0755 so that this user can pass
    // through it.
    fs::create_directory(work);
    ::chmod(dir.path().c_str(), 0755);
    const passwd* user = ::getpwnam(testsupport::TEST_USER);
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(::chown(work.c_str(), user->pw_uid, user->pw_gid), 0);

    {
        auto c = SftpClient::SftpClientBuilder::create().withClient(*ssh).withRemotePath(work.string()).build();
        EXPECT_EQ(c->getSftpChannel()->getVersion(), 3);
        std::string data(300000, '\0');
        // The step of 7 runs through all 256 byte values before it repeats (3, 10, 17 and so on),
        // so zero bytes, line ends and bytes above 0x7F all take part in the transfer.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
        put(*c, "big", data);
        EXPECT_EQ(fs::file_size(work / "big"), data.size());
        EXPECT_EQ(get(*c, "big"), data);
        c->mkdir("d");
        put(*c, "d/small", "s");
        EXPECT_EQ(namesOf(c->ls()), (std::vector<std::string>{"big", "d"}));
        c->rm((work / "d").string(), true, true);
        EXPECT_FALSE(fs::exists(work / "d"));
        // The SFTP client is closed and leaves its block before the SSH connection under it is
        // shut down.
        c->close();
    }
    ssh->getConnection()->setDisconnectWait(10s);
    ssh->close();
}

} // namespace
