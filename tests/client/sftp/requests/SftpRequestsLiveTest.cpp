// The requests against real servers, each effect checked on disk: OpenSSH's
// sshd at version 3 and ProFTPD pinned to 4, 5 and 6.
#include "SftpPeerSession.hpp"

#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/sftp/SftpStatusException.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using client::sftp::SftpChannel;
using client::sftp::SftpFile;
using client::sftp::SftpHandle;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using sftp_test::Peer;
using sftp_test::Server;

// Gives the digest as 64 lower-case hex characters, so the tests on megabytes of data compare two
// short strings and a mismatch prints briefly.
std::string sha256(const uint8_t* data, std::size_t size) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data, size, digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        // The high half of each byte goes first: 0xaf becomes "a", then "f".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// Records the events of the five SFTP codes fired while it lives.
class EventRecorder final : public common::events::EventListener {
public:
    // A copy of what the tests compare, so nothing here refers to the event after processEvent()
    // has returned.
    struct Seen {
        uint32_t code;
        std::map<std::string, std::string> attributes;
    };
    // Filters by code, copies the wanted string attributes, and takes the lock only for the final
    // append.
    void processEvent(const common::events::Event& event) override {
        using common::events::EventCodes;
        static const std::set<uint32_t> codes{EventCodes::EVENT_SFTP_FILE_OPENED, EventCodes::EVENT_SFTP_FILE_CLOSED,
                                              EventCodes::EVENT_SFTP_DIRECTORY_DELETED,
                                              EventCodes::EVENT_SFTP_FILE_RENAMED, EventCodes::EVENT_SFTP_FILE_DELETED};
        if (!codes.count(event.getCode())) return;
        Seen seen{event.getCode(), {}};
        // An attribute that is absent, or is not a string, leaves no entry in the map. Comparing
        // the whole map therefore also shows that none of the other keys listed here was set.
        for (const auto key : {EventCodes::ATTRIBUTE_FILE_NAME, EventCodes::ATTRIBUTE_FILE_NEW_NAME,
                               EventCodes::ATTRIBUTE_DIRECTORY_PATH})
            if (const auto* value = event.getAttributeAs<std::string>(key)) seen.attributes[std::string(key)] = *value;
        std::scoped_lock lock(mutex_);
        seen_.push_back(std::move(seen));
    }
    // Hands over what was recorded and leaves an empty list, so the next call returns only events
    // fired after this one.
    std::vector<Seen> take() {
        std::scoped_lock lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    // Guards seen_, so that processEvent() and take() may run on different threads.
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// googletest builds a new fixture for each test and each peer, so every run has its own session
// and recorder. Tests act through channel() and check the effect under session_.dir(), the local
// side of the paths that session_.remote() gives.
class SftpRequestsLive : public testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        // A non-empty text from open() skips the test instead of failing it. The skip returns from
        // SetUp() at once, so recorder_ stays null.
        if (const auto problem = session_.open(GetParam()); !problem.empty()) GTEST_SKIP() << problem;
        // The version must match exactly, because version() returns the parameter and not what was
        // agreed, and the expectations branch on it.
        ASSERT_EQ(channel().getVersion(), GetParam().version) << session_.log();
        recorder_ = std::make_shared<EventRecorder>();
        // Added once the session is open, so nothing fired during the opening is recorded.
        common::events::EventServiceImplementation::getInstance().addListener(recorder_);
    }
    void TearDown() override {
        // googletest calls TearDown() even when SetUp() skipped or failed, and recorder_ is then
        // null. The event service is shared by the whole process and outlives the fixture, so each
        // test takes its own listener out again.
        if (recorder_) common::events::EventServiceImplementation::getInstance().removeListener(recorder_);
    }
    SftpChannel& channel() { return session_.channel(); }
    int version() const { return GetParam().version; }
    bool sshd() const { return GetParam().server == Server::SSHD; }

    // The status code and message of a refused call.
    static std::pair<int32_t, std::string> refusal(const std::function<void()>& call) {
        // Only SftpStatusException counts as a refusal. Any other exception passes through and
        // fails the test.
        try {
            call();
        } catch (const SftpStatusException& e) {
            return {e.getStatus(), e.what()};
        }
        // Code 0 is SSH_FX_OK, so a call that unexpectedly succeeds cannot match codes such as 2,
        // 4, 11 or 18, and the text says why.
        return {0, "not refused"};
    }

