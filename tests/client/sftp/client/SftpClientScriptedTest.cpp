// The client's request sequences against the scripted SFTP subsystem: one row
// per scenario, each with the peer's answers (by request type, and where it
// matters by the request's path or handle), the call, what it must give or
// raise, and every packet the peer must have received after INIT. Then the
// bounds on what a server can make a listing or a removal hold or walk.
#include "client/sftp/SftpClient.hpp"

#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace hx = testsupport::sftp_hex;
using client::sftp::SftpClient;
using client::sftp::SftpFile;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using json = nlohmann::json;
using testsupport::SettingsScope;

// ---- Replies ("{id}" the request's own id, "{str1}" its first string) ----
const std::string OK = hx::status(0, "OK");
std::string status(int code, const std::string& text) { return hx::status(code, text); }
const std::string NO_SUCH = hx::status(2, "No such file");

// POSIX modes with their file type bits: 040000 marks a directory, 0100000 a regular file and
// 0120000 a symbolic link. The type has to be in the mode because version 3 has no other field for
// it.
constexpr int DIR = 040755, FILE_MODE = 0100644, LINK = 0120777;
// An attribute block with permissions (and from version 4 the type).
std::string block(int version, int mode) {
    // The mask 0170000 keeps only the type bits. For 0100644 it leaves 0100000, which matches
    // neither case and gives 1, a regular file; 040755 gives 2 and 0120777 gives 3.
    const int type = (mode & 0170000) == 040000 ? 2 : (mode & 0170000) == 0120000 ? 3 : 1;
    // The flags word 4 announces permissions and nothing else. From version 4 on the type byte
    // stands between the flags and the fields, so a block is 8 bytes in version 3 and 9 later.
    return version < 4 ? hx::u32(4) + hx::u32(mode) : hx::u32(4) + hx::u8(type) + hx::u32(mode);
}
std::string attrs(int version, int mode) { return hx::u8(105) + hx::ID + block(version, mode); }
// Entries of a NAME reply: (name, mode).
std::string names(int version, const std::vector<std::pair<std::string, int>>& entries) {
    std::string body = hx::u8(104) + hx::ID + hx::u32(static_cast<int64_t>(entries.size()));
    // Before version 4 an entry carries a long name after the name. Here it repeats the name,
    // which the byte count in ListingsStopAtTheBound builds on.
    for (const auto& [n, mode] : entries) body += hx::str(n) + (version < 4 ? hx::str(n) : "") + block(version, mode);
    return body;
}
// REALPATH answers with the path it was asked (version 3: long name too).
const std::string REALPATH_SAME = hx::u8(104) + hx::ID + hx::u32(1) + "{str1}{str1}" + hx::u32(0);
// The handle of an opened directory is its path, so READDIR can be told apart by directory.
const std::string HANDLE_IS_PATH = hx::u8(102) + hx::ID + "{str1}";
// Status 1 as the answer to READDIR is the normal end of a directory and not an error for the
// caller.
const std::string END = hx::status(1, "EOF");

// ---- Requests as the peer must receive them ----------------------------
std::string req(int type, int n, const std::string& path) { return hx::u8(type) + hx::u32(n) + hx::str(path); }
// The data follows the extension name as it is, without a length of its own, so callers must pass
// it already encoded as hex.
std::string extended(int n, const std::string& name, const std::string& dataHex) {
    return hx::u8(200) + hx::u32(n) + hx::str(name) + dataHex;
}
// REALPATH, STAT, OPENDIR of path, READDIR twice, CLOSE: a listing of one page, from id n.
std::vector<std::string> listing(int n, const std::string& path) {
    // The block takes the six ids n to n + 5, so the request after listing(3, ...) has id 9.
    // READDIR and CLOSE carry the path because HANDLE_IS_PATH makes the handle equal to it; use
    // this only with that reply.
    return {req(16, n, path), req(17, n + 1, path), req(11, n + 2, path), req(12, n + 3, path),
            req(12, n + 4, path), req(4, n + 5, path)};
}
// Keeps the order of the parts and changes no id, so the caller has to number the parts without a
// gap.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What a failing call must raise. The message is compared in full, and code is ignored for the
// kind "io", whose exception has no code to compare.
struct Raises {
    std::string kind; // "status", "ssh", "io"
    std::string message;
    int32_t code = 0; // status code or SshException reason
};

// Turns an exception into the word used in Raises and writes its status or reason to code. The
// handlers are tried from top to bottom, so an error that matched both of the first two types
// would count as "status". For "io" and "other", code stays as the caller set it.
std::string kindOf(const std::exception_ptr& error, int32_t& code) {
    try {
        std::rethrow_exception(error);
    } catch (const SftpStatusException& e) {
        code = e.getStatus();
        return "status";
    } catch (const SshException& e) {
        code = e.getReason();
        return "ssh";
    } catch (const common::util::IOException&) {
        return "io";
    } catch (...) {
        return "other";
    }
}

// One scenario. The replies are keyed by the request type as decimal text. A value is one reply,
// an array that answers successive requests in turn, or an object that chooses by path or handle,
// with "*" for the remaining ones.
struct Row {
    const char* name;
    int version;
    json replies; // by request type
    std::function<void(SftpClient&)> call;
    // Request ids start at 1 for the first packet after INIT and are part of the expected bytes,
    // so a request added in the middle of a sequence shifts the ids of those behind it.
    std::vector<std::string> sent; // after INIT
    // Left empty, it means that the call has to return normally.
    std::optional<Raises> raises = std::nullopt;
    // Working directory handed to the builder; it is why a relative "d" in a row goes out as
    // "/w/d".
    std::string remotePath = "/w";
};

// One scripted peer serves the whole suite, while play() opens a connection of its own for a row,
// so request ids and working directories don't carry over from row to row.
class SftpClientScripted : public testing::Test {
protected:
    // Starting the peer happens once. Its problem text is kept in a static, and SetUp turns a text
    // that isn't empty into a skip of the test at hand.
    static void SetUpTestSuite() {
        peer_ = new testsupport::ScriptedSftpPeer(ZENTROPE_PEERS_DIR);
        problem_ = peer_->start();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (!problem_.empty()) GTEST_SKIP() << problem_;
    }

