// The requests byte for byte at versions 3 to 6, and every reader outcome,
// against the scripted SFTP subsystem: one row per scenario, each with the
// peer's answers by request type, the call, what the call must give and the
// packets the peer must have received after INIT.
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"

#include "common/sftp/PosixPermissions.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/util/Errors.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace hx = testsupport::sftp_hex;
using client::sftp::SftpChannel;
using client::sftp::SftpFile;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using json = nlohmann::json;

// Every scenario is a row of data, and the fixture's run method plays it: it scripts the peer's
// replies, connects a new client, opens a channel at the row's version and makes the call. It then
// compares the exception, the replies still pending, the logged lines, the channel's state and the
// packets that arrived, in that order. Small helpers build replies and expected requests as hex
// text, so a comparison is one of strings. Expected request ids are written out as numbers, which
// fixes the order and the count of requests as well as their bytes. The window tests work from the
// log, where sending and answering appear in sequence.
constexpr int32_t R = SftpChannel::OPEN_READ, W = SftpChannel::OPEN_WRITE, C = SftpChannel::OPEN_CREATE,
                  T = SftpChannel::OPEN_TRUNCATE, TEXT = SftpChannel::OPEN_TEXT;

// The high word goes first: a value of 1 << 40 becomes the words 0x100 and 0.
std::string u64(uint64_t v) { return hx::u32(static_cast<int64_t>(v >> 32)) + hx::u32(static_cast<int64_t>(v & 0xFFFFFFFF)); }
// Expected requests carry literal ids, counted from 1 for the first request after INIT. Replies
// use the placeholder instead, since the same reply may answer several requests.
std::string id(int n) { return hx::u32(n); }
std::string repeat(const std::string& hex, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += hex;
    return out;
}

// Replies, "{id}" the request's own id.
const std::string OK = hx::status(0, "OK");
// The expected requests on a handle repeat the same "h1", so the two must change together.
const std::string HANDLE = hx::u8(102) + hx::ID + hx::str("h1");
// An attribute block without flags. From version 4 a type byte follows the flags, here 1 for a
// regular file.
std::string attrs(int version) { return hx::u8(105) + hx::ID + (version < 4 ? hx::u32(0) : hx::u32(0) + hx::u8(1)); }
// Below version 4 each entry also has a long name, for which the short one is repeated; from
// version 4 that string is gone and the attributes end in a type byte, here 2 for a directory. An
// empty list gives a count of 0 and no entries.
std::string name(int version, const std::vector<std::string>& names) {
    std::string body = hx::u8(104) + hx::ID + hx::u32(static_cast<int64_t>(names.size()));
    for (const auto& n : names) body += hx::str(n) + (version < 4 ? hx::str(n) : "") + hx::u32(0) + (version < 4 ? "" : hx::u8(2));
    return body;
}
// The length field and the content agree here. A row that needs a reply longer than the request
// asks for it by passing a larger count than the read does.
std::string data(std::size_t bytes) { return hx::u8(103) + hx::ID + hx::u32(static_cast<int64_t>(bytes)) + repeat("ab", bytes); }
// The reply holds four 64-bit values, with the read and write lengths in the second and third
// place. The outer two stay 0 in every row.
std::string limits(uint64_t read, uint64_t write) {
    return hx::u8(201) + hx::ID + u64(0) + u64(read) + u64(write) + u64(0);
}
// The empty attribute set of an open: no flags, from version 4 the type unknown.
std::string emptyBlock(int version) { return version < 4 ? hx::u32(0) : hx::u32(0) + hx::u8(5); }

// Requests as the peer must receive them.
std::string pathRequest(int type, int n, const std::string& path) { return hx::u8(type) + id(n) + hx::str(path); }
std::string readRequest(int n, uint64_t offset, int64_t length) {
    return hx::u8(5) + id(n) + hx::str("h1") + u64(offset) + hx::u32(length);
}
// The content is 0xcd repeated, so a test that expects this packet must write from a buffer filled
// with the same byte.
std::string writeRequest(int n, uint64_t offset, std::size_t length) {
    return hx::u8(6) + id(n) + hx::str("h1") + u64(offset) + hx::u32(static_cast<int64_t>(length)) + repeat("cd", length);
}
// A request on the handle "h1" alone (CLOSE, READDIR).
std::string handleRequest(int type, int n) { return hx::u8(type) + id(n) + hx::str("h1"); }
// OPEN "/f" for reading, version 3.
std::string openRequest(int n) { return pathRequest(3, n, "/f") + hx::u32(1) + emptyBlock(3); }
// Asked when the first transfer needs it: after the open.
const std::string LIMITS_REQUEST = hx::u8(200) + id(2) + hx::str("limits@openssh.com");

// What a call must raise: the type (by a probe), the exact message, for
// SshException the reason and whether the channel closes.
struct Raises {
    std::string kind; // "status", "ssh", "state", "range", "argument"
    std::string message;
    // Compared only for the kinds "status" and "ssh"; for the others it keeps its 0.
    int32_t code = 0; // status code or SshException reason
};

// Rethrowing is the way to learn the type behind an exception_ptr. The first handler that matches
// wins, so the specific types stand before the general IOException. The code is set only for the
// first two kinds and otherwise left as the caller had it.
std::string kindOf(const std::exception_ptr& error, int32_t& code) {
    try {
        std::rethrow_exception(error);
    } catch (const SftpStatusException& e) {
        code = e.getStatus();
        return "status";
    } catch (const SshException& e) {
        code = e.getReason();
        return "ssh";
    } catch (const common::util::IllegalStateException&) {
        return "state";
    } catch (const common::util::IllegalArgumentException&) {
        return "argument";
    } catch (const std::out_of_range&) {
        return "range";
    } catch (const common::util::IOException&) {
        return "io";
    } catch (...) {
        // An unforeseen type becomes a plain mismatch in the caller's comparison and does not
        // escape from the test.
        return "other";
    }
}

