// The SFTP tools' result maps from attribute sets made here, and the tools
// against a private sshd (SFTP version 3) where the answer depends on the
// session: a working directory kept after a failure, reads capped at one piece.
#include "mcp/McpToolset.hpp"

#include "McpSftpSupport.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpFile.hpp"
#include "common/sftp/FileTime.hpp"
#include "common/sftp/PosixPermissions.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/UnsignedInteger64.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using Builder = common::sftp::SftpFileAttributes::SftpFileAttributesBuilder;
using common::sftp::FileTime;

// The text holds the nine permission characters only, without a type character. In the map the
// leading "d" of "drwxr-x---" comes from the attribute type 2, not from here.
common::sftp::PosixPermissions mode(const char* text) {
    common::sftp::PosixPermissions::PosixPermissionsBuilder builder;
    builder.fromFileModeString(text);
    return common::sftp::PosixPermissions(builder);
}

TEST(McpToolsetSftpMapsTest, AttributeMapHoldsTheFourKeysAndOnlyWhatIsPresent) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    // Each row holds a function rather than a finished builder, so its attributes are made inside
    // the loop, under that row's trace.
    const struct {
        const char* name;
        std::function<Builder()> attributes;
        const char* expected; // compared as text: the order counts
    } rows[] = {
        {"type alone", [] { return Builder::ofType(5, std::nullopt); },
         R"({"type":5,"directory":false,"file":false,"link":false})"},
        {"every value, in the map's order",
         [] {
             // The setters run in another order than the expected keys: the access time is set
             // first and comes out last. The text therefore pins the map's own order, not the
             // order of the calls.
             Builder b = Builder::ofType(2, std::nullopt);
             // Times come out in whole milliseconds, the rest cut off: 1700000001 s and
             // 500,000,000 ns give 1700000001500, while the 999,999 ns of the modification time
             // fall short of one millisecond and leave 1700000000000.
             b.withLastAccessTime(FileTime{1700000001, 500'000'000})
                 .withLastModifiedTime(FileTime{1700000000, 999'999})
                 .withUsername("sshtest")
                 .withGroup(std::string("staff"))
                 .withSize(common::util::UnsignedInteger64(uint64_t{4096}))
                 .withPermissions(mode("rwxr-x---"));
             return b;
         },
         R"({"type":2,"directory":true,"file":false,"link":false,"size":4096,"permissions":"drwxr-x---",)"
         R"("username":"sshtest","group":"staff","lastModifiedTime":1700000000000,"lastAccessTime":1700000001500})"},
        {"ids at version 3",
         [] {
             Builder b = Builder::ofType(1, std::nullopt);
             // The user id goes in as text and comes out as the number 1001 under "uid", with no
             // "username" key.
             b.asVersion(3).withUidOrUsername("1001").withGid(1002);
             return b;
         },
         R"({"type":1,"directory":false,"file":true,"link":false,"uid":1001,"gid":1002})"},
        {"a size of 2^63 comes out negative",
         [] {
             Builder b = Builder::ofType(1, std::nullopt);
             // 2^63 is one more than the largest int64_t, so as a signed number it wraps to the
             // smallest, -9223372036854775808.
             b.withSize(common::util::UnsignedInteger64(uint64_t{1} << 63));
             return b;
         },
         R"({"type":1,"directory":false,"file":true,"link":false,"size":-9223372036854775808})"},
        {"times at the edge of the range stay there",
         [] {
             Builder b = Builder::ofType(3, std::nullopt);
             // MAX seconds times 1000 does not fit in an int64_t; the result is held at
             // 9223372036854775807 instead of wrapping. A time before 1970 keeps its sign: -1 s
             // gives -1000.
             b.withLastModifiedTime(FileTime{MAX, 999'999'999}).withLastAccessTime(FileTime{-1, 0});
             return b;
         },
         R"({"type":3,"directory":false,"file":false,"link":true,"lastModifiedTime":9223372036854775807,)"
         R"("lastAccessTime":-1000})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(McpToolset::sftpAttributesToMap(row.attributes().build()).dump(), row.expected);
    }
}

TEST(McpToolsetSftpMapsTest, EntryMapHasItsFourKeysWithLongNameNullWithoutOne) {
    const auto attributes = Builder::ofType(1, std::nullopt).build();
    // Only the path and the long name are given. The expected "filename" is the last component of
    // the path.
    const client::sftp::SftpFile v3("/home/u/a.txt", attributes, "-rw-r--r-- 1 u g 0 Jan 1 00:00 a.txt");
    EXPECT_EQ(McpToolset::sftpFileToMap(v3).dump(),
              R"({"filename":"a.txt","absolutePath":"/home/u/a.txt","longName":"-rw-r--r-- 1 u g 0 Jan 1 00:00 a.txt",)"
              R"("attributes":{"type":1,"directory":false,"file":true,"link":false}})");
    const client::sftp::SftpFile v4("/home/u/a.txt", attributes);
    EXPECT_TRUE(McpToolset::sftpFileToMap(v4)["longName"].is_null());
}

// One sshd serves the whole suite, while each test gets its own scratch directory, registry,
// connection and SFTP handle, so a directory change or an open file in one test cannot reach the
// next.
class McpToolsetSftpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        McpToolset::setFlags(false, true);
        // Returning here leaves sshd_ null, which SetUp takes as the sign to skip.
        if (!mcp_ssh_test::haveTestUser()) return;
        sshd_ = new mcp_sftp_test::SftpSshd();
        // A failed start is kept as text, and SetUp then fails each test with it.
        problem_ = sshd_->start();
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    void SetUp() override {
        if (!sshd_) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
        ASSERT_TRUE(problem_.empty()) << problem_;
        // The work directory lies inside the scratch directory. Mode 0755 on that parent lets
        // accounts other than its owner pass through to it.
        dir_ = mcp_sftp_test::SftpSshd::userDirectory(scratch_.path(), "work");
        ::chmod(scratch_.path().c_str(), 0755);
        sshId_ = registry_.registerSsh(sshd_->connect());
        // The remotePath becomes the session's working directory, against which the tests'
        // relative names such as "file" and "big" are resolved.
        const auto opened = McpToolset::sftpOpen(Json{{"sshHandle", sshId_}, {"remotePath", dir_.string()}}, registry_);
        ASSERT_FALSE(opened.isError) << opened.content[0]["text"];
        sftpId_ = opened.structuredContent["sftpHandle"];
    }
    // gtest calls this after a skipped or failed SetUp too, so the registry may hold nothing yet.
    void TearDown() override { registry_.close(); }

    // expectError both checks the outcome and picks what is returned: the error text as a JSON
    // string, or the structured content. A mismatch is recorded without ending the test, so the
    // caller's own comparison still runs.
    Json call(McpToolset::CallToolResult (*handler)(const Json&, HandleRegistry&), Json args, bool expectError) {
        const auto result = handler(args, registry_);
        EXPECT_EQ(result.isError, expectError) << result.content[0]["text"];
        return expectError ? Json(result.content[0]["text"]) : result.structuredContent;
    }

    static mcp_sftp_test::SftpSshd* sshd_;
    static std::string problem_;
    testsupport::ScratchDirectory scratch_;
    std::filesystem::path dir_;
    HandleRegistry registry_;
    std::string sshId_;
    std::string sftpId_;
};

mcp_sftp_test::SftpSshd* McpToolsetSftpTest::sshd_ = nullptr;
std::string McpToolsetSftpTest::problem_;

TEST_F(McpToolsetSftpTest, FailedCallLeavesTheHandleAndItsDirectory) {
    // The target has to exist as a regular file, so that the change of directory fails for its
    // kind and not for a missing path.
    testsupport::writeFile(dir_ / "file", "x");
    EXPECT_EQ(call(&McpToolset::sftpCd, Json{{"sftpHandle", sftpId_}, {"path", "file"}}, true),
              "sftp_cd failed: Server responded with an unknown failure: file is not a directory");
    EXPECT_EQ(call(&McpToolset::sftpPwd, Json{{"sftpHandle", sftpId_}}, false)["pwd"], dir_.string());
    const Json sub = call(&McpToolset::sftpMkdir, Json{{"sftpHandle", sftpId_}, {"path", "sub"}}, false);
    // The answer repeats the path as it was given, not resolved, and "parents" is false when the
    // caller leaves it out.
    EXPECT_EQ(sub, (Json{{"sftpHandle", sftpId_}, {"path", "sub"}, {"parents", false}}));
    // Entering "sub" by its relative name also shows that mkdir made it under the unchanged
    // working directory.
    EXPECT_EQ(call(&McpToolset::sftpCd, Json{{"sftpHandle", sftpId_}, {"path", "sub"}}, false)["pwd"],
              (dir_ / "sub").string());
    EXPECT_EQ(registry_.snapshot()["sftp"].size(), 1u);
}

TEST_F(McpToolsetSftpTest, ReadsAskForOnePieceAtMost) {
    // Four pieces of content keep the end of the file from being what shortens a read.
    const std::string content(4 * client::sftp::SftpChannel::MAX_TRANSFER_PIECE, 'z');
    testsupport::writeFile(dir_ / "big", content);
    const Json opened = call(&McpToolset::sftpFileOpen, Json{{"sftpHandle", sftpId_}, {"path", "big"}}, false);
    const std::string file = opened["sftpFileHandle"];
    // The piece size is asked of the channel that serves this file, since the last two rows expect
    // exactly that many bytes.
    const auto channel = registry_.sftpFile(file)->getSftpChannel();
    const struct {
        const char* name;
        int32_t length;
        int64_t expected; // -2: one piece
    } rows[] = {
        {"length 0", 0, 0},
        {"a few bytes", 5, 5},
        {"beyond a piece", 1 << 20, -2},
        {"the largest length", std::numeric_limits<int32_t>::max(), -2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json read =
            call(&McpToolset::sftpFileRead, Json{{"sftpFileHandle", file}, {"offset", 0}, {"length", row.length}}, false);
        const int64_t expected = row.expected == -2 ? static_cast<int64_t>(channel->getReadPieceSize()) : row.expected;
        EXPECT_EQ(read["bytesRead"], expected);
        // Each 'z' is one byte, so the string's length equals bytesRead. The test for less than 1
        // keeps a negative value from turning into a huge size_t.
        EXPECT_EQ(read["data"].get<std::string>().size(), expected < 1 ? 0u : static_cast<std::size_t>(expected));
    }
}

// A server that stops answering after its VERSION: sftp_stat fails after the
// reply bound with the text that names the request, and the handle stays.
TEST(McpToolsetSftpSilentTest, StatOfASilentServerFailsAfterTheBound) {
    McpToolset::setFlags(false, true);
    testsupport::ScriptedSftpPeer peer(ZENTROPE_PEERS_DIR);
    if (const auto problem = peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    namespace hx = testsupport::sftp_hex;
    // The script reads one message, the client's INIT, and sends VERSION. The open of /srv below
    // has to succeed on that reply alone, and the STAT finds no step left to answer it.
    peer.play(Json::array({{{"read", 1}}, {{"send", hx::version(3)}}}));
    const auto ssh = peer.connect();
    ASSERT_TRUE(ssh->isAuthenticated()) << peer.log();
    // Set before the SFTP session opens; these 2 seconds are the 2000 ms in the expected error
    // text.
    ssh->getConnection()->getContext()->setReplyTimeoutSeconds(2);
    HandleRegistry registry;
    const std::string sshId = registry.registerSsh(ssh);
    const auto opened = McpToolset::sftpOpen(Json{{"sshHandle", sshId}, {"remotePath", "/srv"}}, registry);
    ASSERT_FALSE(opened.isError) << opened.content[0]["text"];
    const std::string sftpId = opened.structuredContent["sftpHandle"];
    const auto started = std::chrono::steady_clock::now();
    const auto stat = McpToolset::sftpStat(Json{{"sftpHandle", sftpId}, {"path", "/srv/a"}}, registry);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(stat.isError);
    EXPECT_EQ(stat.content[0]["text"], "sftp_stat failed: The server did not answer within 2000 ms: SFTP STAT /srv/a");
    EXPECT_GE(waited, std::chrono::seconds(2));
    // Together the limits allow one full wait and no second: two waits in a row would take at
    // least 4 s.
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(registry.snapshot()["sftp"].size(), 1u);
    registry.close();
}

} // namespace
} // namespace mcp