    // Plays the row and returns every packet received after INIT, as hex.
    std::vector<std::string> play(const Row& row) {
        // The read step takes the client's INIT, the send step answers with the row's version, and
        // from then on the peer serves requests from the reply table.
        const json steps = json::array({{{"read", 1}},
                                        {{"send", hx::version(row.version)}},
                                        {{"serve", {{"order", "arrival"}, {"replies", row.replies}}}}});
        // The script has to be in place before the client connects, and the returned record is
        // what the received packets are fetched with at the end.
        const auto record = peer_->play(steps);
        const auto ssh = peer_->connect();
        EXPECT_TRUE(ssh && ssh->isAuthenticated()) << peer_->log();
        // The EXPECT above only records the failure. The function returns a value, so GoogleTest's
        // ASSERT macros can't be used in it and the way out is explicit.
        if (!ssh || !ssh->isAuthenticated()) return {};
        std::exception_ptr failure;
        std::size_t expected = row.sent.size();
        {
            auto sftp = SftpClient::SftpClientBuilder::create().withClient(*ssh).withRemotePath(row.remotePath).build();
            EXPECT_EQ(sftp->getSftpChannel()->getVersion(), row.version);
            try {
                row.call(*sftp);
            } catch (...) {
                // The exception is kept and judged later, so that the client is still closed in
                // order and the packets sent up to the failure can be compared too.
                failure = std::current_exception();
            }
            sftp->close();
        }
        check(row, failure);
        // The extra one is the INIT packet, which the loop below leaves out by starting at index
        // 1. Fetching the record before the SSH connection closes gives the last packets time to
        // reach the peer.
        const auto packets = testsupport::ScriptedSftpPeer::waitForReceived(record, expected + 1);
        testsupport::ClientLogin::close(ssh);
        std::vector<std::string> sent;
        for (std::size_t i = 1; i < packets.size(); ++i)
            sent.push_back(hx::bytes(std::string(packets[i].begin(), packets[i].end())));
        return sent;
    }

    // Compares the outcome of the call with the row. It returns void so that ASSERT_TRUE can leave
    // it; play() then continues and still returns the packets.
    static void check(const Row& row, const std::exception_ptr& failure) {
        if (!row.raises) {
            if (failure) try {
                    // An exception_ptr gives no access to its message, so the error is thrown
                    // again just to read what() for the report.
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "raised " << e.what();
                }
            return;
        }
        ASSERT_TRUE(failure) << "nothing raised";
        int32_t code = 0;
        // This call also fills code, so it has to stay ahead of the comparison at the end of the
        // function.
        EXPECT_EQ(kindOf(failure, code), row.raises->kind);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), row.raises->message);
        }
        if (row.raises->kind != "io") {
            EXPECT_EQ(code, row.raises->code);
        }
    }

    // Plays a row and compares what was sent packet by packet. Tests whose traffic is too long to
    // write down call play() directly and only count.
    void run(const Row& row) {
        SCOPED_TRACE(row.name);
        const auto sent = play(row);
        EXPECT_EQ(sent.size(), row.sent.size());
        // The loop covers the common length only. A missing or surplus packet is reported by the
        // size check above, and the packets both sides have are still compared.
        for (std::size_t i = 0; i < std::min(sent.size(), row.sent.size()); ++i) {
            if (sent[i] == row.sent[i]) continue;
            // Finds the first hex digit that differs, so the message shows up to 80 digits, or 40
            // bytes, from there on. Digits 0 and 1 are the type and digits 2 to 9 the request id;
            // a difference at 9 thus usually means a request too many or too few earlier on.
            std::size_t at = 0;
            while (at < sent[i].size() && at < row.sent[i].size() && sent[i][at] == row.sent[i][at]) ++at;
            ADD_FAILURE() << "packet " << i + 1 << " differs from hex digit " << at << ": sent "
                          << sent[i].substr(at, 80) << ", expected " << row.sent[i].substr(at, 80);
        }
    }

    static testsupport::ScriptedSftpPeer* peer_;
    static std::string problem_;
};

testsupport::ScriptedSftpPeer* SftpClientScripted::peer_ = nullptr;
std::string SftpClientScripted::problem_;

// Keeps the order and the entries just as the client returns them, so these tests also check that
// order.
std::vector<std::string> fileNames(const std::vector<SftpFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.getFilename());
    return out;
}

// ---- Resolution ----------------------------------------------------------

TEST_F(SftpClientScripted, ResolvesPathsAgainstTheWorkingDirectory) {
    // Absolute paths stay, relative ones are joined to the working directory, and "." and ".." are
    // left for the server. Exactly one trailing slash goes, so "a//" becomes "/home/u/a/". A path
    // that already begins with the working directory isn't joined again, but only at a component
    // border: under "docs", "docs/x" stays and "docs2/x" becomes "docs/docs2/x".
    const struct {
        const char* cwd;
        const char* path;
        // True for the rows that run with slash removal disabled. An empty path then gives the
        // working directory with a slash at its end, "/home/u/" and not "/home/u".
        bool keepSlash;
        // Paths that count as a Windows root stay as they are, apart from the trailing slash, as
        // "c:/" to "c:" shows. "C:", "C:Users" and "vfs:/x" don't count as one and are joined like
        // other relative names.
        const char* expected;
    } rows[] = {
        {"/home/u", "a.txt", false, "/home/u/a.txt"},
        {"/home/u", "/etc/", false, "/etc"},
        {"/home/u", "/", false, "/"},
        {"/home/u", "", false, "/home/u"},
        {"/home/u", ".", false, "/home/u/."},
        {"/home/u", "../x", false, "/home/u/../x"},
        {"/home/u", "a//", false, "/home/u/a/"},
        {"/home/u", "/home/u", false, "/home/u"},
        {"/home/u", "/home/u2/x", false, "/home/u2/x"},
        {"/", "etc", false, "/etc"},
        {"", "a.txt", false, "a.txt"},
        {"", "a/", false, "a"},
        {"docs", "a.txt", false, "docs/a.txt"},
        {"docs", "docs/x", false, "docs/x"},
        {"docs", "docs", false, "docs"},
        {"docs", "docs2/x", false, "docs/docs2/x"},
        {"docs/", "docs/x", false, "docs/x"},
        {"/home/u", "C:/Users", false, "C:/Users"},
        {"/home/u", "c:/", false, "c:"},
        {"/home/u", "C:\\Users", false, "C:\\Users"},
        {"/home/u", "ab\\c", false, "ab\\c"},
        {"/home/u", "C:", false, "/home/u/C:"},
        {"/home/u", "C:Users", false, "/home/u/C:Users"},
        {"/home/u", "vfs:/x", false, "/home/u/vfs:/x"},
        {"/home/u", "/etc/", true, "/etc/"},
        {"/home/u", "dir/", true, "/home/u/dir/"},
        {"/home/u", "", true, "/home/u/"},
    };
    // One client: cd back to the empty directory, then onto the row's (the
    // server answers REALPATH with the path it was asked).
    peer_->play(json::array({{{"read", 1}},
                             {{"send", hx::version(3)}},
                             {{"serve", {{"replies", {{"16", REALPATH_SAME}, {"17", attrs(3, DIR)}}}}}}}));
    const auto ssh = peer_->connect();
    ASSERT_TRUE(ssh && ssh->isAuthenticated()) << peer_->log();
    auto sftp = SftpClient::SftpClientBuilder::create().withClient(*ssh).build();
    // Without a remote path the client starts in an empty working directory, which leaves the
    // choice of the directory to the server.
    EXPECT_EQ(sftp->pwd(), "");
    EXPECT_EQ(sftp->resolveRemotePath("x/y/"), "x/y");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.cwd) + " | " + row.path);
        SettingsScope settings;
        // Removal is switched off while the directory is being set, because "docs/" has to reach
        // the client with its slash to become the working directory of its row. The row's own
        // setting follows after that.
        settings.set(SftpClient::DISABLE_SLASH_REMOVAL, "true");
        // Goes back to the empty directory first. Otherwise a relative cwd such as "docs" would be
        // joined to the directory of the row before. The request holds an empty path, and the peer
        // echoes it.
        sftp->cd(std::nullopt);
        ASSERT_EQ(sftp->pwd(), "");
        // Rows with an empty cwd are already where they should be after the reset, so they need no
        // second cd.
        if (*row.cwd) sftp->cd(std::string(row.cwd));
        ASSERT_EQ(sftp->pwd(), row.cwd);
        // The setting is read without regard to case: the upper-case form has to work just like
        // the "true" used above.
        settings.set(SftpClient::DISABLE_SLASH_REMOVAL, row.keepSlash ? "TRUE" : "false");
        EXPECT_EQ(sftp->resolveRemotePath(row.path), row.expected);
    }
    sftp->close();
    // The builder takes a start directory as it is given, even a relative one, and paths are then
    // joined to it.
    auto relative = SftpClient::SftpClientBuilder::create().withClient(*ssh).withRemotePath("docs").build();
    EXPECT_EQ(relative->pwd(), "docs");
    EXPECT_EQ(relative->resolveRemotePath("a.txt"), "docs/a.txt");
    relative->close();
    testsupport::ClientLogin::close(ssh);
}