struct Row {
    // Also the key into LOG_LINES: a row renamed here alone loses its log checks without any
    // failure.
    const char* name;
    int version;
    // The key is the request type in decimal, such as "17" for STAT. One entry serves every
    // request of that type, so three WRITE requests need a single "6".
    std::map<std::string, std::string> replies; // by request type
    std::function<void(SftpChannel&)> call;
    // The number of packets is checked too, so a request too many fails the row. An empty list
    // says that the call must be refused before anything is sent.
    std::vector<std::string> sent; // after INIT
    std::optional<Raises> raises = std::nullopt;
    // Checked in both directions: a channel that closes although this is false fails the row as
    // well.
    bool closes = false; // the reply closes the channel
    std::vector<std::pair<std::string, std::string>> extensions = {};
    // Given every line the call logged, in order.
    std::function<void(const std::vector<std::string>&)> checkLog = {};
};

// Lines some rows must log on the calling thread, "LEVEL message"; a final "*"
// matches any rest (the attributes' log form).
const std::map<std::string, std::vector<std::string>> LOG_LINES = {
    {"StatV3", {"DEBUG Sending SSH_FXP_STAT for /p", "DEBUG Received SSH_FXP_ATTRS for /p attrs=*"}},
    {"LstatV6Mask", {"DEBUG Sending SSH_FXP_LSTAT for /p"}},
    {"SetstatPermissionsOnly", {"DEBUG Sending SSH_FXP_SETSTAT for /p attrs=*"}},
    {"Mkdir", {"DEBUG Sending SSH_FXP_MKDIR for /d attrs=*"}},
    {"RmdirAndRemove", {"DEBUG Sending SSH_FXP_RMDIR for /d", "DEBUG Sending SSH_FXP_REMOVE for /f"}},
    {"Realpath", {"DEBUG Sending SSH_FXP_REALPATH for .", "DEBUG Received SSH_FXP_NAME with value /home/u"}},
    {"RenameV5FlagsZero", {"DEBUG Sending SSH_FXP_RENAME from /a to /b flags=0"}},
    {"SymlinkTargetFirstV3", {"DEBUG Sending SSH_FXP_SYMLINK to link /t to /l"}},
    {"OpenDirectory", {"DEBUG Sending SSH_FXP_OPENDIR for d/", "DEBUG Received SSH_FXP_HANDLE for d handle=aDE="}},
    {"ReadV3", {"DEBUG Sending SSH_FXP_OPEN for /f flags=1 attrs=*"}},
    {"ReadV5",
     {"TRACE Converting openFile request to version 5+ format",
      "TRACE OPEN_READ present, adding ACE4_READ_DATA, ACE4_READ_ATTRIBUTES",
      "DEBUG Sending SSH_FXP_OPEN for /f accessFlags=129 flags=2 attrs=*"}},
    {"WriteCreateTruncateV6",
     {"TRACE OPEN_WRITE present, adding ACE4_WRITE_DATA, ACE4_WRITE_ATTRIBUTES ",
      "TRACE OPEN_CREATE and OPEN_TRUNCATE present, adding SSH_FXF_CREATE_TRUNCATE"}},
    {"ReaddirPagesThenEnd",
     {"DEBUG Sending SSH_FXP_READDIR for d requestId=2", "DEBUG Received results",
      "DEBUG There are 1 results in this packet"}},
    {"ReaddirRefused", {"DEBUG Received status 3"}},
    {"OnePieceIsOneRequest",
     {"DEBUG Sending SSH_FXP_READ for 32768 bytes at position 7 for f requestId=2",
      "DEBUG Received SSH_FXP_DATA with 32768 bytes at position 7 for f requestId=2"}},
    {"ZeroLimitsWrite32KiB", {"DEBUG Sending SSH_FXP_WRITE with 100 bytes at position 50000 for f requestId=5"}},
    {"CloseRefused", {"DEBUG Sending SSH_FXP_CLOSE for f requestId=2"}},
};

// The most READ requests, and bytes, asked and not yet answered at any one
// time, from the debug lines of sending and receiving in their order.
struct ReadWindow {
    std::size_t pieces = 0;
    std::size_t bytes = 0;
};
// Each sending line adds its request to the running totals and each DATA line takes it off again,
// while the maxima are kept. Fifteen sends of 131319 bytes before the first answer give 15 pieces
// and 1969785 bytes; an answer followed by another send returns to that level without raising it.
ReadWindow widestReadWindow(const std::vector<std::string>& lines) {
    std::map<std::string, std::size_t> asked; // by request id
    ReadWindow now, widest;
    for (const auto& line : lines) {
        // The last occurrence is taken and the id is all that follows its 10 characters, so the id
        // must stay at the end of the log line.
        const auto at = line.rfind("requestId=");
        if (at == std::string::npos) continue;
        const std::string requestId = line.substr(at + 10);
        std::size_t length = 0;
        // The result is 1 only when the text up to the number matches. A line for 32768 bytes
        // yields that length, while a READDIR line differs right after READ and yields 0.
        if (std::sscanf(line.c_str(), "DEBUG Sending SSH_FXP_READ for %zu bytes", &length) == 1) {
            asked[requestId] = length;
            ++now.pieces;
            now.bytes += length;
            widest.pieces = std::max(widest.pieces, now.pieces);
            widest.bytes = std::max(widest.bytes, now.bytes);
        } else if (line.starts_with("DEBUG Received SSH_FXP_DATA")) {
            const auto found = asked.find(requestId);
            // A DATA line for an id that is not outstanding is skipped, which keeps the unsigned
            // counters from wrapping below zero.
            if (found == asked.end()) continue;
            --now.pieces;
            now.bytes -= found->second;
            asked.erase(found);
        }
    }
    EXPECT_TRUE(asked.empty()) << asked.size() << " reads never answered";
    return widest;
}

