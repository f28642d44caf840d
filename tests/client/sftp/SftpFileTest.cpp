// Remote files and handles as values: the trailing-slash rule with its
// setting, identity by absolute path or handle bytes; the NAME entry reader
// with the version-3 owner and group from long names; the open-flag
// translation of versions 5 and 6.
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "client/sftp/SftpNameEntries.hpp"

#include "common/sftp/SftpFileAttributes.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using client::sftp::SftpChannel;
using client::sftp::SftpFile;
using client::sftp::SftpHandle;
using client::sftp::SftpNameEntries;
using common::sftp::SftpFileAttributes;

SftpFileAttributes regular() {
    return SftpFileAttributes::SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR, "UTF-8")
        .build();
}

// At most one slash goes: "/home/u/docs//" becomes "/home/u/docs/", whose filename is empty
// because nothing follows the last slash. The root keeps its slash and is its own filename. Only
// "true", in either case, turns the removal off; "yes" acts like unset.
TEST(SftpFileTest, TakesOneTrailingSlashOffUnlessTheSettingKeepsIt) {
    const struct {
        const char* path;
        const char* setting; // zentrope.disableSlashRemoval, null for unset
        const char* absolute;
        const char* filename;
    } cases[] = {
        {"/home/u/docs/", nullptr, "/home/u/docs", "docs"},
        {"/home/u/docs/", "TRUE", "/home/u/docs/", ""},
        {"/home/u/docs/", "yes", "/home/u/docs", "docs"},
        {"/home/u/docs//", nullptr, "/home/u/docs/", ""},
        {"/", nullptr, "/", "/"},
        {"/", "true", "/", "/"},
        {"notes.txt", nullptr, "notes.txt", "notes.txt"},
        {"/home/u/.", nullptr, "/home/u/.", "."},
        {"", nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " setting " + (c.setting ? c.setting : "unset"));
        testsupport::SettingsScope settings;
        // Unset is a case of its own, so the setting is removed explicitly in case the process
        // already carries it. Either step has to come before the file is built.
        if (c.setting) settings.set("zentrope.disableSlashRemoval", c.setting);
        else settings.remove("zentrope.disableSlashRemoval");
        const SftpFile file(c.path, regular());
        EXPECT_EQ(file.getAbsolutePath(), c.absolute);
        EXPECT_EQ(file.getFilename(), c.filename);
        EXPECT_EQ(file.toString(), c.absolute);
        EXPECT_FALSE(file.getLongname());
    }
}

TEST(SftpFileTest, EqualByAbsolutePathWithTheStringHash) {
    const auto directory =
        SftpFileAttributes::SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY, "UTF-8")
            .build();
    // Differs from the next file in trailing slash, type and long name. Only the slash could
    // affect equality, and it is gone once both paths are "/home/u/x".
    const SftpFile a("/home/u/x/", regular(), std::string("-rw-r--r-- 1 u g 0 Jan 1 10:00 x"));
    const SftpFile b("/home/u/x", directory);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashCode(), b.hashCode());
    EXPECT_FALSE(a == SftpFile("/home/u/y", regular()));
    // 31 + "ab".hashCode() = 31 + 97 * 31 + 98; an empty path hashes as 0.
    EXPECT_EQ(SftpFile("ab", regular()).hashCode(), 31 + 97 * 31 + 98);
    EXPECT_EQ(SftpFile("", regular()).hashCode(), 31);
    // Outside the basic plane a character counts as its two UTF-16 units.
    EXPECT_EQ(SftpFile::stringHash("\xF0\x9F\x98\x80"), 0xD83D * 31 + 0xDE00);
    // The set needs both the std::hash specialization and operator==. Since a and b agree in both,
    // the second is dropped as a duplicate.
    std::unordered_set<SftpFile> set{a, b};
    EXPECT_EQ(set.size(), 1u);
}