    sftp_test::SftpPeerSession session_;
    // Null until SetUp() has got past its skip and its version check.
    std::shared_ptr<EventRecorder> recorder_;
};

TEST_P(SftpRequestsLive, AttributesAgreeWithStat) {
    session_.makeFile("f", std::string(1234, 'x'), 0640);
    // The access time comes first and the modification time second. They differ so that the check
    // for 1600000000 below would notice the two being swapped.
    const utimbuf times{1500000000, 1600000000};
    ASSERT_EQ(::utime(session_.dir().c_str(), nullptr), 0);
    ASSERT_EQ(::utime((session_.dir() / "f").c_str(), &times), 0);
    session_.makeDirectory("d");
    // The target is the relative name "f", one character long, which is the link size the LSTAT
    // check expects.
    ASSERT_EQ(::symlink("f", (session_.dir() / "l").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat((session_.dir() / "f").c_str(), &st), 0);

    const auto f = channel().getAttributes(session_.remote("f"), SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
    EXPECT_EQ(f.type(), SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR);
    EXPECT_EQ(f.size().value(), 1234u);
    ASSERT_TRUE(f.permissions());
    // The mask drops any bits above the nine permission bits, so only rw-r----- is compared.
    EXPECT_EQ(f.permissions()->mask() & 0777, 0640);
    EXPECT_EQ(f.lastModifiedTime().seconds, 1600000000);
    // Before version 4 the protocol carries owner and group as numbers; from version 4 on it
    // carries them as names.
    if (version() < 4) {
        EXPECT_EQ(f.uid(), static_cast<int32_t>(st.st_uid));
        EXPECT_EQ(f.gid(), static_cast<int32_t>(st.st_gid));
    } else {
        EXPECT_EQ(f.username(), sftp_test::nameOfUser(st.st_uid));
        EXPECT_EQ(f.group(), sftp_test::nameOfGroup(st.st_gid));
    }
    EXPECT_EQ(channel().getAttributes(session_.remote("d"), SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT").type(),
              SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
    // ProFTPD answers LSTAT with the target's attributes (its ShowSymlinks default).
    const auto link = channel().getAttributes(session_.remote("l"), SftpChannel::SSH_FXP_LSTAT, "SSH_FXP_LSTAT");
    if (sshd()) {
        EXPECT_EQ(link.type(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK) << link.toLogString();
        EXPECT_EQ(link.size().value(), 1u); // the link's own length
    }
    // STAT follows the link, so the size is the 1234 bytes of "f" and not the link's own length.
    EXPECT_EQ(channel().getAttributes(session_.remote("l"), SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT").size().value(),
              1234u);

    // Going from 0640 to 0604 takes the read bit from the group and gives it to others, so both
    // digits have to change for the check to pass.
    channel().changePermissions(session_.remote("f"),
                                common::sftp::PosixPermissions(
                                    common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0604)));
    ASSERT_EQ(::stat((session_.dir() / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // The server has to resolve "d/.." itself; the answer must equal the plain path of "f".
    EXPECT_EQ(channel().getAbsolutePath(session_.remote("d/../f")), session_.remote("f"));
}

// Each open with the file present or missing, then "abc" written at 0.
TEST_P(SftpRequestsLive, OpenHonoursEachDisposition) {
    constexpr int32_t R = SftpChannel::OPEN_READ, W = SftpChannel::OPEN_WRITE, A = SftpChannel::OPEN_APPEND,
                      C = SftpChannel::OPEN_CREATE, T = SftpChannel::OPEN_TRUNCATE, X = SftpChannel::OPEN_EXCLUSIVE;
    // "oldcontent" has ten characters. Writing "abc" at 0 gives "abccontent" if the file is kept
    // and "abc" if it is truncated. With the append flag the offset 0 has no effect and the result
    // is "oldcontentabc".
    const struct {
        const char* name;
        int32_t flags;
        bool exists;
        const char* after; // null: the open is refused and the file is as it was
    } cases[] = {
        {"ExclusiveOverExisting", W | C | X, true, nullptr},
        {"ExclusiveNew", W | C | X, false, "abc"},
        {"CreateTruncateExisting", W | C | T, true, "abc"},
        {"CreateKeepsExisting", W | C, true, "abccontent"},
        {"CreateNew", W | C, false, "abc"},
        {"AppendGoesToTheEnd", W | A, true, "oldcontentabc"},
        {"TruncateExisting", W | T, true, "abc"},
        {"OpenExistingMissing", W, false, nullptr},
        {"ReadWriteExisting", R | W, true, "abccontent"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, open0 to open8, so no case sees what an earlier one left
        // behind.
        const std::string name = "open" + std::to_string(n++);
        if (c.exists) session_.makeFile(name, "oldcontent");
        try {
            const auto handle = channel().openFile(session_.remote(name), c.flags);
            // Ends the test if an open that should be refused succeeds, because c.after is null
            // then and must not reach the string comparison below.
            ASSERT_TRUE(c.after) << "opened";
            const std::string abc = "abc";
            handle->write(0, std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()), 0, 3);
            handle->close();
            EXPECT_EQ(session_.content(name), c.after);
        } catch (const SftpStatusException& e) {
            // A refusal is right only for cases with a null result. It must also leave no trace:
            // an existing file keeps its content and a missing one is not created.
            EXPECT_FALSE(c.after) << e.what();
            if (c.exists) {
                EXPECT_EQ(session_.content(name), "oldcontent");
            } else {
                EXPECT_FALSE(std::filesystem::exists(session_.dir() / name));
            }
        }
    }
    session_.makeFile("eof", "12345");
    const auto handle = channel().openFile(session_.remote("eof"), R);
    std::vector<uint8_t> buffer(10);
    // Ten bytes are asked for at offset 2 of a five-byte file, so 5 - 2 = 3 come back. At the end
    // or beyond it the result is -1, not 0.
    EXPECT_EQ(handle->read(2, buffer, 0, 10), 3);
    EXPECT_EQ(handle->read(5, buffer, 0, 10), -1);
    EXPECT_EQ(handle->read(50, buffer, 0, 10), -1);
    handle->close();
}

TEST_P(SftpRequestsLive, FourMebibytesGoSplitAndPipelined) {
    std::vector<uint8_t> data(4 << 20);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::generate(data.begin(), data.end(), [&random] { return static_cast<uint8_t>(random()); });
    // Makes the file offset differ from the buffer offset, so using one for the other would show.
    // The file ends up 1000 + 4194304 = 4195304 bytes long.
    constexpr int64_t OFFSET = 1000;
    const auto written = channel().openFile(session_.remote("big"), SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE);
    written->write(OFFSET, data, 0, static_cast<int32_t>(data.size()));
    written->close();
    const auto onDisk = testsupport::readFile(session_.dir() / "big");
    ASSERT_EQ(onDisk.size(), OFFSET + data.size());
    EXPECT_EQ(sha256(onDisk.data() + OFFSET, data.size()), sha256(data.data(), data.size()));

    const auto read = channel().openFile(session_.remote("big"), SftpChannel::OPEN_READ);
    // The 16 spare bytes let the data land at buffer offset 16, which tests the start argument of
    // read() too.
    std::vector<uint8_t> back(data.size() + 16);
    EXPECT_EQ(read->read(OFFSET, back, 16, static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
    EXPECT_EQ(sha256(back.data() + 16, data.size()), sha256(data.data(), data.size()));
    // Past the end the read stops at the first short piece.
    EXPECT_EQ(read->read(OFFSET + data.size() - 100, back, 0, static_cast<int32_t>(back.size())), 100);
    // The read past the end must also have taken the answers to any requests it sent beyond the
    // short piece; one left over would be counted here.
    EXPECT_EQ(channel().getPendingReplyCount(), 0u);
    read->close();

    // After close() the handle object still exists, but reads and writes on it must be refused
    // with INVALID_HANDLE, while a second close() must not throw.
    const auto [code, message] = refusal([&] { read->read(0, back, 0, 10); });
    EXPECT_EQ(code, SftpStatusException::INVALID_HANDLE);
    EXPECT_NE(message.find("The handle is not an open file handle!"), std::string::npos) << message;
    EXPECT_EQ(refusal([&] { read->write(0, data, 0, 10); }).first, SftpStatusException::INVALID_HANDLE);
    EXPECT_NO_THROW(read->close());
}

// The caller keeps sixteen WRITEs in flight, taking each answer in turn.
TEST_P(SftpRequestsLive, SixteenWritesInFlightArriveIntact) {
    constexpr std::size_t IN_FLIGHT = 16;
    constexpr int32_t PIECE = 32768;
    // 8388608 bytes in pieces of 32768 make exactly 256 requests, so the last piece is full too
    // and every post can pass PIECE as its length.
    std::vector<uint8_t> data(8 << 20);
    std::mt19937 random(11);
    std::generate(data.begin(), data.end(), [&random] { return static_cast<uint8_t>(random()); });
    const auto path = session_.remote("flight");
    const auto handle = channel().openFile(path, SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE);
    // Request ids whose answers have not been taken yet, oldest first.
    std::deque<common::util::UnsignedInteger32> inFlight;
    for (int32_t at = 0; at < static_cast<int32_t>(data.size()); at += PIECE) {
        // With sixteen waiting, the oldest answer is taken before the next piece goes out, so the
        // queue never grows beyond IN_FLIGHT.
        if (inFlight.size() == IN_FLIGHT) {
            channel().getOKRequestStatus(inFlight.front(), path);
            inFlight.pop_front();
        }
        // The first "at" is the offset in the file and the second the offset in data; they are
        // equal because the file starts at 0.
        inFlight.push_back(handle->postWriteRequest(at, data, at, PIECE));
    }
    // The loop above takes 240 of the 256 answers. The last sixteen are taken here, before the
    // handle is closed and the file is compared.
    for (; !inFlight.empty(); inFlight.pop_front()) channel().getOKRequestStatus(inFlight.front(), path);
    handle->close();
    const auto onDisk = testsupport::readFile(session_.dir() / "flight");
    ASSERT_EQ(onDisk.size(), data.size());
    EXPECT_EQ(sha256(onDisk.data(), onDisk.size()), sha256(data.data(), data.size()));
    EXPECT_EQ(channel().getPendingReplyCount(), 0u);
}

TEST_P(SftpRequestsLive, RenameAndLinksOnDisk) {
    session_.makeFile("a", "A");
    session_.makeFile("b", "B");
    channel().renameFile(session_.remote("a"), session_.remote("c"));
    EXPECT_FALSE(std::filesystem::exists(session_.dir() / "a"));
    EXPECT_EQ(session_.content("c"), "A");

    // Onto an existing file both refuse, each with its own code; both files stay.
    const auto [code, message] = refusal([&] { channel().renameFile(session_.remote("c"), session_.remote("b")); });
    if (sshd()) {
        EXPECT_EQ(code, SftpStatusException::SSH_FX_FAILURE);
        EXPECT_EQ(message, "Server responded with an unknown failure: Failure");
    } else {
        EXPECT_EQ(code, SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS);
        EXPECT_EQ(message, "File already exists");
    }
    EXPECT_EQ(session_.content("b"), "B");
    EXPECT_EQ(session_.content("c"), "A");

    // The link comes first and its target second. OpenSSH's server reads the two paths of
    // SSH_FXP_SYMLINK in the opposite order to the protocol draft, so the result is checked on
    // disk for each peer.
    channel().createSymbolicLink(session_.remote("link"), session_.remote("b"));
    char target[4096] = {};
    // readlink() adds no terminating zero, so the string below is built from the returned length.
    // The assertion in between keeps a -1 from being turned into a huge size.
    const auto n = ::readlink((session_.dir() / "link").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << "no link made";
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), session_.remote("b"));
}

TEST_P(SftpRequestsLive, ListingHasDotEntriesUnderTheParent) {
    session_.makeDirectory("d");
    session_.makeFile("d/x", "x");
    session_.makeFile("d/y", "yy");
    // The added slash must not survive in the handle's path, or the children would be expected
    // under "d//".
    const auto handle = channel().openDirectory(session_.remote("d") + "/");
    EXPECT_EQ(handle->getFile().getAbsolutePath(), session_.remote("d"));
    // Gathers the entries of all pages; listChildren() reports the end with a negative value.
    std::vector<SftpFile> entries;
    // Bounds the loop: a listing that never ends fails at the hundredth page instead of hanging.
    int pages = 0;
    while (handle->listChildren(entries) >= 0) ASSERT_LT(++pages, 100);
    handle->close();
    // Points into entries, which must not grow or move from here on.
    std::map<std::string, const SftpFile*> byName;
    for (const auto& e : entries) byName[e.getFilename()] = &e;
    for (const char* name : {"x", "y"}) {
        SCOPED_TRACE(name);
        // Has to come before byName[name], which would insert a null pointer for a missing name.
        ASSERT_TRUE(byName.count(name));
        const auto& e = *byName[name];
        EXPECT_EQ(e.getAbsolutePath(), session_.remote("d") + "/" + name);
        // Names are expected at every version, although version 3 attributes carry only numeric
        // ids.
        EXPECT_EQ(e.getAttributes().bestUsername(), sftp_test::nameOfUser(session_.uid()));
        EXPECT_EQ(e.getAttributes().bestGroup(), sftp_test::nameOfGroup(session_.gid()));
        // The long "ls -l" style line is part of a listing entry only up to version 3.
        EXPECT_EQ(e.getLongname().has_value(), version() < 4);
    }
    EXPECT_EQ(byName["y"]->getAttributes().size().value(), 2u);
    ASSERT_TRUE(byName.count(".") && byName.count(".."));
    // Four different names have been found by now, so a total of four also rules out duplicates
    // and strangers.
    EXPECT_EQ(entries.size(), 4u);
    // The dot entries are joined to the parent path as they stand and are not resolved.
    EXPECT_EQ(byName["."]->getAbsolutePath(), session_.remote("d") + "/.");
    EXPECT_EQ(byName[".."]->getAbsolutePath(), session_.remote("d") + "/..");
    EXPECT_EQ(channel().getPendingReplyCount(), 0u);

    const auto [code, message] = refusal([&] { channel().openDirectory(session_.remote("d/x")); });
    EXPECT_EQ(code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_NE(message.find(session_.remote("d/x") + " is not a directory"), std::string::npos) << message;
}

// What each server answers, code and message, passed on unchanged.
TEST_P(SftpRequestsLive, StatusCodesAreTheServersOwn) {
    session_.makeDirectory("full");
    session_.makeFile("full/f", "f");
    // The message is the full exception text. For codes 4 and 18 that means a description of the
    // code, a colon and then the detail, as in "Dir not empty: Directory is not empty".
    struct Answer {
        int32_t code;
        const char* message;
    };
    constexpr Answer NO_SUCH_FILE{2, "No such file"}, FAILURE{4, "Server responded with an unknown failure: Failure"},
        NOT_EMPTY{4, "Server responded with an unknown failure: Directory is not empty"},
        DIR_NOT_EMPTY{18, "Dir not empty: Directory is not empty"}, EXISTS{11, "File already exists"};
    const auto none = SftpFileAttributes::SftpFileAttributesBuilder::ofType(5, "UTF-8").build();
    const struct {
        const char* name;
        std::function<void()> call;
        Answer sshd, proftpd, proftpd6; // ProFTPD's codes above 8 come at version 6
    } cases[] = {
        {"RemoveMissing", [&] { channel().removeFile(session_.remote("missing")); }, NO_SUCH_FILE, NO_SUCH_FILE,
         NO_SUCH_FILE},
        {"OpenMissing", [&] { channel().openFile(session_.remote("missing"), SftpChannel::OPEN_READ); }, NO_SUCH_FILE,
         NO_SUCH_FILE, NO_SUCH_FILE},
        {"StatMissing", [&] { channel().getAttributes(session_.remote("missing"), 17, "SSH_FXP_STAT"); },
         NO_SUCH_FILE, NO_SUCH_FILE, NO_SUCH_FILE},
        {"RemoveDirectoryNotEmpty", [&] { channel().removeDirectory(session_.remote("full")); }, FAILURE, NOT_EMPTY,
         DIR_NOT_EMPTY},
        {"MakeExistingDirectory", [&] { channel().makeDirectory(session_.remote("full"), none); }, FAILURE, EXISTS,
         EXISTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [code, message] = refusal(c.call);
        // sshd has one column. ProFTPD at 4 and 5 uses the second and at 6 the third, so removing
        // a full directory is expected to give 4, 4 and 18 in turn.
        const Answer& expected = sshd() ? c.sshd : version() < 6 ? c.proftpd : c.proftpd6;
        EXPECT_EQ(code, expected.code);
        EXPECT_EQ(message, expected.message);
    }
    EXPECT_TRUE(std::filesystem::exists(session_.dir() / "full" / "f"));
    EXPECT_TRUE(recorder_->take().empty()); // no event after a refusal
    EXPECT_EQ(channel().getPendingReplyCount(), 0u);
}

TEST_P(SftpRequestsLive, EventsFollowOnlyTheServersOk) {
    using common::events::EventCodes;
    session_.makeFile("f", "f");
    session_.makeFile("g", "g");
    session_.makeDirectory("d");
    const auto path = session_.remote("f");
    // Opening and closing in one statement accounts for the first two events, both with the same
    // path.
    channel().openFile(path, SftpChannel::OPEN_READ)->close();
    channel().renameFile(path, session_.remote("h"));
    channel().removeFile(session_.remote("h"));
    channel().removeDirectory(session_.remote("d"));
    // Makes a directory amid the recorded calls; the count of five below shows that this adds no
    // event with one of the recorder's codes.
    channel().makeDirectory(session_.remote("e"), SftpFileAttributes::SftpFileAttributesBuilder::ofType(5, "UTF-8").build());
    EXPECT_TRUE(std::filesystem::is_directory(session_.dir() / "e"));
    EXPECT_FALSE(std::filesystem::exists(session_.dir() / "d"));
    // Taken right after the last call, so each event must have been delivered by the time its call
    // returned, and in the order of the calls.
    const auto seen = recorder_->take();
    // Stops here on a wrong count, since the lines below index up to seen[4].
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].code, EventCodes::EVENT_SFTP_FILE_OPENED);
    EXPECT_EQ(seen[0].attributes, (std::map<std::string, std::string>{{"FILE_NAME", path}}));
    EXPECT_EQ(seen[1].code, EventCodes::EVENT_SFTP_FILE_CLOSED);
    EXPECT_EQ(seen[1].attributes, (std::map<std::string, std::string>{{"FILE_NAME", path}}));
    EXPECT_EQ(seen[2].code, EventCodes::EVENT_SFTP_FILE_RENAMED);
    EXPECT_EQ(seen[2].attributes,
              (std::map<std::string, std::string>{{"FILE_NAME", path}, {"FILE_NEW_NAME", session_.remote("h")}}));
    EXPECT_EQ(seen[3].code, EventCodes::EVENT_SFTP_FILE_DELETED);
    EXPECT_EQ(seen[3].attributes, (std::map<std::string, std::string>{{"FILE_NAME", session_.remote("h")}}));
    EXPECT_EQ(seen[4].code, EventCodes::EVENT_SFTP_DIRECTORY_DELETED);
    EXPECT_EQ(seen[4].attributes, (std::map<std::string, std::string>{{"DIRECTORY_PATH", session_.remote("d")}}));

    // "h" and "d" are gone by now, so all four calls are refused. The earlier take() emptied the
    // recorder, so anything found afterwards would come from a refused call.
    EXPECT_THROW(channel().removeFile(session_.remote("h")), SftpStatusException);
    EXPECT_THROW(channel().removeDirectory(session_.remote("d")), SftpStatusException);
    EXPECT_THROW(channel().renameFile(session_.remote("h"), session_.remote("i")), SftpStatusException);
    EXPECT_THROW(channel().openFile(session_.remote("h"), SftpChannel::OPEN_READ), SftpStatusException);
    EXPECT_TRUE(recorder_->take().empty());
}

// Each test runs once per peer. The name function supplies the suffix of the test name, which
// googletest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, SftpRequestsLive,
                         testing::Values(Peer{Server::SSHD, 3}, Peer{Server::PROFTPD, 4}, Peer{Server::PROFTPD, 5},
                                         Peer{Server::PROFTPD, 6}),
                         [](const auto& info) { return info.param.name(); });

} // namespace