// The same for a long write, from its sending lines and the OK lines of its
// answers; also the fewest still unanswered whenever sending resumes once the
// window has been full.
struct WriteWindow {
    std::size_t pieces = 0;
    std::size_t bytes = 0;
    // Stays at SIZE_MAX when no send follows an answer after a full window, so a test can also
    // demand that no refill took place.
    std::size_t fewestAtRefill = SIZE_MAX;
};
// Works like the read version, with one more measurement: the number of unanswered pieces at the
// first send after an answer, once the window has been full.
WriteWindow writeWindow(const std::vector<std::string>& lines) {
    std::map<std::string, std::size_t> asked; // by request id
    WriteWindow widest;
    std::size_t pieces = 0, bytes = 0;
    // The first flag stays set once the limit was reached. The second is set by each answer and
    // cleared by each send, so only the first piece of a new batch is sampled.
    bool wasFull = false, answeredSince = false;
    for (const auto& line : lines) {
        const auto at = line.rfind("requestId=");
        if (at == std::string::npos) continue;
        const std::string requestId = line.substr(at + 10);
        std::size_t length = 0;
        if (std::sscanf(line.c_str(), "DEBUG Sending SSH_FXP_WRITE with %zu bytes", &length) == 1) {
            // Taken before this piece is counted. With 64 unanswered, 32 answers and then a send,
            // the sample is 32; the other pieces of that batch follow without an answer between
            // them unless one arrives meanwhile.
            if (wasFull && answeredSince) widest.fewestAtRefill = std::min(widest.fewestAtRefill, pieces);
            answeredSince = false;
            asked[requestId] = length;
            ++pieces;
            bytes += length;
            widest.pieces = std::max(widest.pieces, pieces);
            widest.bytes = std::max(widest.bytes, bytes);
            wasFull = wasFull || pieces == client::sftp::SftpHandle::MAX_PIECES_IN_FLIGHT;
        } else if (line.starts_with("DEBUG Received SSH_FX_OK for ")) {
            // OK lines also answer other kinds of request; those have no entry in the map and are
            // skipped.
            const auto found = asked.find(requestId);
            if (found == asked.end()) continue;
            --pieces;
            bytes -= found->second;
            asked.erase(found);
            answeredSince = true;
        }
    }
    EXPECT_TRUE(asked.empty()) << asked.size() << " writes never answered";
    return widest;
}

// With a final star only the text before it must match the start of a line; otherwise the whole
// line must be equal. The position among the other lines plays no part.
bool logged(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const auto& line : lines)
        if (wanted.ends_with("*") ? line.starts_with(wanted.substr(0, wanted.size() - 1)) : line == wanted) return true;
    return false;
}

// One scripted peer serves the whole suite, while each row gets its own script, connection and
// channel, so no row inherits request ids or a closed channel from the one before.
class SftpRequestBytes : public testing::Test {
protected:
    // A start that fails is only remembered here. SetUp turns the text into a skip for each test,
    // so a missing peer does not count as a failure.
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

    // A failed ASSERT returns from this method alone, so the caller's loop goes on with the next
    // row; the trace adds the row's name to each failure reported here.
    void run(const Row& row) {
        SCOPED_TRACE(row.name);
        json replies = json::object();
        for (const auto& [type, hex] : row.replies) replies[type] = hex;
        // The script takes the client's INIT, answers with the row's version and extensions, and
        // then serves requests in the order they arrive. A row's extensions thus reach the channel
        // before its first request.
        const json steps = json::array({{{"read", 1}},
                                        {{"send", hx::version(row.version, row.extensions)}},
                                        {{"serve", {{"order", "arrival"}, {"replies", replies}}}}});
        // Handed over before the client connects, because the channel already knows its version
        // once it is constructed and the peer must have the answer ready.
        const auto record = peer_->play(steps);
        testsupport::LogCapture log;
        const auto client = peer_->connect();
        ASSERT_TRUE(client && client->isAuthenticated()) << peer_->log();
        {
            const auto channel = std::make_shared<SftpChannel>(client->getConnection());
            ASSERT_EQ(channel->getVersion(), row.version);
            // The exception is kept and not judged at once, so that the pending replies, the log
            // and the packets are checked after a failed call too.
            std::exception_ptr failure;
            try {
                row.call(*channel);
            } catch (...) {
                failure = std::current_exception();
            }
            if (row.raises) {
                ASSERT_TRUE(failure) << "nothing raised";
                int32_t code = 0;
                EXPECT_EQ(kindOf(failure, code), row.raises->kind);
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    EXPECT_EQ(std::string(e.what()), row.raises->message);
                }
                if (row.raises->kind == "status" || row.raises->kind == "ssh") {
                    EXPECT_EQ(code, row.raises->code);
                }
            } else if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "raised " << e.what();
                }
            }
            // Holds after a failure as well: a call that throws must still have taken in or
            // dropped the replies to everything it sent.
            EXPECT_EQ(channel->getPendingReplyCount(), 0u);
            if (row.checkLog) row.checkLog(log.all());
            if (const auto lines = LOG_LINES.find(row.name); lines != LOG_LINES.end()) {
                const auto all = log.all();
                for (const auto& line : lines->second) EXPECT_TRUE(logged(all, line)) << line;
            }
            // The session's close completes when the peer's CLOSE arrives.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Only a row that expects the close waits for it, ten seconds at most; the others go
            // straight to the check.
            while (row.closes && !channel->isClosed() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Must come before the close below, which would hide whether the call itself had
            // closed the channel.
            EXPECT_EQ(channel->isClosed(), row.closes);
            channel->close();
        }
        // One more than the row lists, because the record begins with INIT; the loop below starts
        // at index 1 for the same reason.
        const auto packets = testsupport::ScriptedSftpPeer::waitForReceived(record, row.sent.size() + 1);
        testsupport::ClientLogin::close(client);
        ASSERT_GE(packets.size(), 1u);
        std::vector<std::string> sent;
        for (std::size_t i = 1; i < packets.size(); ++i) sent.push_back(hx::bytes(std::string(packets[i].begin(), packets[i].end())));
        EXPECT_EQ(sent.size(), row.sent.size());
        // Only the packets that both lists have are compared, so after a wrong count the report
        // still shows where the contents part.
        for (std::size_t i = 0; i < std::min(sent.size(), row.sent.size()); ++i) {
            if (sent[i] == row.sent[i]) continue;
            // Finds the first differing hex digit and prints at most 80 digits from there, since a
            // packet of a transfer can be tens of thousands of bytes long.
            std::size_t at = 0;
            while (at < sent[i].size() && at < row.sent[i].size() && sent[i][at] == row.sent[i][at]) ++at;
            ADD_FAILURE() << "packet " << i + 1 << " differs from hex digit " << at << ": sent "
                          << sent[i].substr(at, 80) << " (" << sent[i].size() / 2 << " bytes), expected "
                          << row.sent[i].substr(at, 80) << " (" << row.sent[i].size() / 2 << " bytes)";
        }
    }

    static testsupport::ScriptedSftpPeer* peer_;
    static std::string problem_;
};