// Two separate refusals: build() fails when neither a connection nor a client was given, while
// withConnection() rejects a null pointer at once, before build() is reached.
TEST(SftpClientBuilder, RefusesAMissingConnection) {
    auto builder = SftpClient::SftpClientBuilder::create();
    try {
        builder.build();
        ADD_FAILURE() << "built";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Either an existing connection or an existing client must be provided.");
    }
    try {
        builder.withConnection(nullptr);
        ADD_FAILURE() << "taken";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Not connected.");
    }
}

TEST(SftpClientWindowsRoot, TellsDriveRootsApart) {
    // A letter, a colon and a slash or backslash make a root. "1:/x" fails because a digit is no
    // drive letter, and "C:x" because no separator follows the colon. "ab\c" counts as well,
    // although it has no colon. The short rows check that texts with fewer than three characters
    // are answered with false.
    const struct {
        const char* path;
        bool root;
    } rows[] = {{"C:/Users", true}, {"z:/", true},  {"C:\\x", true}, {"ab\\c", true}, {"1:/x", false},
                {"C:", false},      {"C:x", false}, {"c/", false},   {"", false},     {"::/", false}};
    for (const auto& row : rows) EXPECT_EQ(SftpClient::isWindowsRoot(row.path), row.root) << row.path;
}

// ---- Working directory and directories ----------------------------------

TEST_F(SftpClientScripted, ChangesDirectoryAndMakesDirectories) {
    // mkdir asks STAT first and sends MKDIR only when the path is missing. mkdirs does the same
    // for each prefix from the top: with /a present, /a/b/c costs STAT /a, then STAT and MKDIR for
    // /a/b and for /a/b/c. When MKDIR is refused it asks STAT again: a directory there now means
    // that someone else made it and the walk goes on, otherwise the refusal itself is raised.
    // MKDIR carries an empty attribute block, a zero flags word, followed from version 4 by the
    // type byte 2.
    const std::vector<Row> rows = {
        {"CdCanonicalDirectory", 3,
         {{"16", hx::u8(104) + hx::ID + hx::u32(1) + hx::str("/srv/d") + hx::str("") + hx::u32(0)},
          {"17", attrs(3, DIR)}},
         [](SftpClient& c) {
             // The slash is dropped before REALPATH is sent. The working directory becomes the
             // server's answer, /srv/d, and not the /w/d that was asked for, once STAT has
             // confirmed a directory.
             c.cd("d/");
             EXPECT_EQ(c.pwd(), "/srv/d");
         },
         {req(16, 1, "/w/d"), req(17, 2, "/srv/d")}},
        {"CdDefaultDirectory", 3,
         {{"16", hx::u8(104) + hx::ID + hx::u32(1) + hx::str("/home/u") + hx::str("") + hx::u32(0)},
          {"17", attrs(3, DIR)}},
         [](SftpClient& c) {
             // No path at all sends REALPATH for the empty string, and the server's answer to that
             // becomes the working directory.
             c.cd(std::nullopt);
             EXPECT_EQ(c.pwd(), "/home/u");
         },
         {req(16, 1, ""), req(17, 2, "/home/u")}},
        {"CdOntoAFileKeepsTheOldDirectory", 3, {{"16", REALPATH_SAME}, {"17", attrs(3, FILE_MODE)}},
         [](SftpClient& c) {
             // The directory has to be checked between the failure and the end of the call, so the
             // exception is caught here and thrown on for check(). The message names the path as
             // the caller wrote it, f, while the packets hold /w/f.
             try {
                 c.cd("f");
             } catch (...) {
                 EXPECT_EQ(c.pwd(), "/w");
                 throw;
             }
         },
         {req(16, 1, "/w/f"), req(17, 2, "/w/f")},
         Raises{"status", "Server responded with an unknown failure: f is not a directory", 4}},
        {"MkdirMissing", 3, {{"17", NO_SUCH}, {"14", OK}}, [](SftpClient& c) { c.mkdir("x"); },
         {req(17, 1, "/w/x"), req(14, 2, "/w/x") + hx::u32(0)}},
        {"MkdirExistingDirectory", 3, {{"17", attrs(3, DIR)}}, [](SftpClient& c) { c.mkdir("x"); },
         {req(17, 1, "/w/x")}, Raises{"status", "Server responded with an unknown failure: Directory already exists named x", 4}},
        {"MkdirExistingFile", 3, {{"17", attrs(3, FILE_MODE)}}, [](SftpClient& c) { c.mkdir("x"); },
         {req(17, 1, "/w/x")}, Raises{"status", "Server responded with an unknown failure: File already exists named x", 4}},
        {"MkdirsMakesWhatIsMissing", 3, {{"17", {{"/a", attrs(3, DIR)}, {"*", NO_SUCH}}}, {"14", OK}},
         [](SftpClient& c) { c.mkdirs("/a/b/c"); },
         {req(17, 1, "/a"), req(17, 2, "/a/b"), req(14, 3, "/a/b") + hx::u32(0), req(17, 4, "/a/b/c"),
          req(14, 5, "/a/b/c") + hx::u32(0)}},
        {"MkdirsRelativeUnderTheWorkingDirectory", 4, {{"17", NO_SUCH}, {"14", OK}},
         [](SftpClient& c) { c.mkdirs("p//q/"); },
         {req(17, 1, "/w/p") + hx::u32(0x1FD), req(14, 2, "/w/p") + hx::u32(0) + hx::u8(2),
          req(17, 3, "/w/p/q") + hx::u32(0x1FD), req(14, 4, "/w/p/q") + hx::u32(0) + hx::u8(2)}},
        {"MkdirsOfRootSendsNothing", 3, json::object(), [](SftpClient& c) { c.mkdirs("/"); }, {}},
        {"MkdirsPrefixIsAFile", 3, {{"17", {{"/a", attrs(3, FILE_MODE)}, {"*", NO_SUCH}}}},
         [](SftpClient& c) { c.mkdirs("/a/b"); }, {req(17, 1, "/a")},
         Raises{"status", "Server responded with an unknown failure: File already exists named /a", 4}},
        {"MkdirsRefusedMkdirIsRaised", 3, {{"17", NO_SUCH}, {"14", status(4, "read-only")}},
         [](SftpClient& c) { c.mkdirs("/a/b"); }, {req(17, 1, "/a"), req(14, 2, "/a") + hx::u32(0), req(17, 3, "/a")},
         Raises{"status", "Server responded with an unknown failure: read-only", 4}},
        {"MkdirsMadeMeanwhileGoesOn", 3,
         {{"17", {{"/a", json::array({NO_SUCH, attrs(3, DIR)})}, {"*", attrs(3, DIR)}}}, {"14", status(11, "exists")}},
         [](SftpClient& c) { c.mkdirs("/a/b"); },
         {req(17, 1, "/a"), req(14, 2, "/a") + hx::u32(0), req(17, 3, "/a"), req(17, 4, "/a/b")}},
        {"RmdirOfAFile", 3, {{"17", attrs(3, FILE_MODE)}}, [](SftpClient& c) { c.rmdir("f"); }, {req(17, 1, "/w/f")},
         Raises{"status", "Not a directory: File is not a directory", 19}},
        {"Rmdir", 3, {{"17", attrs(3, DIR)}, {"15", OK}}, [](SftpClient& c) { c.rmdir("d"); },
         {req(17, 1, "/w/d"), req(15, 2, "/w/d")}},
    };
    for (const auto& row : rows) run(row);
}

