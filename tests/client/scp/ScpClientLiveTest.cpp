// The SCP client against a private sshd with the system's scp on its side:
// files, empty files, awkward names, trees both ways, remote wildcards, local
// patterns, the remote program's complaints, and remote paths that would run
// commands if a shell saw them unquoted. Contents compared by SHA-256.
#include "ScpLiveSupport.hpp"

#include "client/SshClientContext.hpp"
#include "common/ssh/SshException.hpp"

#include <cstring>

namespace {

using namespace scp_live;
using client::scp::ScpClient;

// Copies files and trees between a local and a remote scratch directory over one sshd that is
// started once for the suite, then checks the results directly on disk, since both sides are on
// the same machine. Each test gets its own directories, settings and authenticated client.
// Relative local names resolve against the test's home directory, and remote names are turned into
// absolute paths. If the server could not start, the stored reason makes every test skip.
class ScpSshdLive : public testing::Test {
protected:
    static void SetUpTestSuite() {
        peers_ = new Peers();
        problem_ = peers_->start();
    }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }
    void SetUp() override {
        if (!problem_.empty()) GTEST_SKIP() << problem_;
        settings_.set(client::KnownHosts::FILE_SETTING, peers_->knownHostsFile().string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        client_ = peers_->connect(peers_->sshd().port(), localUser());
        ASSERT_TRUE(client_->isAuthenticated()) << peers_->sshd().log();
        files_ = common::files::direct::NioFileFactory::NioFileFactoryBuilder::create().withHome(home_.path()).build();
    }
    void TearDown() override {
        if (client_) {
            client_->getConnection()->setDisconnectWait(10s);
            client_->close();
        }
    }
    // A new ScpClient for each call, so one copy hands the next nothing but the shared connection
    // and the file factory.
    ScpClient scp() const { return ScpClient(client_, files_); }
    std::string remote(const std::string& name) const { return (remote_.path() / name).string(); }

    // A plain pointer, so that the server lives exactly from SetUpTestSuite to TearDownTestSuite
    // instead of until static destruction at exit.
    static Peers* peers_;
    // Empty means the server is up; otherwise it holds the reason the tests show when they skip.
    static std::string problem_;
    testsupport::SettingsScope settings_;
    testsupport::ScratchDirectory home_, remote_;
    std::shared_ptr<common::files::direct::NioFileFactory> files_;
    std::shared_ptr<client::SshClient> client_;
};

Peers* ScpSshdLive::peers_ = nullptr;
std::string ScpSshdLive::problem_;

TEST_F(ScpSshdLive, FilesGoUpAndComeBackWhole) {
    writeRandom(home_ / "a.bin", 300000);
    testsupport::writeFile(home_ / "empty", std::string());
    const std::string awkward = "my file's \"x\" (1).txt";
    writeRandom(home_ / awkward, 1000, 2);
    fs::create_directories(remote_ / "into");
    fs::create_directories(home_ / "back");

    scp().putFile("a.bin", remote("new.bin"), false);
    EXPECT_EQ(sha256(remote_ / "new.bin"), sha256(home_ / "a.bin"));
    // The target is an existing directory, so the file must land in it under its own name:
    // into/a.bin. The local path is absolute here, relative in the call before.
    scp().putFile((home_ / "a.bin").string(), remote("into"), false);
    EXPECT_EQ(sha256(remote_ / "into/a.bin"), sha256(home_ / "a.bin"));
    scp().putFile("empty", remote("empty"), false);
    EXPECT_EQ(fs::file_size(remote_ / "empty"), 0u);
    // remote("") is the remote directory with a trailing slash, so the file keeps its own awkward
    // name, quotes and spaces included.
    scp().put(awkward, remote(""), false);
    EXPECT_EQ(sha256(remote_ / awkward), sha256(home_ / awkward));

    scp().get("copy.bin", remote("new.bin"), false);
    EXPECT_EQ(sha256(home_ / "copy.bin"), sha256(home_ / "a.bin"));
    scp().get("back", remote("into/a.bin"), false);
    EXPECT_EQ(sha256(home_ / "back/a.bin"), sha256(home_ / "a.bin"));
    scp().get("back", remote("empty"), false);
    EXPECT_EQ(fs::file_size(home_ / "back/empty"), 0u);
    scp().get("back", remote(awkward), false);
    EXPECT_EQ(sha256(home_ / "back" / awkward), sha256(home_ / awkward));
    // An existing file is replaced, its permission bits kept; nothing else is left beside it.
    fs::permissions(home_ / "copy.bin", fs::perms(0600));
    // copy.bin holds 300000 bytes at this point, so a size of 0 afterwards proves that the old
    // content went and was not merely written over from the start.
    scp().get("copy.bin", remote("empty"), false);
    EXPECT_EQ(fs::file_size(home_ / "copy.bin"), 0u);
    EXPECT_EQ(fs::status(home_ / "copy.bin").permissions() & fs::perms::mask, fs::perms(0600));
    // The listing covers the whole local home, so a temporary file left by any of the downloads
    // would show up as an extra entry.
    EXPECT_EQ(tree(home_.path()), (std::vector<std::string>{"a.bin", "back", "back/a.bin", "back/empty",
                                                           "back/" + awkward, "copy.bin", "empty", awkward}));
}

TEST_F(ScpSshdLive, TreesCopyIntoMissingAndExistingTargets) {
    fs::create_directories(home_ / "src/sub/deeper");
    writeRandom(home_ / "src/one", 5000, 3);
    writeRandom(home_ / "src/sub/two", 70000, 4);
    testsupport::writeFile(home_ / "src/sub/deeper/empty", std::string());
    // Paths relative to the copied root, directories included, so that a lost empty file or a
    // flattened level changes the list.
    const std::vector<std::string> shape{"one", "sub", "sub/deeper", "sub/deeper/empty", "sub/two"};
    // A missing target becomes the copy itself, so src/one arrives as missing/one. An existing
    // target, as below, receives the tree inside it, as existing/src/one. The downloads follow the
    // same rule.
    scp().putFile("src", remote("missing"), true);
    EXPECT_EQ(tree(remote_ / "missing"), shape);
    fs::create_directories(remote_ / "existing");
    scp().putFile("src", remote("existing"), true);
    EXPECT_EQ(sha256(remote_ / "existing/src/sub/two"), sha256(home_ / "src/sub/two"));

    scp().get("down", remote("missing"), true);
    EXPECT_EQ(tree(home_ / "down"), shape);
    EXPECT_EQ(sha256(home_ / "down/sub/two"), sha256(home_ / "src/sub/two"));
    fs::create_directories(home_ / "have");
    scp().get("have", remote("missing"), true);
    EXPECT_EQ(sha256(home_ / "have/missing/one"), sha256(home_ / "src/one"));

    const auto withoutRecursion = failureOf([&] { scp().putFile("src", remote("x"), false); });
    ASSERT_TRUE(withoutRecursion);
    EXPECT_EQ(withoutRecursion->message, "src is a directory, use recursive mode");
    // Here the complaint comes from the remote scp, so its text is looked for inside the message
    // instead of being compared whole.
    const auto download = failureOf([&] { scp().get("flat", remote("missing"), false); });
    ASSERT_TRUE(download);
    EXPECT_EQ(download->reason, common::ssh::SshException::CHANNEL_FAILURE);
    EXPECT_NE(download->message.find("SCP returned an unexpected error: "), std::string::npos) << download->message;
    EXPECT_NE(download->message.find("not a regular file"), std::string::npos) << download->message;
    EXPECT_FALSE(fs::exists(home_ / "flat"));
}

TEST_F(ScpSshdLive, WildcardsExpandOnTheirOwnSide) {
    // Each file contains its own name, which also fixes its size: "q.bin" gives the 5 bytes
    // expected further down.
    for (const char* name : {"w1.log", "w2.log", "other.txt"}) testsupport::writeFile(remote_ / name, name);
    fs::create_directories(home_ / "logs");
    scp().get("logs", remote("w*.log"), false);
    EXPECT_EQ(tree(home_ / "logs"), (std::vector<std::string>{"w1.log", "w2.log"}));

    fs::create_directories(home_ / "up");
    for (const char* name : {"p1.txt", "p2.txt", "p3.txt", "q.bin"}) testsupport::writeFile(home_ / "up" / name, name);
    fs::create_directories(remote_ / "three");
    scp().put("up/p*.txt", remote("three"), false);
    EXPECT_EQ(tree(remote_ / "three"), (std::vector<std::string>{"p1.txt", "p2.txt", "p3.txt"}));
    // The pattern matches a single file, so the target can be a plain file name; the three matches
    // above went into a directory.
    scp().put((home_ / "up/q.*").string(), remote("single.bin"), false);
    EXPECT_EQ(testsupport::readFile(remote_ / "single.bin").size(), 5u);

    const struct {
        const char* name;
        std::string pattern;
        std::string message;
    } none[] = {
        {"NoMatch", "up/*.none", "up/*.none: No file matches/File does not exist"},
        {"TrailingSlash", "up/", "up/: No file matches/File does not exist"},
    };
    for (const auto& row : none) {
        SCOPED_TRACE(row.name);
        const auto failure = failureOf([&] { scp().put(row.pattern, remote("three"), false); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, row.message);
    }
}

TEST_F(ScpSshdLive, MissingRemoteFileCarriesTheRemoteText) {
    const auto failure = failureOf([&] { scp().get("x", remote("absent.txt"), false); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, common::ssh::SshException::CHANNEL_FAILURE);
    EXPECT_EQ(failure->message, failure->cause);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(failure->message.rfind("SCP returned an unexpected error: ", 0), 0u) << failure->message;
    EXPECT_NE(failure->message.find("absent.txt: No such file or directory"), std::string::npos) << failure->message;
    EXPECT_FALSE(fs::exists(home_ / "x"));
}

// What a shell would run if the path reached it bare: each attempt would create the marker.
TEST_F(ScpSshdLive, RemotePathsReachTheRemoteScpAsOneArgument) {
    // No "/" in the names: each must be one file in the remote directory. The
    // injected commands would run in the remote user's home.
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    // The process id keeps runs at the same time from seeing each other's marker.
    const std::string marker = "zentrope-scp-marker-" + std::to_string(::getpid());
    const fs::path markerPath = fs::path(user->pw_dir) / marker;
    // Each name targets another way of quoting: a bare semicolon, both forms of command
    // substitution, then a quote that would close a single-quoted or a double-quoted string early.
    // The last has only spaces, which would split an unquoted path into several arguments.
    const std::string names[] = {
        "a;touch " + marker,       "$(touch " + marker + ")", "`touch " + marker + "`", "q'; touch " + marker + "; '",
        "d\"; touch " + marker + "; \"", "s p a c e s",
    };
    testsupport::writeFile(home_ / "payload", std::string("payload"));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string path = remote_.path().string() + "/" + name;
        scp().putFile("payload", path, false);
        EXPECT_EQ(testsupport::readFile(remote_ / name).size(), 7u);
        scp().get("fetched", path, false);
        EXPECT_EQ(testsupport::readFile(home_ / "fetched").size(), 7u);
        // Removed so that the next round has to create the file again; a leftover of the same 7
        // bytes would hide a download that did nothing.
        fs::remove(home_ / "fetched");
    }
    EXPECT_FALSE(fs::exists(markerPath));
    std::error_code ec;
    // Tidies the user's home if the check above failed. The error_code form doesn't throw.
    fs::remove(markerPath, ec);
    for (const std::string& bad : {std::string("a\nb"), std::string("a\rb")}) {
        const auto failure = failureOf([&] { scp().putFile("payload", remote_.path().string() + "/" + bad, false); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, "The remote path must not hold CR, LF or NUL characters");
    }
}

// A file in blocks of one random MiB, each block marked with its number, so
// that a block lost, doubled or misplaced shows.
void writeLarge(const fs::path& file, std::size_t mebibytes) {
    // A fixed seed gives the same bytes in each run.
    std::mt19937 random(7);
    std::vector<uint8_t> block(1 << 20);
    for (auto& b : block) b = static_cast<uint8_t>(random());
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < mebibytes; ++i) {
        // Overwrites the first bytes of the block with its index. Without this all blocks would be
        // equal, and two swapped ones would go unnoticed.
        std::memcpy(block.data(), &i, sizeof i);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(out.good());
}

// Compares a MiB at a time, so that large files need not be held in memory. The sizes are compared
// first, which settles a truncated copy without reading anything.
bool sameBytes(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // The last read may come up short or empty, so only the bytes actually read are compared.
        // For 256 MiB there are 256 full rounds and one more with a count of 0, which ends the
        // loop.
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
    }
    return true;
}

// A large file both ways, under the default reply bound: nothing lost, doubled
// or moved. That the bound is a silence, not a limit on the copy, shows against
// the scripted peer, which can pause at will.
TEST_F(ScpSshdLive, LargeFilesGoUpAndComeBackWhole) {
    constexpr std::size_t MEBIBYTES = 256;
    // Written straight into the server's directory, so that the download is tested before any
    // upload is relied on.
    writeLarge(remote_ / "large.bin", MEBIBYTES);
    scp().get("large.bin", remote("large.bin"), false);
    EXPECT_TRUE(sameBytes(home_ / "large.bin", remote_ / "large.bin"));
    // The downloaded file, just shown to be equal, is the source of the upload. With the remote
    // original still in place, an upload that wrote nothing would pass the comparison.
    fs::remove(remote_ / "large.bin");
    scp().putFile("large.bin", remote("large.bin"), false);
    EXPECT_TRUE(sameBytes(home_ / "large.bin", remote_ / "large.bin"));
}

} // namespace