testsupport::ScriptedSftpPeer* SftpRequestBytes::peer_ = nullptr;
std::string SftpRequestBytes::problem_;

void stat(SftpChannel& c) { c.getAttributes("/p", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT"); }
// Type 5 with nothing else set: at version 3 this encodes as a flags word of 0 and no type byte.
SftpFileAttributes none() { return SftpFileAttributes::SftpFileAttributesBuilder::ofType(5, "UTF-8").build(); }

// From version 4 a STAT request ends in a mask of wanted attributes, which gains the bit 0x200 at
// version 5. SYMLINK carries the target first and LINK at version 6 the new link first, followed
// by a byte for a symbolic link. Opening a directory takes REALPATH, STAT and OPENDIR in turn; the
// mode 0100644 stops it after STAT, and 040755 lets it go on.
TEST_F(SftpRequestBytes, PathRequestsAtEachVersion) {
    const std::vector<Row> rows = {
        {"StatV3", 3, {{"17", attrs(3)}}, stat, {pathRequest(17, 1, "/p")}},
        {"StatV4Mask", 4, {{"17", attrs(4)}}, stat, {pathRequest(17, 1, "/p") + hx::u32(0x1FD)}},
        {"StatV5Mask", 5, {{"17", attrs(5)}}, stat, {pathRequest(17, 1, "/p") + hx::u32(0x3FD)}},
        {"LstatV6Mask", 6, {{"7", attrs(6)}},
         [](SftpChannel& c) { c.getAttributes("/p", SftpChannel::SSH_FXP_LSTAT, "SSH_FXP_LSTAT"); },
         {pathRequest(7, 1, "/p") + hx::u32(0x3FD)}},
        {"SetstatPermissionsOnly", 4, {{"9", OK}},
         [](SftpChannel& c) {
             // The expected block shows that nothing else is sent along: flags 4 for permissions,
             // the type byte 5 and the mode 0640.
             c.changePermissions("/p", common::sftp::PosixPermissions(
                                           common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0640)));
         },
         {pathRequest(9, 1, "/p") + hx::u32(4) + hx::u8(5) + hx::u32(0640)}},
        {"Mkdir", 3, {{"14", OK}}, [](SftpChannel& c) { c.makeDirectory("/d", none()); },
         {pathRequest(14, 1, "/d") + hx::u32(0)}},
        {"RmdirAndRemove", 3, {{"15", OK}, {"13", OK}},
         [](SftpChannel& c) {
             c.removeDirectory("/d");
             c.removeFile("/f");
         },
         {pathRequest(15, 1, "/d"), pathRequest(13, 2, "/f")}},
        {"Realpath", 3, {{"16", name(3, {"/home/u"})}},
         [](SftpChannel& c) { EXPECT_EQ(c.getAbsolutePath("."), "/home/u"); }, {pathRequest(16, 1, ".")}},
        {"RenameV4EndsAfterNewPath", 4, {{"18", OK}}, [](SftpChannel& c) { c.renameFile("/a", "/b"); },
         {pathRequest(18, 1, "/a") + hx::str("/b")}},
        {"RenameV5FlagsZero", 5, {{"18", OK}}, [](SftpChannel& c) { c.renameFile("/a", "/b"); },
         {pathRequest(18, 1, "/a") + hx::str("/b") + hx::u32(0)}},
        {"RenameRefusedBelowTwo", 1, {}, [](SftpChannel& c) { c.renameFile("/a", "/b"); }, {},
         Raises{"status", "The operation is unsupported: Renaming files is not supported by the server SFTP version 1", 8}},
        {"SymlinkTargetFirstV3", 3, {{"20", OK}}, [](SftpChannel& c) { c.createSymbolicLink("/l", "/t"); },
         {pathRequest(20, 1, "/t") + hx::str("/l")}},
        {"SymlinkV5", 5, {{"20", OK}}, [](SftpChannel& c) { c.createSymbolicLink("/l", "/t"); },
         {pathRequest(20, 1, "/t") + hx::str("/l")}},
        {"LinkAtV6", 6, {{"21", OK}}, [](SftpChannel& c) { c.createSymbolicLink("/l", "/t"); },
         {pathRequest(21, 1, "/l") + hx::str("/t") + hx::u8(1)}},
        {"SymlinkRefusedBelowThree", 2, {}, [](SftpChannel& c) { c.createSymbolicLink("/l", "/t"); }, {},
         Raises{"status", "The operation is unsupported: Symbolic links are not supported by the server SFTP version 2", 8}},
        {"OpenDirectoryOnAFile", 3,
         {{"16", name(3, {"/f"})}, {"17", hx::u8(105) + hx::ID + hx::u32(4) + hx::u32(0100644)}},
         [](SftpChannel& c) { c.openDirectory("f"); }, {pathRequest(16, 1, "f"), pathRequest(17, 2, "/f")},
         Raises{"status", "Server responded with an unknown failure: f is not a directory", 4}},
        {"OpenDirectory", 3,
         {{"16", name(3, {"/d"})}, {"17", hx::u8(105) + hx::ID + hx::u32(4) + hx::u32(040755)}, {"11", HANDLE}},
         [](SftpChannel& c) { EXPECT_EQ(c.openDirectory("d/")->getFile().getAbsolutePath(), "d"); },
         {pathRequest(16, 1, "d/"), pathRequest(17, 2, "/d"), pathRequest(11, 3, "/d")}},
    };
    for (const auto& row : rows) run(row);
}

// Up to version 4 the portable flags go out as they are, so read with text is 0x41. From version 5
// they become an access mask and a separate flags word: read gives 0x81, data and attributes, with
// 2 to open an existing file; write with create and truncate gives 0x102 with 1.
TEST_F(SftpRequestBytes, OpenAtEachVersion) {
    // The flags are captured by value, because the returned call runs long after this lambda has
    // ended.
    const auto open = [](int32_t flags) { return [flags](SftpChannel& c) { c.openFile("/f", flags); }; };
    const std::vector<Row> rows = {
        {"ReadV3", 3, {{"3", HANDLE}}, open(R), {pathRequest(3, 1, "/f") + hx::u32(1) + emptyBlock(3)}},
        {"ReadTextV4Unchanged", 4, {{"3", HANDLE}}, open(R | TEXT),
         {pathRequest(3, 1, "/f") + hx::u32(0x41) + emptyBlock(4)}},
        {"ReadV5", 5, {{"3", HANDLE}}, open(R), {pathRequest(3, 1, "/f") + hx::u32(0x81) + hx::u32(2) + emptyBlock(5)}},
        {"WriteCreateTruncateV6", 6, {{"3", HANDLE}}, open(W | C | T),
         {pathRequest(3, 1, "/f") + hx::u32(0x102) + hx::u32(1) + emptyBlock(6)}},
        {"Refused", 3, {{"3", hx::status(2, "No such file")}}, open(R),
         {pathRequest(3, 1, "/f") + hx::u32(1) + emptyBlock(3)}, Raises{"status", "No such file", 2}},
    };
    for (const auto& row : rows) run(row);
}

// Each reader by the reply type it meets.
TEST_F(SftpRequestBytes, ReaderOutcomes) {
    // Raised when an OK status arrives where a result was due. The channel stays open in these
    // rows, unlike those where the reply has a wrong type.
    const std::string statusOk = "Received unexpected SSH_FX_OK in status response!";
    const auto realpath = [](SftpChannel& c) { c.getAbsolutePath("/p"); };
    const auto open = [](SftpChannel& c) { c.openFile("/f", R); };
    // A wrong reply type, or a REALPATH answer without exactly one entry, gives reason 6 and
    // closes the channel. Malformed content gives reason 3 or 5 and leaves it open. A version 3
    // entry needs at least 12 bytes, for two string lengths and the flags: "/a" alone is 6 and
    // fails on the count, while the cut entry has 16 and fails on its long name.
    const std::vector<Row> rows = {
        {"AttrsGivenOk", 3, {{"17", OK}}, stat, {pathRequest(17, 1, "/p")}, Raises{"state", statusOk}},
        {"AttrsGivenStatus", 3, {{"17", hx::status(3, "Permission denied")}}, stat, {pathRequest(17, 1, "/p")},
         Raises{"status", "Permission denied", 3}},
        {"AttrsGivenHandle", 3, {{"17", HANDLE}}, stat, {pathRequest(17, 1, "/p")},
         Raises{"ssh", "The server responded with an unexpected message.", 6}, true},
        {"RealpathTwoEntries", 3, {{"16", name(3, {"/a", "/b"})}}, realpath, {pathRequest(16, 1, "/p")},
         Raises{"ssh", "Server responded to SSH_FXP_REALPATH with too many files!", 6}, true},
        {"RealpathNoEntry", 4, {{"16", name(4, {})}}, realpath, {pathRequest(16, 1, "/p")},
         Raises{"ssh", "Server responded to SSH_FXP_REALPATH with too many files!", 6}, true},
        {"RealpathGivenData", 3, {{"16", data(1)}}, realpath, {pathRequest(16, 1, "/p")},
         Raises{"ssh", "The server responded with an unexpected message", 6}, true},
        {"RealpathGivenOk", 3, {{"16", OK}}, realpath, {pathRequest(16, 1, "/p")}, Raises{"state", statusOk}},
        // The bytes would do for a count of 1, but its long name is cut off.
        {"RealpathCutEntry", 3,
         {{"16", hx::u8(104) + hx::ID + hx::u32(1) + hx::str("/a") + hx::u32(20) + hx::bytes("/a-cut")}}, realpath,
         {pathRequest(16, 1, "/p")}, Raises{"ssh", "Unexpected length of 20 bytes exceeds available data of 6 bytes", 5}},
        // Counts that the bytes after them cannot hold: refused before an entry is read.
        {"RealpathCountBeyondItsBytes", 3, {{"16", hx::u8(104) + hx::ID + hx::u32(1) + hx::str("/a")}}, realpath,
         {pathRequest(16, 1, "/p")}, Raises{"ssh", "Invalid SFTP NAME count 1", 3}},
        {"RealpathHostileCount", 3, {{"16", hx::u8(104) + hx::ID + hx::u32(0x7FFFFFFF) + hx::str("/a")}}, realpath,
         {pathRequest(16, 1, "/p")}, Raises{"ssh", "Invalid SFTP NAME count 2147483647", 3}},
        {"HandleGivenAttrs", 3, {{"3", attrs(3)}}, open, {pathRequest(3, 1, "/f") + hx::u32(1) + emptyBlock(3)},
         Raises{"ssh", "The server responded with an unexpected message! id=105", 6}, true},
        {"HandleGivenOk", 3, {{"3", OK}}, open, {pathRequest(3, 1, "/f") + hx::u32(1) + emptyBlock(3)},
         Raises{"state", statusOk}},
        // A handle meeting the wrong reply closes itself; the channel stays open.
        {"ReadGivenAttrs", 3, {{"3", HANDLE}, {"5", attrs(3)}, {"4", OK}},
         [](SftpChannel& c) {
             std::vector<uint8_t> in(10);
             c.openFile("/f", R)->read(0, in, 0, 10);
         },
         {openRequest(1), readRequest(2, 0, 10), handleRequest(4, 3)},
         Raises{"ssh", "The server responded with an unexpected message", 6}},
        {"ReaddirRefused", 3, {{"3", HANDLE}, {"12", hx::status(3, "Permission denied")}},
         [](SftpChannel& c) {
             std::vector<SftpFile> entries;
             // The handle is a temporary and the expected packets hold no CLOSE: letting go of a
             // handle sends nothing, only an explicit close or a wrong reply does.
             c.openFile("/f", R)->listChildren(entries);
         },
         {openRequest(1), handleRequest(12, 2)}, Raises{"status", "Permission denied", 3}},
        {"ReaddirPagesThenEnd", 3,
         {{"3", HANDLE}, {"12", hx::u8(104) + hx::ID + hx::u32(1) + hx::str("x") +
                                    hx::str("-rw-r--r-- 1 alice staff 1 Jan 1 10:00 x") + hx::u32(0)}},
         [](SftpChannel& c) {
             const auto h = c.openFile("/d", R);
             std::vector<SftpFile> entries;
             EXPECT_EQ(h->listChildren(entries), 1);
             ASSERT_EQ(entries.size(), 1u);
             // The entry's path is the directory's path joined with the bare name from the reply.
             EXPECT_EQ(entries[0].getAbsolutePath(), "/d/x");
             // The attribute block of this reply has no flags, so owner and group can only come
             // from the third and fourth columns of the long name.
             EXPECT_EQ(entries[0].getAttributes().username(), "alice");
             EXPECT_EQ(entries[0].getAttributes().group(), "staff");
         },
         {pathRequest(3, 1, "/d") + hx::u32(1) + emptyBlock(3), handleRequest(12, 2)}},
        // Marked closed before the CLOSE goes out, so a refused close still counts.
        {"CloseRefused", 3, {{"3", HANDLE}, {"4", hx::status(4, "busy")}},
         [](SftpChannel& c) {
             const auto h = c.openFile("/f", R);
             EXPECT_THROW(h->close(), common::util::IOException);
             EXPECT_TRUE(h->isClosed());
             h->close(); // nothing more is sent
             std::vector<uint8_t> in(1);
             // Refused on the client's side with status 100: the expected packets end with the
             // CLOSE, and no READ follows.
             h->read(0, in, 0, 1);
         },
         {openRequest(1), handleRequest(4, 2)},
         Raises{"status", "Invalid file handle: The handle is not an open file handle!", 100}},
    };
    for (const auto& row : rows) run(row);
}

// Piece sizes from "limits@openssh.com": asked once, 0 meaning unreported,
// write lengths capped at 65536, reads at what a DATA reply can carry.
TEST_F(SftpRequestBytes, TransferPieces) {
    // The limits are asked for only in rows that announce this extension, and the request then
    // takes id 2, which moves every later id up by one.
    const std::pair<std::string, std::string> announced{"limits@openssh.com", hx::bytes("1")};
    const auto opened = [](SftpChannel& c) { return c.openFile("/f", R | W); };
    const auto openReadWrite = [](int n) { return pathRequest(3, n, "/f") + hx::u32(3) + emptyBlock(3); };
    // Filled with the byte that the expected WRITE packets carry, and as long as the largest write
    // below.
    std::vector<uint8_t> bytes(300000, 0xCD);
    const std::vector<Row> rows = {
        {"NotAnnouncedWrites32KiB", 3, {{"3", HANDLE}, {"6", OK}},
         [&](SftpChannel& c) { opened(c)->write(0, bytes, 0, 70000); },
         {openReadWrite(1), writeRequest(2, 0, 32768), writeRequest(3, 32768, 32768), writeRequest(4, 65536, 4464)}},
        {"ZeroLimitsWrite32KiB", 3, {{"3", HANDLE}, {"6", OK}, {"200", limits(0, 0)}},
         [&](SftpChannel& c) {
             const auto h = opened(c);
             // Split at 32768 bytes from its own start, not at multiples in the file: 32768 bytes
             // at 10, then 7232 at 32778.
             h->write(10, bytes, 0, 40000);
             h->write(50000, bytes, 0, 100); // the limits are asked once
         },
         {openReadWrite(1), LIMITS_REQUEST, writeRequest(3, 10, 32768), writeRequest(4, 10 + 32768, 40000 - 32768),
          writeRequest(5, 50000, 100)},
         std::nullopt, false, {announced}},
        {"HugeLimitsCapped", 3, {{"3", HANDLE}, {"6", OK}, {"5", data(10)}, {"200", limits(1ull << 40, 1ull << 40)}},
         [&](SftpChannel& c) {
             const auto h = opened(c);
             // Four pieces of 65536 bytes and a last one of 37856, although the server offered far
             // more.
             h->write(0, bytes, 0, 300000);
             std::vector<uint8_t> in(200000);
             // The read goes out as 131319 and 68681 bytes, and both replies bring only 10. The
             // second piece then lies behind a gap, so only the bytes before that gap count.
             EXPECT_EQ(h->read(0, in, 0, 200000), 10); // the first piece is short
         },
         {openReadWrite(1), LIMITS_REQUEST, writeRequest(3, 0, 65536), writeRequest(4, 65536, 65536),
          writeRequest(5, 131072, 65536), writeRequest(6, 196608, 65536), writeRequest(7, 262144, 300000 - 262144),
          readRequest(8, 0, 131319), readRequest(9, 131319, 200000 - 131319)},
         std::nullopt, false, {announced}},
        {"OnePieceIsOneRequest", 3, {{"3", HANDLE}, {"5", data(32768)}},
         [&](SftpChannel& c) {
             std::vector<uint8_t> in(32768);
             EXPECT_EQ(opened(c)->read(7, in, 0, 32768), 32768);
         },
         {openReadWrite(1), readRequest(2, 7, 32768)}},
        {"LongerDataFailsTheRead", 3, {{"3", HANDLE}, {"5", data(32768)}},
         [&](SftpChannel& c) {
             // The third piece starts at 65536 and has 4464 bytes of room. A reply of 32768 bytes
             // copied there would end at 98304, far beyond the buffer; the zero filling shows
             // whether any of it was stored.
             std::vector<uint8_t> in(70000, 0);
             try {
                 opened(c)->read(0, in, 0, 70000);
             } catch (...) {
                 EXPECT_EQ(in[65536], 0); // nothing spilled from the third piece's reply
                 // Passed on so that run can check the type and the message.
                 throw;
             }
         },
         {openReadWrite(1), readRequest(2, 0, 32768), readRequest(3, 32768, 32768), readRequest(4, 65536, 4464)},
         Raises{"range", "The server sent 32768 bytes for a read of 4464"}},
        {"FailedPieceRaisedAfterTheRest", 3, {{"3", HANDLE}, {"6", hx::status(4, "disk full")}},
         [&](SftpChannel& c) { opened(c)->write(0, bytes, 0, 40000); },
         {openReadWrite(1), writeRequest(2, 0, 32768), writeRequest(3, 32768, 40000 - 32768)},
         Raises{"status", "Server responded with an unknown failure: disk full", 4}},
        {"EndOfFileAtOnce", 3, {{"3", HANDLE}, {"5", hx::status(1, "EOF")}},
         [&](SftpChannel& c) {
             std::vector<uint8_t> in(70000);
             // All three requests are already out when the first end-of-file status arrives. With
             // no byte read the result is -1, and the remaining answers must still be taken in.
             EXPECT_EQ(opened(c)->read(0, in, 0, 70000), -1);
         },
         {openReadWrite(1), readRequest(2, 0, 32768), readRequest(3, 32768, 32768), readRequest(4, 65536, 4464)}},
        {"NegativePositionSendsNothing", 3, {{"3", HANDLE}},
         [&](SftpChannel& c) {
             const auto h = opened(c);
             std::vector<uint8_t> in(10);
             // The position is checked before anything is sent, for writing and for reading, so
             // the peer sees only the OPEN.
             EXPECT_THROW(h->write(-1, in, 0, 10), common::util::IllegalArgumentException);
             h->read(-5, in, 0, 10);
         },
         {openReadWrite(1)}, Raises{"argument", "Negative file position -5"}},
    };
    for (const auto& row : rows) run(row);
}

// What the server may send ahead of a long read is bounded in bytes as well as
// in pieces: the largest pieces go out fewer at a time, the default ones 64 at
// a time as before. Every piece is asked for once, in order.
TEST_F(SftpRequestBytes, ReadWindow) {
    using client::sftp::SftpHandle;
    const std::pair<std::string, std::string> announced{"limits@openssh.com", hx::bytes("1")};
    constexpr std::size_t LARGE = 131319; // a DATA reply's room within our inbound packet limit
    constexpr std::size_t SMALL = SftpChannel::DEFAULT_TRANSFER_PIECE;
    // Builds the expected run of requests with consecutive ids and offsets: the third one from
    // first id 2 with 32768 bytes has id 4 and offset 65536.
    const auto reads = [](int firstId, std::size_t pieces, std::size_t length) {
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < pieces; ++i)
            sent.push_back(readRequest(firstId + static_cast<int>(i), i * length, static_cast<int64_t>(length)));
        return sent;
    };
    const auto readAll = [](std::size_t total) {
        return [total](SftpChannel& c) {
            std::vector<uint8_t> in(total);
            // Every scripted reply is as long as its request, so the read must return the full
            // total.
            EXPECT_EQ(c.openFile("/f", R)->read(0, in, 0, static_cast<int32_t>(total)), static_cast<int32_t>(total));
        };
    };
    // The maxima are compared for equality, so a window that never fills fails just like one that
    // grows too wide.
    const auto widest = [](std::size_t pieces, std::size_t bytes) {
        return [pieces, bytes](const std::vector<std::string>& lines) {
            const auto window = widestReadWindow(lines);
            EXPECT_EQ(window.pieces, pieces);
            EXPECT_EQ(window.bytes, bytes);
            EXPECT_LE(window.bytes, SftpHandle::MAX_READ_BYTES_IN_FLIGHT);
        };
    };
    // The whole pieces that fit under the byte bound. A sixteenth would bring the sum to 2101104
    // bytes, past the limit.
    const std::size_t largeAtOnce = SftpHandle::MAX_READ_BYTES_IN_FLIGHT / LARGE; // 15
    // Twenty pieces are more than the window holds, so the read has to go on sending after the
    // first answers. The ids begin at 3, behind the OPEN and the limits request.
    auto largeSent = reads(3, 20, LARGE);
    largeSent.insert(largeSent.begin(), {openRequest(1), LIMITS_REQUEST});
    // Six pieces more than the 64 allowed at once. No limits are announced here, so the ids begin
    // at 2.
    auto smallSent = reads(2, 70, SMALL);
    smallSent.insert(smallSent.begin(), openRequest(1));
    const std::vector<Row> rows = {
        {"LargePiecesBoundedInBytes", 3,
         {{"3", HANDLE}, {"5", data(LARGE)}, {"200", limits(1ull << 40, 1ull << 40)}}, readAll(20 * LARGE),
         largeSent, std::nullopt, false, {announced}, widest(largeAtOnce, largeAtOnce * LARGE)},
        {"DefaultPiecesSixtyFourAtOnce", 3, {{"3", HANDLE}, {"5", data(SMALL)}}, readAll(70 * SMALL), smallSent,
         std::nullopt, false, {}, widest(SftpHandle::MAX_PIECES_IN_FLIGHT, SftpHandle::MAX_PIECES_IN_FLIGHT * SMALL)},
    };
    for (const auto& row : rows) run(row);
}