// ---- Removal -------------------------------------------------------------

json tree(int version) {
    // Reply table for removals, by request type: 7 is LSTAT, 17 STAT, 19 READLINK, 11 OPENDIR, 12
    // READDIR, 13 REMOVE and 15 RMDIR. STAT calls everything a directory, so an rm that relied on
    // it would walk into /w/l. LSTAT knows the two directories and the link, and treats paths it
    // has no entry for as regular files. READLINK answers "no such file", which tells the client
    // that a directory really is one.
    return {{"7", {{"/w/d", attrs(version, DIR)}, {"/w/d/s", attrs(version, DIR)}, {"/w/l", attrs(version, LINK)},
                   {"*", attrs(version, FILE_MODE)}}},
            {"16", REALPATH_SAME},
            {"17", attrs(version, DIR)},
            {"11", HANDLE_IS_PATH},
            {"12",
             {{"/w/d", json::array({names(version, {{".", DIR}, {"..", DIR}, {"f", FILE_MODE}, {"s", DIR}, {"k", LINK}}),
                                    END})},
              {"/w/d/s", json::array({names(version, {{"g", FILE_MODE}}), END})},
              {"/w/e", json::array({names(version, {{".", DIR}, {"..", DIR}}), END})},
              {"/w/n", json::array({names(version, {{"f", FILE_MODE}}), END})},
              {"/w/m", json::array({names(version, {{"a", FILE_MODE}, {"s", DIR}, {"b", FILE_MODE}}), END})}}},
            {"19", NO_SUCH},
            {"4", OK},
            {"13", OK},
            {"15", OK}};
}

TEST_F(SftpClientScripted, RemovesByForceRecurseAndTreeShape) {
    // The plain table, where LSTAT reports /w/e, /w/n and /w/m as regular files through its "*"
    // entry.
    const json t = tree(3);
    json withDirs = t;
    // Makes directories of the three paths whose listings tree() already holds: e is empty, n has
    // a single file, and m has a file, a subdirectory and another file, in that order.
    withDirs["7"]["/w/e"] = attrs(3, DIR);
    withDirs["7"]["/w/n"] = attrs(3, DIR);
    withDirs["7"]["/w/m"] = attrs(3, DIR);
    // rm starts with LSTAT, and whatever isn't a directory goes with one REMOVE. For a directory
    // READLINK follows, then the complete listing, and only then the decision. Contents of any
    // kind need force, which is why n is refused even with recurse, and a subdirectory needs
    // recurse as well. In m the file a comes before the subdirectory s, yet no REMOVE is sent,
    // because the whole listing is judged before the first deletion.
    const std::vector<Row> rows = {
        {"File", 3, t, [](SftpClient& c) { c.rm("f", false, false); }, {req(7, 1, "/w/f"), req(13, 2, "/w/f")}},
        {"LinkAtTheTopGoesAsALink", 3, t, [](SftpClient& c) { c.rm("l", true, true); },
         {req(7, 1, "/w/l"), req(13, 2, "/w/l")}},
        {"EmptyDirectoryWithoutForce", 3, withDirs, [](SftpClient& c) { c.rm("e", false, false); },
         concat({{req(7, 1, "/w/e"), req(19, 2, "/w/e")}, listing(3, "/w/e"), {req(15, 9, "/w/e")}})},
        {"NonEmptyWithoutForce", 3, withDirs, [](SftpClient& c) { c.rm("n", false, true); },
         concat({{req(7, 1, "/w/n"), req(19, 2, "/w/n")}, listing(3, "/w/n")}),
         Raises{"status",
                "Server responded with an unknown failure: You cannot delete non-empty directory, use force=true to overide",
                4}},
        {"SubdirectoryWithForceAloneRemovesNothing", 3, withDirs, [](SftpClient& c) { c.rm("m", true, false); },
         concat({{req(7, 1, "/w/m"), req(19, 2, "/w/m")}, listing(3, "/w/m")}),
         Raises{"status", "Server responded with an unknown failure: Directory has contents, cannot delete without recurse=true",
                4}},
        {"WholeTreeDepthFirstLinksAsLinks", 3, t, [](SftpClient& c) { c.rm("d", true, true); },
         concat({{req(7, 1, "/w/d"), req(19, 2, "/w/d")},
                 listing(3, "/w/d"),
                 {req(13, 9, "/w/d/f"), req(7, 10, "/w/d/s")},
                 listing(11, "/w/d/s"),
                 {req(13, 17, "/w/d/s/g"), req(15, 18, "/w/d/s"), req(13, 19, "/w/d/k"), req(15, 20, "/w/d")}})},
        // A server that answers LSTAT of a link with its target's attributes.
        {"LinkThatLstatCallsADirectory", 3, [&] {
             // LSTAT claims that /w/dl is a directory, but READLINK gives it a target, and that
             // decides. The link goes with REMOVE as the third packet; no OPENDIR is sent, so /w/d
             // behind it isn't touched.
             json r = withDirs;
             r["7"]["/w/dl"] = attrs(3, DIR);
             r["19"] = {{"/w/dl", names(3, {{"/w/d", DIR}})}, {"*", NO_SUCH}};
             return r;
         }(),
         [](SftpClient& c) { c.rm("dl", true, true); }, {req(7, 1, "/w/dl"), req(19, 2, "/w/dl"), req(13, 3, "/w/dl")}},
    };
    // In the whole-tree row the ids show the walk: the top takes 1 to 8, f goes with 9, s is
    // looked up with 10, listed with 11 to 16, emptied with 17 and removed with 18, then k goes
    // with 19 and the top itself with 20. READLINK is sent for the top only; entries below it go
    // by the type in their listing.
    for (const auto& row : rows) run(row);
}

