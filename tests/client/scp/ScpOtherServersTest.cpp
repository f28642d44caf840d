// The SCP client against servers other than OpenSSH's: ProFTPD's mod_sftp,
// whose scp runs no shell and splits the command itself (double quotes make
// one word there too), and dropbear, for one download and one upload through
// another server's channel close. Both log in as the test user.
#include "ScpLiveSupport.hpp"

#include "peers/ProftpdPeer.hpp"
#include "peers/TestUserPassword.hpp"

#include <sys/stat.h>

namespace {

using namespace scp_live;
using client::scp::ScpClient;

// Runs real copies through ScpClient against a server that each test starts for itself, then
// compares both sides by SHA-256, size or directory listing. A test starts its peer, calls trust()
// with the peer's port, and only then builds client_, because the strict policy needs the host key
// on file first. Local names resolve below home_, while remote() gives absolute paths below
// remote_, which belongs to the test user. All copies of one test share the connection in client_,
// so what one copy leaves behind in the server can affect the next.
class ScpOtherServers : public testing::Test {
protected:
    // A skip or failed assertion here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
        if (::geteuid() != 0) GTEST_SKIP() << "handing the remote directory to the test user needs root";
        const passwd* user = ::getpwnam(testsupport::TEST_USER);
        ASSERT_NE(user, nullptr);
        ASSERT_EQ(::chmod(remote_.path().c_str(), 0755), 0);
        // The remote scp runs as the test user and must create files here, while the test itself
        // runs as root.
        ASSERT_EQ(::chown(remote_.path().c_str(), user->pw_uid, user->pw_gid), 0);
        files_ = common::files::direct::NioFileFactory::NioFileFactoryBuilder::create().withHome(home_.path()).build();
    }
    void TearDown() override {
        // Null when the test was skipped or stopped before it connected.
        if (client_) {
            client_->getConnection()->setDisconnectWait(10s);
            client_->close();
        }
    }
    // Returns an empty string on success and otherwise the problem, so ASSERT_EQ against "" prints
    // the reason. The peer must already be listening, since the key is fetched from its port.
    std::string trust(uint16_t port) {
        const auto out =
            testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(port) + " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) return "ssh-keyscan found no key";
        // Overwrites the file, so only the peer trusted last is known.
        testsupport::writeFile(keys_.path() / "known_hosts", *out);
        settings_.set(client::KnownHosts::FILE_SETTING, (keys_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        return "";
    }
    ScpClient scp() const { return ScpClient(client_, files_); }
    // Owned by the test user, who runs the remote scp.
    void makeRemoteDirectory(const std::string& name) const {
        const passwd* user = ::getpwnam(testsupport::TEST_USER);
        ASSERT_EQ(::mkdir((remote_ / name).c_str(), 0755), 0);
        // mkdir ran as root; with mode 0755 the test user could not write into the directory until
        // it changes hands.
        ASSERT_EQ(::chown((remote_ / name).c_str(), user->pw_uid, user->pw_gid), 0);
    }
    std::string remote(const std::string& name) const { return (remote_.path() / name).string(); }

    // Members are destroyed in reverse order, so client_ and files_ go before the directories they
    // work with.
    testsupport::SettingsScope settings_;
    testsupport::ScratchDirectory keys_, peerDir_, home_, remote_;
    std::shared_ptr<common::files::direct::NioFileFactory> files_;
    std::shared_ptr<client::SshClient> client_;
};

TEST_F(ScpOtherServers, ProftpdCopiesFilesTreesAndPatterns) {
    const auto key = user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519");
    testsupport::ProftpdPeer proftpd(peerDir_.path(), {"ed25519"});
    proftpd.setAuthorizedKeys(testsupport::TEST_USER, {key.string() + ".pub"});
    // A peer that cannot start skips the test instead of failing it.
    if (const auto problem = proftpd.start(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_EQ(trust(proftpd.port()), "");
    client_ = client::SshClient::SshClientBuilder::create()
                  .withTarget("127.0.0.1", proftpd.port())
                  .withUsername(testsupport::TEST_USER)
                  .withConnectTimeout(20s)
                  .withPrivateKeyFile(key)
                  .build();
    ASSERT_TRUE(client_->isAuthenticated()) << proftpd.log();

    // Its scp keeps options from one channel to the next on a connection: an
    // upload after a download is answered as a download, a single file after
    // "-d" wants a directory. So plain uploads come first, then "-r" and "-d",
    // then the downloads.
    writeRandom(home_ / "a.bin", 200000);
    testsupport::writeFile(home_ / "empty", std::string());
    // Double quotes: one word for ProFTPD as for a shell. Names that need
    // single quotes ($, `, \, ") are left to the sshd tests.
    const std::string awkward = "my file's (1).txt";
    writeRandom(home_ / awkward, 999, 2);
    scp().putFile("a.bin", remote("new.bin"), false);
    EXPECT_EQ(sha256(remote_ / "new.bin"), sha256(home_ / "a.bin")) << proftpd.log();
    makeRemoteDirectory("into");
    // The target is an existing directory this time, so the file keeps its local name below it;
    // the upload before named a new file.
    scp().putFile("a.bin", remote("into"), false);
    EXPECT_EQ(sha256(remote_ / "into/a.bin"), sha256(home_ / "a.bin"));
    scp().putFile("empty", remote("empty"), false);
    EXPECT_EQ(fs::file_size(remote_ / "empty"), 0u);
    scp().putFile(awkward, remote(awkward), false);
    EXPECT_EQ(sha256(remote_ / awkward), sha256(home_ / awkward));
    // Remote paths that a shell would split or run stay one file name.
    const std::string marker = "zentrope-scp-marker-" + std::to_string(::getpid());
    // The second name closes a single-quoted word by itself, so naive quoting would let its touch
    // run. The marker has no directory, so a command run from the login directory would leave it
    // in the test user's home, which is checked after the downloads too.
    const std::string names[] = {"a;touch " + marker, "q'; touch " + marker + "; '", "s p a c e s"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // failureOf turns an exception into a value, so one bad name does not keep the others from
        // being tried.
        const auto failure = failureOf([&] { scp().putFile("empty", remote(name), false); });
        EXPECT_FALSE(failure) << failure->message;
        EXPECT_TRUE(fs::exists(remote_ / name));
    }

    fs::create_directories(home_ / "src/sub");
    writeRandom(home_ / "src/one", 5000, 3);
    writeRandom(home_ / "src/sub/two", 70000, 4);
    makeRemoteDirectory("trees");
    // The target exists, so the tree arrives under its own name, as trees/src.
    scp().putFile("src", remote("trees"), true);
    EXPECT_EQ(tree(remote_ / "trees/src"), (std::vector<std::string>{"one", "sub", "sub/two"}));
    EXPECT_EQ(sha256(remote_ / "trees/src/sub/two"), sha256(home_ / "src/sub/two"));
    for (const char* name : {"p1.txt", "p2.txt", "p3.txt"}) testsupport::writeFile(home_ / name, std::string(name));
    makeRemoteDirectory("three");
    // Three local matches need a directory as target, hence the one made just before.
    scp().put("p*.txt", remote("three"), false);
    EXPECT_EQ(tree(remote_ / "three"), (std::vector<std::string>{"p1.txt", "p2.txt", "p3.txt"}));
    fs::create_directories(home_ / "back");
    // get takes the local target first and the remote source second, the reverse of the copy's
    // direction.
    scp().get("copy.bin", remote("new.bin"), false);
    EXPECT_EQ(sha256(home_ / "copy.bin"), sha256(home_ / "a.bin"));
    scp().get("back", remote("into/a.bin"), false);
    EXPECT_EQ(sha256(home_ / "back/a.bin"), sha256(home_ / "a.bin"));
    scp().get("back", remote("empty"), false);
    EXPECT_EQ(fs::file_size(home_ / "back/empty"), 0u);
    scp().get("back", remote(awkward), false);
    EXPECT_EQ(sha256(home_ / "back" / awkward), sha256(home_ / awkward));
    // Trees down into a missing and into an existing target.
    scp().get("down", remote("trees/src"), true);
    EXPECT_EQ(tree(home_ / "down"), (std::vector<std::string>{"one", "sub", "sub/two"}));
    EXPECT_EQ(sha256(home_ / "down/sub/two"), sha256(home_ / "src/sub/two"));
    scp().get("back", remote("trees/src"), true);
    EXPECT_EQ(sha256(home_ / "back/src/sub/two"), sha256(home_ / "src/sub/two"));
    fs::create_directories(home_ / "logs");
    // The asterisk stays outside the quotes for a download, so the server expands it; "into" holds
    // just a.bin.
    scp().get("logs", remote("into/*.bin"), false);
    EXPECT_EQ(tree(home_ / "logs"), std::vector<std::string>{"a.bin"});
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto failure = failureOf([&] { scp().get("fetched", remote(name), false); });
        EXPECT_FALSE(failure) << failure->message;
        EXPECT_TRUE(fs::exists(home_ / "fetched"));
        // Without this, the file from one pass would satisfy the existence check of the next.
        fs::remove(home_ / "fetched");
    }
    const passwd* user = ::getpwnam(testsupport::TEST_USER);
    // Checked once both directions are done, so it covers the upload and the download commands.
    EXPECT_FALSE(fs::exists(fs::path(user->pw_dir) / marker));

    const auto missing = failureOf([&] { scp().get("x", remote("absent.txt"), false); });
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->message.find("absent.txt"), std::string::npos) << missing->message;
    // rfind with position 0 tests for a prefix. This prefix marks an error line sent within the
    // SCP stream, as opposed to a bad exit status.
    EXPECT_EQ(missing->message.rfind("SCP returned an unexpected error: ", 0), 0u) << missing->message;
    // Asking for a directory without recursion must fail and leave nothing at the local target.
    const auto flat = failureOf([&] { scp().get("flat", remote("trees/src"), false); });
    ASSERT_TRUE(flat);
    EXPECT_FALSE(fs::exists(home_ / "flat"));
}

// Logs in with a password where the ProFTPD test uses a key, so no authorized keys are set up. The
// download fetches the file just uploaded, so a.bin is the reference for both directions and the
// upload has to come first.
TEST_F(ScpOtherServers, DropbearOneDownloadAndOneUpload) {
    testsupport::DropbearPeer dropbear(peerDir_.path());
    if (const auto problem = dropbear.start(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_EQ(trust(dropbear.port()), "");
    testsupport::TestUserPassword password;
    client_ = client::SshClient::SshClientBuilder::create()
                  .withTarget("127.0.0.1", dropbear.port())
                  .withUsername(testsupport::TEST_USER)
                  .withConnectTimeout(20s)
                  .withPassword(password.get())
                  .build();
    ASSERT_TRUE(client_->isAuthenticated()) << dropbear.log();
    writeRandom(home_ / "a.bin", 150000);
    scp().putFile("a.bin", remote("up.bin"), false);
    EXPECT_EQ(sha256(remote_ / "up.bin"), sha256(home_ / "a.bin")) << dropbear.log();
    scp().get("down.bin", remote("up.bin"), false);
    EXPECT_EQ(sha256(home_ / "down.bin"), sha256(home_ / "a.bin"));
    dropbear.stop();
}

} // namespace