// A long write: every piece once, in order and byte for byte, at most 64
// unanswered; the pieces go out in batches, so once the window has been full
// sending resumes only when half of it (32 default pieces) has been answered,
// or when the rest fits. The largest pieces all go out while fewer than 64.
TEST_F(SftpRequestBytes, WriteWindow) {
    using client::sftp::SftpHandle;
    const std::pair<std::string, std::string> announced{"limits@openssh.com", hx::bytes("1")};
    constexpr std::size_t SMALL = SftpChannel::DEFAULT_TRANSFER_PIECE;
    constexpr std::size_t LARGE = SftpChannel::MAX_WRITE_PIECE;
    // Only the final piece may differ in length. With first id 2, 100 pieces and a last length of
    // 1000, it has id 101 and offset 99 * 32768 = 3244032.
    const auto writes = [](int firstId, std::size_t pieces, std::size_t length, std::size_t last) {
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < pieces; ++i)
            sent.push_back(writeRequest(firstId + static_cast<int>(i), i * length, i + 1 == pieces ? last : length));
        return sent;
    };
    const auto openWrite = [](int n) { return pathRequest(3, n, "/f") + hx::u32(2) + emptyBlock(3); };
    const auto writeAll = [](std::size_t total) {
        return [total](SftpChannel& c) {
            // The same byte that writeRequest repeats, so the packets can be compared in full.
            const std::vector<uint8_t> out(total, 0xCD);
            c.openFile("/f", W)->write(0, out, 0, static_cast<int32_t>(total));
        };
    };
    // Checks the widest window in pieces and bytes, and the lowest count of unanswered pieces at
    // which sending resumed.
    const auto window = [](std::size_t pieces, std::size_t bytes, std::size_t fewestAtRefill) {
        return [=](const std::vector<std::string>& lines) {
            const auto seen = writeWindow(lines);
            EXPECT_EQ(seen.pieces, pieces);
            EXPECT_EQ(seen.bytes, bytes);
            EXPECT_EQ(seen.fewestAtRefill, fewestAtRefill);
        };
    };
    // 100 default pieces, the last one short; 12 of the largest.
    auto smallSent = writes(2, 100, SMALL, 1000);
    smallSent.insert(smallSent.begin(), openWrite(1));
    auto largeSent = writes(3, 12, LARGE, LARGE);
    largeSent.insert(largeSent.begin(), {openWrite(1), LIMITS_REQUEST});
    // Of 100 default pieces 64 go out first, 32 more once only 32 are unanswered, and the last 4
    // as soon as they fit, so the lowest refill point stays 32. Twelve of the largest pieces,
    // 786432 bytes, never fill the window, so no refill is sampled and SIZE_MAX remains.
    const std::vector<Row> rows = {
        {"DefaultPiecesRefilledByHalves", 3, {{"3", HANDLE}, {"6", OK}}, writeAll(99 * SMALL + 1000), smallSent,
         std::nullopt, false, {},
         window(SftpHandle::MAX_PIECES_IN_FLIGHT, SftpHandle::MAX_PIECES_IN_FLIGHT * SMALL,
                SftpHandle::MAX_PIECES_IN_FLIGHT / 2)},
        {"LargestPiecesAllAtOnce", 3, {{"3", HANDLE}, {"6", OK}, {"200", limits(1ull << 40, 1ull << 40)}},
         writeAll(12 * LARGE), largeSent, std::nullopt, false, {announced}, window(12, 12 * LARGE, SIZE_MAX)},
    };
    for (const auto& row : rows) run(row);
}

} // namespace