// A server whose every directory holds one more: rm stops below 1024 levels
// with an I/O error naming the bound, having removed nothing.
TEST_F(SftpClientScripted, RemovalStopsPastTheDepthBound) {
    // Each listing holds one more directory d, so the path grows as /t/d/d and so on. sent stays
    // empty and play() is used without run(), because thousands of packets are better counted than
    // written out.
    const Row row{"EndlessTree",
                  3,
                  {{"7", attrs(3, DIR)},
                   {"16", REALPATH_SAME},
                   {"17", attrs(3, DIR)},
                   {"11", HANDLE_IS_PATH},
                   {"12", {{"*", json::array({names(3, {{"d", DIR}}), END})}}},
                   {"19", NO_SUCH},
                   {"4", OK},
                   {"13", OK},
                   {"15", OK}},
                  [](SftpClient& c) { c.rm("/t", true, true); },
                  {},
                  Raises{"io", "Removing /t goes deeper than 1024 directory levels"}};
    const auto sent = play(row);
    std::size_t opened = 0, removed = 0;
    for (const auto& packet : sent) {
        // A packet begins with its type byte, so the prefix is enough to tell the requests apart:
        // 11 opens a directory, while 13 and 15 remove a file and a directory.
        if (packet.starts_with(hx::u8(11))) ++opened;
        if (packet.starts_with(hx::u8(13)) || packet.starts_with(hx::u8(15))) ++removed;
    }
    EXPECT_EQ(opened, SftpClient::MAX_REMOVE_DEPTH + 1); // the top and 1024 levels below it
    // A directory can go only after its contents, so deletion would begin at the deepest level.
    // The bound is hit on the way down, before the first removal.
    EXPECT_EQ(removed, 0u);
}

// ---- Renames and owners --------------------------------------------------

TEST_F(SftpClientScripted, RenamesAndChangesOwners) {
    // Data of the rename extension: the old path and then the new one, both already resolved
    // against /w.
    const std::string posixData = hx::str("/w/a") + hx::str("/w/b");
    // Version 3: uid 5, gid 7 and permissions; 4 and 6: owner and group names.
    const std::string ownedV3 = hx::u8(105) + hx::ID + hx::u32(6) + hx::u32(5) + hx::u32(7) + hx::u32(FILE_MODE);
    // The flags 0x84 combine 0x80 for owner and group with 4 for permissions. The type byte 1
    // follows, then the two names, then the mode. The block is the same for versions 4 and 6, so
    // the argument isn't used.
    const auto ownedV4 = [](int) {
        return hx::u8(105) + hx::ID + hx::u32(0x84) + hx::u8(1) + hx::str("alice") + hx::str("staff") +
               hx::u32(FILE_MODE);
    };
    // A plain rename asks STAT for the target: missing means RENAME, a directory gets the source's
    // last name added (x/a into b/ gives /w/b/a), and a file is an error before RENAME is sent.
    // The POSIX form is one extension request without STAT. SETSTAT takes owner and group only as
    // a pair, so chown reads the current attributes first and fills in whichever half wasn't
    // given: uid 1000 alone goes out with the old gid 7.
    const std::vector<Row> rows = {
        {"RenameToAMissingTarget", 3, {{"17", NO_SUCH}, {"18", OK}}, [](SftpClient& c) { c.rename("a", "b"); },
         {req(17, 1, "/w/b"), req(18, 2, "/w/a") + hx::str("/w/b")}},
        {"RenameIntoADirectory", 3, {{"17", attrs(3, DIR)}, {"18", OK}}, [](SftpClient& c) { c.rename("x/a", "b/"); },
         {req(17, 1, "/w/b"), req(18, 2, "/w/x/a") + hx::str("/w/b/a")}},
        {"RenameOntoAFile", 3, {{"17", attrs(3, FILE_MODE)}}, [](SftpClient& c) { c.rename("a", "b"); },
         {req(17, 1, "/w/b")}, Raises{"status", "File already exists: b already exists on the remote filesystem", 11}},
        {"RenamePosixOneRequest", 3, {{"200", OK}}, [](SftpClient& c) { c.rename("a", "b", true); },
         {extended(1, "posix-rename@openssh.com", posixData)}},
        {"RenamePosixRefused", 3, {{"200", status(8, "Unsupported")}}, [](SftpClient& c) { c.rename("a", "b", true); },
         {extended(1, "posix-rename@openssh.com", posixData)},
         Raises{"status", "The operation is unsupported: Unsupported", 8}},
        {"ChownV3KeepsTheGid", 3, {{"17", ownedV3}, {"9", OK}}, [](SftpClient& c) { c.chown("1000", "f"); },
         {req(17, 1, "/w/f"), req(9, 2, "/w/f") + hx::u32(2) + hx::u32(1000) + hx::u32(7)}},
        {"ChownV3OwnerAndGroup", 3, {{"17", ownedV3}, {"9", OK}}, [](SftpClient& c) { c.chown("1000", "1001", "f"); },
         {req(17, 1, "/w/f"), req(9, 2, "/w/f") + hx::u32(2) + hx::u32(1000) + hx::u32(1001)}},
        {"ChownV3NameRefusedUnsent", 3, {{"17", ownedV3}, {"9", OK}}, [](SftpClient& c) { c.chown("bob", "f"); }, {},
         Raises{"status", "The operation is unsupported: SFTP version 3 takes numeric user and group ids only, not bob",
                8}},
        {"ChownV3GroupNameRefusedUnsent", 3, {{"17", ownedV3}}, [](SftpClient& c) { c.chown("1000", "staff", "f"); },
         {}, Raises{"status", "The operation is unsupported: SFTP version 3 takes numeric user and group ids only, not staff",
                    8}},
        {"ChownV4KeepsTheGroupName", 4, {{"17", ownedV4(4)}, {"9", OK}}, [](SftpClient& c) { c.chown("bob", "f"); },
         {req(17, 1, "/w/f") + hx::u32(0x1FD), req(9, 2, "/w/f") + hx::u32(0x80) + hx::u8(1) + hx::str("bob") + hx::str("staff")}},
        {"ChownV6OwnerAndGroup", 6, {{"17", ownedV4(6)}, {"9", OK}}, [](SftpClient& c) { c.chown("bob", "wheel", "f"); },
         {req(17, 1, "/w/f") + hx::u32(0x3FD), req(9, 2, "/w/f") + hx::u32(0x80) + hx::u8(1) + hx::str("bob") + hx::str("wheel")}},
    };
    // In the two version 3 rows that expect no packets, the names are refused before STAT is sent,
    // so a wrong id costs no round trip. From version 4 on STAT also carries a flags word behind
    // the path.
    for (const auto& row : rows) run(row);
}