TEST(SftpHandleTest, EqualByHandleBytesWhateverTheFile) {
    // The first two share their bytes but not their path, the third shares the first one's path
    // but not its last byte. Comparing and hashing need no channel, so null will do here.
    const SftpHandle a({1, 2, 0xFF}, nullptr, SftpFile("/a", regular()));
    const SftpHandle b({1, 2, 0xFF}, nullptr, SftpFile("/b", regular()));
    const SftpHandle c({1, 2, 0xFE}, nullptr, SftpFile("/a", regular()));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // 31 + the array hash: ((1 * 31 + 1) * 31 + 2) * 31 + (-1).
    EXPECT_EQ(a.hashCode(), 31 + ((1 * 31 + 1) * 31 + 2) * 31 - 1);
    // The array hash starts at 1, so a handle without bytes gives 31 + 1.
    EXPECT_EQ(SftpHandle({}, nullptr, SftpFile("/a", regular())).hashCode(), 32);
}

// One NAME entry: short name, the long name below version 4, the attribute
// block (version 3: uid and gid; from 4: type and owner names).
std::vector<uint8_t> nameEntry(int version, const std::string& name, const std::optional<std::string>& longname) {
    common::util::ByteArrayWriter w;
    w.writeString(name);
    if (version < 4) {
        // Below version 4 the long name is always on the wire, so a missing one is written as an
        // empty string. Leaving it out would make the reader take the flag word for a string
        // length.
        w.writeString(longname.value_or(""));
        w.writeInt(SftpFileAttributes::SSH_FILEXFER_ATTR_UIDGID);
        w.writeInt(1000);
        w.writeInt(1001);
    } else {
        // From version 4 the type byte follows the flag word directly, ahead of any flagged field.
        w.writeInt(SftpFileAttributes::SSH_FILEXFER_ATTR_OWNERGROUP);
        w.write(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR);
        w.writeString("owner");
        w.writeString("group");
    }
    return w.toByteArray();
}

