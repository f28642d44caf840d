// The local file abstraction on a scratch tree: resolution against the home
// directory, the sandbox, file types from lstat for links, a dangling link, a
// FIFO and a socket, and the errors of missing and wrong-kind files.
#include "common/files/direct/NioFile.hpp"
#include "common/files/direct/NioFileFactory.hpp"

#include "common/files/FileNotFoundException.hpp"
#include "common/permissions/PermissionDeniedException.hpp"
#include "common/sftp/GlobRegExpMatching.hpp"
#include "common/util/CommandSupport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using common::files::FileNotFoundException;
using common::files::direct::NioFile;
using common::files::direct::NioFileFactory;
using common::sftp::SftpFileAttributes;
using testsupport::ScratchDirectory;

// Builds a new tree for each test, with one entry of every kind the tests ask about, so tests may
// change files without affecting each other.
class NioFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The home is a directory below the scratch root, not the root itself, so paths just
        // outside the home still lie within the scratch area.
        home_ = scratch_.path() / "home";
        fs::create_directories(home_ / "dir");
        // Five bytes, which the size check relies on.
        testsupport::writeFile(home_ / "file.txt", std::string("12345"));
        fs::create_symlink(home_ / "file.txt", home_ / "link-to-file");
        fs::create_symlink(home_ / "dir", home_ / "link-to-dir");
        // The target "gone" is never created, and one test checks that it stays that way.
        fs::create_symlink(home_ / "gone", home_ / "dangling");
        ASSERT_EQ(::mkfifo((home_ / "fifo").c_str(), 0600), 0);
        makeSocket(home_ / "socket");
        factory_ = NioFileFactory::NioFileFactoryBuilder::create().withHome(home_).build();
    }
    void TearDown() override {
        // gtest calls TearDown even after a fatal failure in SetUp, so the descriptor may still be
        // -1 here.
        if (socket_ >= 0) ::close(socket_);
    }

    // The ASSERT macros need a function returning void and leave only this helper. SetUp then
    // still builds the factory, but gtest skips the test body because of the recorded failure.
    void makeSocket(const fs::path& path) {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path field has a fixed size; strictly less leaves room for the terminating zero that
        // strcpy writes.
        ASSERT_LT(path.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        // Binding is what creates the entry in the file system. The tests only look at its type,
        // so nothing listens on it.
        ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    ScratchDirectory scratch_;
    fs::path home_;
    std::shared_ptr<NioFileFactory> factory_;
    int socket_ = -1;
};

// Dots are resolved in the text alone: "a/../b" becomes b below the home although no "a" exists.
// Climbing above the root stops at the root, so "/../etc" gives "/etc".
TEST_F(NioFileTest, PathTextsResolveAgainstTheHome) {
    const struct {
        const char* name;
        std::string text;
        fs::path expected;
    } rows[] = {
        {"Empty", "", home_},
        {"Relative", "dir", home_ / "dir"},
        {"Climbing", "a/../b", home_ / "b"},
        {"TrailingSlash", "dir/", home_ / "dir"},
        {"Absolute", "/usr/./bin/../lib", "/usr/lib"},
        {"Root", "/", "/"},
        {"AboveRoot", "/../etc", "/etc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const NioFile file = factory_->getFile(row.text);
        EXPECT_EQ(file.getAbsolutePath(), row.expected.string());
    }
    EXPECT_EQ(factory_->getFile("/").getName(), "");
    EXPECT_EQ(factory_->getFile("dir").getName(), "dir");
    EXPECT_EQ(factory_->getFile("dir").resolveFile("x/y").getAbsolutePath(), (home_ / "dir/x/y").string());
    // An absolute argument replaces the base instead of being appended to it.
    EXPECT_EQ(factory_->getFile("dir").resolveFile("/tmp").getAbsolutePath(), "/tmp");
    const NioFile a = factory_->getFile("/a/b/../c");
    const NioFile b = factory_->getFile("/a/c");
    EXPECT_TRUE(a == b);
    // Equal files must have equal hash codes, or hashed containers would treat them as different
    // keys.
    EXPECT_EQ(a.hashCode(), b.hashCode());
    EXPECT_EQ(a.toString(), "/a/c");
}

TEST_F(NioFileTest, SandboxRefusesPathsOutsideTheHome) {
    const auto sandbox = NioFileFactory::NioFileFactoryBuilder::create().withHome(home_).withSandbox(true).build();
    // The empty text stands for the home itself, which counts as inside. The path "x" does not
    // exist, so the check may not depend on existence.
    for (const std::string& inside : {std::string(), std::string("dir"), (home_ / "x").string()}) {
        SCOPED_TRACE(inside);
        EXPECT_NO_THROW(sandbox->getFile(inside));
    }
    // The message shows the home with its links resolved, so the expected text has to be built
    // from the canonical path too.
    const auto real = fs::canonical(home_).string();
    const struct {
        const char* name;
        // The sibling is the home path with "x" stuck on, such as ".../homex". It begins with the
        // same characters but is not below the home, so a plain text prefix check would wrongly
        // accept it.
        std::string text;
    } outside[] = {{"Parent", (home_ / ".." / "x").string()}, {"Sibling", home_.string() + "x"}, {"Up", "../x"}};
    for (const auto& row : outside) {
        SCOPED_TRACE(row.name);
        try {
            sandbox->getFile(row.text);
            ADD_FAILURE() << "accepted";
        } catch (const common::permissions::PermissionDeniedException& e) {
            const std::string message = e.what();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(message.rfind("You cannot access paths outside of the sandbox path " + real + ". The path ", 0), 0)
                << message;
            EXPECT_NE(message.find(" was requested."), std::string::npos) << message;
        }
    }
}

// The two links report the type SYMLINK, yet isFile and isDirectory answer for their targets. The
// FIFO and the socket exist but are neither file nor directory.
TEST_F(NioFileTest, TypesComeFromTheEntryItselfWhileQueriesFollowLinks) {
    const struct {
        const char* name;
        int32_t type;
        bool exists;
        bool isDirectory;
        bool isFile;
    } rows[] = {
        {"file.txt", SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR, true, false, true},
        {"dir", SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY, true, true, false},
        {"link-to-file", SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK, true, false, true},
        {"link-to-dir", SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK, true, true, false},
        {"fifo", SftpFileAttributes::SSH_FILEXFER_TYPE_SPECIAL, true, false, false},
        {"socket", SftpFileAttributes::SSH_FILEXFER_TYPE_SPECIAL, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const NioFile file = factory_->getFile(row.name);
        EXPECT_EQ(file.exists(), row.exists);
        EXPECT_EQ(file.isDirectory(), row.isDirectory);
        EXPECT_EQ(file.isFile(), row.isFile);
        EXPECT_EQ(file.getAttributes().type(), row.type);
    }
    struct stat st{};
    ASSERT_EQ(::lstat((home_ / "link-to-dir").c_str(), &st), 0);
    // The size is also that of the link itself, so it is compared with lstat and not with the
    // directory behind the link.
    EXPECT_EQ(factory_->getFile("link-to-dir").getAttributes().size().longValue(), st.st_size);
    const auto attributes = factory_->getFile("file.txt").getAttributes();
    EXPECT_EQ(attributes.size().longValue(), 5);
    EXPECT_EQ(attributes.bestUsername(), "root") << "the tests run as root";
    EXPECT_TRUE(attributes.hasLastModifiedTime());
    // The first letter, which gives the type, is cut off, leaving the nine permission letters of
    // mode 0644.
    EXPECT_EQ(attributes.toPermissionsString().substr(1), "rw-r--r--");
}

// A dangling link fails in the same way as an absent name, although lstat alone would find the
// link. The errors differ in their text: getAttributes gives an empty message, length gives the
// absolute path.
TEST_F(NioFileTest, MissingFilesFailAsNotFound) {
    for (const char* name : {"dangling", "absent"}) {
        SCOPED_TRACE(name);
        const NioFile file = factory_->getFile(name);
        EXPECT_FALSE(file.exists());
        try {
            (void)file.getAttributes();
            ADD_FAILURE() << "attributes of a missing file";
        } catch (const FileNotFoundException& e) {
            EXPECT_STREQ(e.what(), "");
        }
        try {
            (void)file.length();
            ADD_FAILURE() << "length of a missing file";
        } catch (const FileNotFoundException& e) {
            EXPECT_EQ(e.what(), file.getAbsolutePath());
        }
        EXPECT_THROW(file.getInputStream(), FileNotFoundException);
    }
}

TEST_F(NioFileTest, ChildrenOfDirectoriesAndOfOtherFiles) {
    EXPECT_TRUE(factory_->getFile("dir").getChildren().empty());
    auto names = [](const std::vector<NioFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.getName());
        // A directory lists its entries in no fixed order, so the names are sorted before
        // comparing.
        std::sort(out.begin(), out.end());
        return out;
    };
    // The dangling link is listed too, even though exists() is false for it; "." and ".." are not.
    EXPECT_EQ(names(factory_->getFile("").getChildren()),
              (std::vector<std::string>{"dangling", "dir", "fifo", "file.txt", "link-to-dir", "link-to-file", "socket"}));
    try {
        factory_->getFile("file.txt").getChildren();
        ADD_FAILURE() << "listed a file";
    } catch (const common::util::IOException& e) {
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }
}

TEST_F(NioFileTest, CreateFolderAndOutputStreams) {
    // False means that nothing was created, here because the name is already taken by a file.
    EXPECT_FALSE(factory_->getFile("file.txt").createFolder());
    EXPECT_FALSE(factory_->getFile("dangling").createFolder()) << "never through a link";
    EXPECT_FALSE(fs::exists(home_ / "gone"));
    // Missing parents are created as well: x and x/y do not exist before this call.
    EXPECT_TRUE(factory_->getFile("x/y/z").createFolder());
    EXPECT_TRUE(fs::is_directory(home_ / "x/y/z"));

    const NioFile file = factory_->getFile("file.txt");
    const auto out = file.getOutputStream();
    // Read before anything is written, so the five old bytes must already be gone.
    EXPECT_EQ(fs::file_size(home_ / "file.txt"), 0u) << "truncated on open";
    const std::string text = "new";
    out->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    out->close();
    // Closing a second time must do no harm.
    out->close();
    EXPECT_EQ(file.length(), 3);
    const auto in = file.getInputStream();
    uint8_t buffer[8];
    // The buffer holds 8 bytes but the file has 3, so the first read returns a short count and the
    // next one -1 for the end.
    EXPECT_EQ(in->read(buffer), 3);
    EXPECT_EQ(in->read(buffer), -1);
    in->close();
}

TEST_F(NioFileTest, GlobSelectsWholeNamesInInputOrder) {
    testsupport::writeFile(home_ / "dir/a.txt", std::string("a"));
    testsupport::writeFile(home_ / "dir/b.TXT", std::string("b"));
    testsupport::writeFile(home_ / "dir/.c.txt", std::string("c"));
    std::vector<NioFile> files{factory_->getFile("dir/.c.txt"), factory_->getFile("dir/b.TXT"),
                               factory_->getFile("dir/a.txt")};
    using common::sftp::GlobRegExpMatching;
    const std::string dir = (home_ / "dir").string();
    // The pattern is held against the last name, while the result carries absolute paths. The star
    // also matches a leading dot, unlike in a shell, and the order is that of the input, so .c.txt
    // comes first.
    EXPECT_EQ(GlobRegExpMatching::matchFileNamesWithPattern(files, "*.txt"),
              (std::vector<std::string>{dir + "/.c.txt", dir + "/a.txt"}));
    // b.TXT fits the brackets but not the ending, so letter case counts.
    EXPECT_EQ(GlobRegExpMatching::matchFileNamesWithPattern(files, "[ab].txt"), (std::vector<std::string>{dir + "/a.txt"}));
    // The pattern has to cover the whole name; "a.tx" is only the beginning of a.txt.
    EXPECT_EQ(GlobRegExpMatching::matchFileNamesWithPattern(files, "a.tx"), std::vector<std::string>{});
    EXPECT_EQ(GlobRegExpMatching::matchFileNamesWithPattern(files, ""), std::vector<std::string>{});
    // An unclosed bracket is an error, not a pattern that matches nothing.
    EXPECT_THROW(GlobRegExpMatching::matchFileNamesWithPattern(files, "[ab.txt"), std::invalid_argument);
}

} // namespace