// ---- Filtered listings -----------------------------------------------------

TEST_F(SftpClientScripted, FiltersOnTheServerOrLocally) {
    const std::string dirAttrs = attrs(3, DIR);
    const std::string page = names(3, {{"a.txt", FILE_MODE}, {"b.log", FILE_MODE}, {"c.txt", FILE_MODE}});
    // Layout of the filter request's data: directory, filter text and one byte, 1 for a regular
    // expression and 0 for a glob.
    const auto filterData = [](const std::string& filter, bool regex) {
        return hx::str("/w/d") + hx::str(filter) + hx::u8(regex ? 1 : 0);
    };
    const std::string filterName = SftpClient::FILTER_EXTENSION;
    // A server with the extension answers it with a directory handle, here the text /w/d. The
    // client goes straight to READDIR with it and sends neither REALPATH nor OPENDIR.
    const json serverFilters = {{"17", dirAttrs},
                                {"200", hx::u8(102) + hx::ID + hx::str("/w/d")},
                                {"12", json::array({names(3, {{"a.txt", FILE_MODE}}), END})},
                                {"4", OK}};
    // Status 8 for the extension makes the client fall back: it lists the directory in the
    // ordinary way and applies the filter itself, so the peer's page holds all three names.
    const json noExtension = {{"17", dirAttrs},
                              {"200", status(8, "Unsupported")},
                              {"16", REALPATH_SAME},
                              {"11", HANDLE_IS_PATH},
                              {"12", json::array({page, END})},
                              {"4", OK}};
    json endless = noExtension;
    // A single reply in place of an array is given to each READDIR, so the end never comes and
    // only a limit can stop the listing.
    endless["12"] = page;
    // What the fallback costs: STAT with id 1, the refused extension with id 2, then an ordinary
    // listing with ids 3 to 8. The filter text is sent even though the server turns it down.
    const std::vector<std::string> localSequence =
        concat({{req(17, 1, "/w/d"), extended(2, filterName, filterData("*.txt", false))}, listing(3, "/w/d")});
    // The limit is checked between pages, so a page that was read is kept whole. With limit 2 and
    // a page of three matches the caller gets three entries after one READDIR. A limit of -1 also
    // stops after the first page, here with the two .txt files, and 0 reads on to the end. In
    // these rows CLOSE comes directly after the READDIR that met the limit.
    const std::vector<Row> rows = {
        {"ServerFilters", 3, serverFilters,
         [](SftpClient& c) {
             const auto files = c.ls("d", "*.txt", false, 0);
             EXPECT_EQ(fileNames(files), std::vector<std::string>{"a.txt"});
             ASSERT_EQ(files.size(), 1u);
             // The server sends bare names; the absolute path is put together from the directory
             // listed and the name.
             EXPECT_EQ(files[0].getAbsolutePath(), "/w/d/a.txt");
         },
         {req(17, 1, "/w/d"), extended(2, filterName, filterData("*.txt", false)), req(12, 3, "/w/d"),
          req(12, 4, "/w/d"), req(4, 5, "/w/d")}},
        {"GlobLocally", 3, noExtension,
         [](SftpClient& c) {
             EXPECT_EQ(fileNames(c.ls("d", "*.txt", false, 0)), (std::vector<std::string>{"a.txt", "c.txt"}));
         },
         localSequence},
        {"RegexLocally", 3, noExtension,
         [](SftpClient& c) {
             EXPECT_EQ(fileNames(c.ls("d", "[ab]\\..*", true, 0)), (std::vector<std::string>{"a.txt", "b.log"}));
         },
         concat({{req(17, 1, "/w/d"), extended(2, filterName, filterData("[ab]\\..*", true))}, listing(3, "/w/d")})},
        {"LocalFilteringSwitchedOff", 3, noExtension,
         [](SftpClient& c) {
             SettingsScope settings;
             // With local filtering disabled, a server without the extension is an error for the
             // caller and no fallback. Only STAT and the refused extension are sent, and no
             // directory is opened.
             settings.set(SftpClient::DISABLE_LOCAL_FILTERING, "TRUE");
             c.ls("d", "*.txt", false, 0);
         },
         {req(17, 1, "/w/d"), extended(2, filterName, filterData("*.txt", false))},
         Raises{"ssh", "Remote server does not support server side filtering", SshException::UNSUPPORTED_OPERATION}},
        {"LimitStopsAfterThePageThatReachesIt", 3, endless,
         [](SftpClient& c) { EXPECT_EQ(c.ls("d", "*", false, 2).size(), 3u); },
         {req(17, 1, "/w/d"), extended(2, filterName, filterData("*", false)), req(16, 3, "/w/d"), req(17, 4, "/w/d"),
          req(11, 5, "/w/d"), req(12, 6, "/w/d"), req(4, 7, "/w/d")}},
        {"NegativeLimitStopsAfterTheFirstPage", 3, endless,
         [](SftpClient& c) { EXPECT_EQ(c.ls("d", "*.txt", false, -1).size(), 2u); },
         {req(17, 1, "/w/d"), extended(2, filterName, filterData("*.txt", false)), req(16, 3, "/w/d"),
          req(17, 4, "/w/d"), req(11, 5, "/w/d"), req(12, 6, "/w/d"), req(4, 7, "/w/d")}},
        {"PlainListingInServerOrder", 3,
         {{"16", REALPATH_SAME}, {"17", dirAttrs}, {"11", HANDLE_IS_PATH}, {"12", json::array({page, page, END})},
          {"4", OK}},
         [](SftpClient& c) { EXPECT_EQ(c.ls("d").size(), 6u); },
         {req(16, 1, "/w/d"), req(17, 2, "/w/d"), req(11, 3, "/w/d"), req(12, 4, "/w/d"), req(12, 5, "/w/d"),
          req(12, 6, "/w/d"), req(4, 7, "/w/d")}},
        {"FailedListingThenFailedCloseRaisesTheFirst", 3,
         {{"16", REALPATH_SAME}, {"17", dirAttrs}, {"11", HANDLE_IS_PATH}, {"12", status(3, "denied")},
          {"4", status(4, "close failed")}},
         [](SftpClient& c) { c.ls("d"); }, concat({{req(16, 1, "/w/d"), req(17, 2, "/w/d"), req(11, 3, "/w/d"),
                                                    req(12, 4, "/w/d"), req(4, 5, "/w/d")}}),
         Raises{"status", "Permission denied: denied", 3}},
        {"FailedCloseAloneIsAnIoErrorOfReasonFive", 3,
         {{"16", REALPATH_SAME}, {"17", dirAttrs}, {"11", HANDLE_IS_PATH}, {"12", END}, {"4", status(4, "close failed")}},
         [](SftpClient& c) { c.ls("d"); },
         {req(16, 1, "/w/d"), req(17, 2, "/w/d"), req(11, 3, "/w/d"), req(12, 4, "/w/d"), req(4, 5, "/w/d")},
         Raises{"ssh", "Failed to close handle.", SshException::INTERNAL_ERROR}},
    };
    // The last two rows settle which failure the caller sees. When READDIR is refused and CLOSE
    // fails too, the READDIR error is raised and the other one dropped. When the listing ended
    // well, the failed CLOSE is raised by itself. CLOSE is sent in both cases.
    for (const auto& row : rows) run(row);
}