// The long name is split at runs of whitespace, tabs and line breaks included, and the third and
// fourth fields become owner and group. With fewer than four fields neither is set, even when a
// third one exists, as in "drwx------ 2 alice".
TEST(SftpNameEntriesTest, OwnerAndGroupComeFromVersionThreeLongNames) {
    const struct {
        const char* name;
        int version;
        std::optional<std::string> longname;
        std::optional<std::string> user, group;
    } cases[] = {
        {"Blanks", 3, "-rw-r--r--   1 alice\tstaff  1234 Jan 01 12:00 notes.txt", "alice", "staff"},
        {"AllSeparators", 3, "-rw-r--r--\r\n1\f u1 \t g1 120 Jan 1 10:00 f", "u1", "g1"},
        {"ThreeFields", 3, "drwx------ 2 alice", std::nullopt, std::nullopt},
        {"JustThePath", 3, "/home/u", std::nullopt, std::nullopt},
        {"VersionFourHasNone", 4, std::nullopt, "owner", "group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = nameEntry(c.version, "notes.txt", c.longname);
        common::util::ByteArrayReader reader(bytes);
        std::vector<SftpFile> files;
        // The directory, passed with its trailing slash, is put before the short name: "/home/u/"
        // and "notes.txt" give "/home/u/notes.txt". Each finished file goes to the callback.
        SftpNameEntries::read(reader, 1, c.version, "UTF-8", std::string("/home/u/"),
                              [&files](SftpFile f) { files.push_back(std::move(f)); });
        ASSERT_EQ(files.size(), 1u);
        // The entry must be consumed to its last byte, because a following entry would be read
        // from wherever this one stopped.
        EXPECT_EQ(reader.available(), 0u);
        const auto& f = files.front();
        EXPECT_EQ(f.getAbsolutePath(), "/home/u/notes.txt");
        EXPECT_EQ(f.getLongname(), c.longname); // kept whole
        // In version 3 these names can only come from the long name, as the attribute block
        // carries just numbers. In version 4 they come from the block itself.
        EXPECT_EQ(f.getAttributes().username(), c.user);
        EXPECT_EQ(f.getAttributes().group(), c.group);
        if (c.version < 4) {
            // Names taken from the long name are added beside the numeric id and don't replace it.
            EXPECT_EQ(f.getAttributes().uid(), 1000);
        }
    }
}

TEST(SftpNameEntriesTest, AHostileCountReservesOnlyWhatTheBytesCanHold) {
    auto bytes = nameEntry(3, "a", std::string("x"));
    const auto second = nameEntry(3, "b", std::string("y"));
    bytes.insert(bytes.end(), second.begin(), second.end());
    common::util::ByteArrayReader reader(bytes);
    // The smallest version 3 entry takes 12 bytes: two empty strings of four length bytes each and
    // a flag word of zero. The entries here take 22 each, so 44 bytes allow an estimate of at most
    // 3, and it must not fall below the 2 really present.
    EXPECT_LE(SftpNameEntries::mostEntries(reader, 3), bytes.size() / 12);
    EXPECT_GE(SftpNameEntries::mostEntries(reader, 3), 2u);
    // A count beyond the entries fails with the reader's error after the real ones.
    std::vector<SftpFile> files;
    // Asking for the estimate has not moved the reader, so reading starts at the first entry.
    // Files are handed over one by one, which is why the two real ones arrive before the call
    // throws.
    EXPECT_THROW(SftpNameEntries::read(reader, 1000000, 3, "UTF-8", std::nullopt,
                                       [&files](SftpFile f) { files.push_back(std::move(f)); }),
                 common::util::IOException);
    ASSERT_EQ(files.size(), 2u);
    // Without a directory the short name stands alone as the path.
    EXPECT_EQ(files[1].getAbsolutePath(), "b");
}

// Every case of the translation, exclusive creation winning over the rest.
TEST(SftpOpenFlagsTest, VersionFiveTranslation) {
    // The low three bits of the last column choose how the file is opened: 0 create new, 1 create
    // or truncate, 2 open existing, 3 open or create, 4 truncate existing. Append adds 8 and text
    // adds 0x20, so appending with create gives 3 + 8 = 0x0B. Access bits combine by OR: 0x81 for
    // reading and 0x102 for writing make 0x183. Append alone already brings the write bits, giving
    // 0x106, while exclusive and truncate add no access.
    const struct {
        const char* name;
        int32_t flags;
        int32_t access;
        int32_t word;
    } cases[] = {
        {"Read", SftpChannel::OPEN_READ, 0x81, 2},
        {"WriteCreateTruncate", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE, 0x102,
         1},
        {"WriteCreate", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE, 0x102, 3},
        {"WriteAppendCreate", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_APPEND | SftpChannel::OPEN_CREATE, 0x106,
         0x0B},
        {"ReadWriteCreateExclusive",
         SftpChannel::OPEN_READ | SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_EXCLUSIVE,
         0x183, 0},
        {"ExclusiveTruncate", SftpChannel::OPEN_EXCLUSIVE | SftpChannel::OPEN_TRUNCATE, 0, 0},
        {"TruncateAlone", SftpChannel::OPEN_TRUNCATE, 0, 4},
        {"ReadText", SftpChannel::OPEN_READ | SftpChannel::OPEN_TEXT, 0x81, 0x22},
        {"Nothing", 0, 0, 2},
        {"AppendAlone", SftpChannel::OPEN_APPEND, 0x106, 0x0A},
        {"UnknownBitIgnored", SftpChannel::OPEN_READ | 0x80, 0x81, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The access mask comes first and the flag word second. Both are plain integers here, so
        // swapping them would still compile.
        const auto [access, word] = SftpChannel::translateOpenFlags(c.flags);
        EXPECT_EQ(access, c.access);
        EXPECT_EQ(word, c.word);
    }
}

} // namespace