// A server that never ends a listing: entries, pages without entries, or
// entries that a local filter never keeps. Each stops at the bound with an I/O
// error (reason 5 around it) that names it, and the handle is closed. Short
// names stop at the byte bound long before a million entries: each entry
// counts for its attributes as well.
TEST_F(SftpClientScripted, ListingsStopAtTheBound) {
    std::vector<std::pair<std::string, int>> many;
    // The names n0 to n4999 are two to five bytes long, so the fixed cost of an entry matters more
    // here than its text.
    for (int i = 0; i < 5000; ++i) many.emplace_back("n" + std::to_string(i), FILE_MODE);
    const std::string bigPage = names(3, many);
    std::size_t pageCost = 0; // each name is its own long name here
    // Mirrors the client's own accounting: the name, plus either the long name or
    // LISTING_ENTRY_COST, whichever is larger. A change to that accounting has to be repeated
    // here, or the expected number of pages is off.
    for (const auto& [n, mode] : many) pageCost += n.size() + std::max(n.size(), SftpClient::LISTING_ENTRY_COST);
    // The number of the first page that goes past the bound. With a bound of 100 and a page cost
    // of 30 this gives 4, since three pages make 90. With a cost of 50 it gives 3, because two
    // pages make exactly 100, which doesn't exceed it.
    const std::size_t pagesToBound = SftpClient::MAX_LISTING_BYTES / pageCost + 1;
    // A well-formed NAME reply with a count of zero. It adds no bytes, so the byte bound can't
    // catch it and the client counts such pages separately.
    const std::string emptyPage = hx::u8(104) + hx::ID + hx::u32(0);
    // The filtered row needs as many pages as the unfiltered one, because entries count before the
    // filter drops them. Of the empty pages 1024 are accepted and the next one raises the error,
    // hence 1025 requests.
    const struct {
        const char* name;
        std::string page;
        std::function<void(SftpClient&)> call;
        std::string message;
        std::size_t readdirs;
    } rows[] = {
        {"Entries", bigPage, [](SftpClient& c) { c.ls("d"); }, "The listing of /w/d exceeds 16 MiB", pagesToBound},
        {"NothingMatchesLocally", bigPage, [](SftpClient& c) { c.ls("d", "*.none", false, 0); },
         "The listing of /w/d exceeds 16 MiB", pagesToBound},
        {"EmptyPages", emptyPage, [](SftpClient& c) { c.ls("d"); },
         "The listing of /w/d sent more than 1024 pages without entries", 1025},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // One reply table serves all three rows: type 200 is asked only by the filtered one, and
        // r.page without an array repeats for each READDIR. sent is left empty because the
        // requests are counted below and not compared one by one.
        const Row row{r.name,
                      3,
                      {{"16", REALPATH_SAME},
                       {"17", attrs(3, DIR)},
                       {"200", status(8, "Unsupported")},
                       {"11", HANDLE_IS_PATH},
                       {"12", r.page},
                       {"4", OK}},
                      r.call,
                      {},
                      Raises{"ssh", r.message, SshException::INTERNAL_ERROR}};
        const auto sent = play(row);
        std::size_t readdirs = 0;
        for (const auto& packet : sent)
            if (packet.starts_with(hx::u8(12))) ++readdirs;
        EXPECT_EQ(readdirs, r.readdirs);
        ASSERT_FALSE(sent.empty());
        // Ids run from 1 without a gap, so the id of the last packet equals the number of packets.
        // That makes the expected CLOSE computable without knowing how many pages were read.
        EXPECT_EQ(sent.back(), req(4, static_cast<int>(sent.size()), "/w/d")) << "the handle is closed";
    }
}

// A server whose listing never ends in names of any length: the listing stops
// once its names and long names pass 16 MiB, also inside rm's walk, and closes
// its handle. A NAME count that the reply cannot hold is a protocol error, never
// the end of a directory.
TEST_F(SftpClientScripted, ListingsStopAtTheByteBoundAndCountsAreChecked) {
    // The braces hold a placeholder for the peer, like {id}; entries take its place in the reply
    // that the client receives.
    const std::string endlessLong = hx::u8(104) + hx::ID + "{names:50:1024:1024:3}";
    const std::string endlessShort = hx::u8(104) + hx::ID + "{names:1000:24:40:3}";
    // One version 3 entry of 18 bytes: five for the name, five for the long name and eight for the
    // attributes. Even with empty names an entry takes 12 bytes, so three of them need 36 and a
    // count of 3 can't be true for these 18.
    const std::string oneEntry = hx::str("a") + hx::str("a") + block(3, FILE_MODE);
    // The count is an unsigned 32-bit number and is reported that way, so 0x80000000 appears as
    // 2147483648 and not as a negative value. A bad count raises a protocol violation at once,
    // whereas passing the byte bound gives an internal error around the I/O error.
    const struct {
        const char* name;
        std::string page;
        std::function<void(SftpClient&)> call;
        Raises raises;
    } rows[] = {
        {"LongNames", endlessLong, [](SftpClient& c) { c.ls("d"); },
         {"ssh", "The listing of /w/d exceeds 16 MiB", SshException::INTERNAL_ERROR}},
        {"ShortNames", endlessShort, [](SftpClient& c) { c.ls("d"); },
         {"ssh", "The listing of /w/d exceeds 16 MiB", SshException::INTERNAL_ERROR}},
        {"ShortNamesFiltered", endlessShort, [](SftpClient& c) { c.ls("d", "*", false, 0); },
         {"ssh", "The listing of /w/d exceeds 16 MiB", SshException::INTERNAL_ERROR}},
        {"InsideRecursiveRm", endlessLong, [](SftpClient& c) { c.rm("d", true, true); },
         {"ssh", "The listing of /w/d exceeds 16 MiB", SshException::INTERNAL_ERROR}},
        {"CountOfAllOnes", hx::u8(104) + hx::ID + hx::u32(0xFFFFFFFF), [](SftpClient& c) { c.ls("d"); },
         {"ssh", "Invalid SFTP NAME count 4294967295", SshException::PROTOCOL_VIOLATION}},
        {"CountOfAllOnesWithEntries", hx::u8(104) + hx::ID + hx::u32(0xFFFFFFFF) + oneEntry,
         [](SftpClient& c) { c.ls("d"); },
         {"ssh", "Invalid SFTP NAME count 4294967295", SshException::PROTOCOL_VIOLATION}},
        {"CountTooLargeForItsBytes", hx::u8(104) + hx::ID + hx::u32(3) + oneEntry, [](SftpClient& c) { c.ls("d"); },
         {"ssh", "Invalid SFTP NAME count 3", SshException::PROTOCOL_VIOLATION}},
        {"NegativeCountInARealpath", hx::u8(104) + hx::ID + hx::u32(0x80000000),
         [](SftpClient& c) { c.getAbsolutePath("/x"); },
         {"ssh", "Invalid SFTP NAME count 2147483648", SshException::PROTOCOL_VIOLATION}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // This row puts its bad count into the REALPATH reply. The others need a working REALPATH
        // to get as far as READDIR, where their page is served.
        const bool realpathRow = std::string(r.name) == "NegativeCountInARealpath";
        // LSTAT and READLINK are answered for the sake of the rm row, which has to take d for a
        // real directory before it lists it. The filtered row needs the refused extension to end
        // up in the local listing.
        const Row row{r.name,
                      3,
                      {{"16", realpathRow ? r.page : REALPATH_SAME},
                       {"17", attrs(3, DIR)},
                       {"7", attrs(3, DIR)},
                       {"19", NO_SUCH},
                       {"200", status(8, "Unsupported")},
                       {"11", HANDLE_IS_PATH},
                       {"12", r.page},
                       {"4", OK}},
                      r.call,
                      {},
                      r.raises};
        const auto sent = play(row);
        ASSERT_FALSE(sent.empty());
        // The REALPATH row opens no directory, so there is no handle to close. For the rm row,
        // CLOSE as the last packet also shows that no removal followed the failed listing.
        if (!realpathRow) {
            EXPECT_EQ(sent.back(), req(4, static_cast<int>(sent.size()), "/w/d")) << "the handle is closed";
        }
    }
}

// ---- After close -------------------------------------------------------------

TEST_F(SftpClientScripted, EveryOperationAfterCloseFailsAndSendsNothing) {
    // The names serve only as a trace in the report. A new operation of the client that sends
    // requests belongs in this list as well.
    const std::vector<std::pair<const char*, std::function<void(SftpClient&)>>> calls = {
        {"stat", [](SftpClient& c) { c.stat("f"); }},
        {"statLink", [](SftpClient& c) { c.statLink("f"); }},
        {"cd", [](SftpClient& c) { c.cd("d"); }},
        {"getAbsolutePath", [](SftpClient& c) { c.getAbsolutePath("."); }},
        {"ls", [](SftpClient& c) { c.ls("d"); }},
        {"lsFiltered", [](SftpClient& c) { c.ls("d", "*", false, 0); }},
        {"mkdir", [](SftpClient& c) { c.mkdir("d"); }},
        {"mkdirs", [](SftpClient& c) { c.mkdirs("a/b"); }},
        {"rmdir", [](SftpClient& c) { c.rmdir("d"); }},
        {"rm", [](SftpClient& c) { c.rm("d", true, true); }},
        {"rename", [](SftpClient& c) { c.rename("a", "b"); }},
        {"renamePosix", [](SftpClient& c) { c.rename("a", "b", true); }},
        {"symlink", [](SftpClient& c) { c.symlink("a", "b"); }},
        {"chown", [](SftpClient& c) { c.chown("1", "f"); }},
        {"openFile", [](SftpClient& c) { c.openFile("f", client::sftp::SftpChannel::OPEN_READ); }},
    };
    // The reply table is empty because nothing should arrive, and the empty list of packets lets
    // run() verify that. Capturing calls by reference is fine since play() runs the lambda before
    // this test returns.
    const Row row{"AfterClose", 3, json::object(),
                  [&calls](SftpClient& c) {
                      // play() closes the client again after the call, so this row also needs
                      // close() to accept a second call.
                      c.close();
                      for (const auto& [name, call] : calls) {
                          SCOPED_TRACE(name);
                          try {
                              call(c);
                              ADD_FAILURE() << "ran";
                          } catch (const SshException& e) {
                              EXPECT_STREQ(e.what(), "The SFTP connection has been closed");
                              EXPECT_EQ(e.getReason(), SshException::CONNECTION_CLOSED);
                          }
                      }
                      // The check for a closed client can also be called directly and must raise
                      // in the same state.
                      EXPECT_THROW(c.verifyConnection(), SshException);
                  },
                  {}};
    run(row);
}

} // namespace
