/*
 * Tests how file attribute sets are read from and written to SFTP blocks of versions 3 to 6, and
 * how their setters, accessors and time values behave. Hex tables fix the exact bytes and results
 * for chosen cases. A seeded generator then produces random version 6 blocks, which are read,
 * written in each version and read again, and compared with a separate model of what must survive.
 * The last block tests cut a full block at every length and feed in extreme lengths, counts and
 * times. Most comparisons go through describe, so one string covers all members.
 */
#include "common/sftp/SftpFileAttributes.hpp"

#include "common/sftp/AttributeText.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace common::sftp {
namespace {

using sftptest::describe;
using testsupport::fromHex;
using testsupport::toHex;
using util::ByteArrayReader;
using util::ByteArrayWriter;
using util::IOException;
using util::UnsignedInteger32;
using util::UnsignedInteger64;
using Attrs = SftpFileAttributes;
using Builder = SftpFileAttributes::SftpFileAttributesBuilder;

// A wire string as hex: length, then the bytes.
std::string str(std::string_view s) {
    // Eight hex digits make the four-byte big-endian length, so bob becomes 00000003 62 6f 62. The
    // trailing space lets calls be joined with more hex.
    char len[16];
    std::snprintf(len, sizeof len, "%08zx ", s.size());
    return len + toHex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())) + " ";
}

// The number of bytes taken is reported through consumed, because a reader that stops too early or
// too late can still produce the right members.
Attrs read(const std::string& hex, int version, std::size_t* consumed = nullptr,
           std::optional<std::string> charset = "UTF-8") {
    const auto bytes = fromHex(hex);
    ByteArrayReader r(bytes);
    Attrs a = Builder::of(r, version, std::move(charset)).build();
    if (consumed) *consumed = r.position();
    return a;
}

// Shorthand for the tables. The text must be a valid nine-character mode, since the parser throws
// on anything else.
PosixPermissions mode(std::string_view text) {
    return PosixPermissions(PosixPermissions::PosixPermissionsBuilder().fromFileModeString(text));
}

// A member that does not fit in the remaining bytes is mostly left absent while its flag stays
// set. In SizeAndPermissionsCut three bytes follow the flags, so neither member is read, yet
// flags=0x5 remains. SizeCutPermissionsRead has six bytes left: the size needs eight and takes
// none, then the permission word takes four, which gives 8 consumed bytes in all.
TEST(SftpFileAttributesTest, ReadsBlocksOfEachVersion) {
    const struct {
        const char* name;
        // The version decides the layout. Version 3 derives the type from the permission word,
        // where 0x81a4 gives type 1 and mode 0644, while versions 4 and up read a type byte that
        // wins over those bits. A type byte of zero is reported as 5.
        int version;
        // An ACL is a length-prefixed string with its own content. In V4AclEntries the length 0x17
        // is 23: four bytes of count, twelve for the three numbers, and seven for the principal
        // bob with its length. Version 6 puts a flags word in front of the count.
        std::string hex;
        // Where the ACL length exceeds the block, just the length word is taken: four bytes of
        // flags, one of type and four of length make 9. Bytes left over inside a fitting ACL
        // string are skipped, so V4AclContentTrailingBytesSkipped ends at 15.
        std::size_t consumed;
        // Nanoseconds of a billion or more carry into the seconds: 1 s with 0xffffffff ns is 1 + 4
        // s and 294967295 ns, shown as 5.294967295. At the top of the range the time stays at the
        // largest value. Owner strings that are whole 32-bit numbers also fill uid or gid, so +20
        // gives gid=20, while 2147483648 and a number after a space remain text.
        std::string expected;
    } CASES[] = {
        {"EmptyV3", 3, "", 0, "flags=0x0 type=5"},
        {"EmptyV6", 6, "", 0, "flags=0x0 type=5"},
        {"ShortV4TypeByte", 4, "02 00 00", 1, "flags=0x0 type=2"},
        {"ShortV5ZeroType", 5, "00", 1, "flags=0x0 type=5"},
        {"V3RegularFile", 3, "00000004 000081a4", 8, "flags=0x4 type=1 perms=rw-r--r--"},
        {"V3Directory", 3, "00000004 000041ed", 8, "flags=0x4 type=2 perms=rwxr-xr-x"},
        {"V3AllTypeBitsSpecial", 3, "00000004 0000f1a4", 8, "flags=0x4 type=4 perms=rw-r--r--"},
        {"V3OtherTypeBitsUnknown", 3, "00000004 0000e1a4", 8, "flags=0x4 type=5 perms=rw-r--r--"},
        {"V3NoTypeBits", 3, "00000004 000001a4", 8, "flags=0x4 type=5 perms=rw-r--r--"},
        {"V3Symlink", 3, "00000004 0000a1ff", 8, "flags=0x4 type=3 perms=rwxrwxrwx"},
        {"V3SetUidDropped", 3, "00000004 00008ded", 8, "flags=0x4 type=1 perms=rwxr-xr-x"},
        {"V4TypeByteZero", 4, "00000000 00", 5, "flags=0x0 type=5"},
        {"V4TypeByteWinsOverModeBits", 4, "00000004 02 000081a4", 9, "flags=0x4 type=2 perms=rw-r--r--"},
        {"V4TypeByteAbove127", 4, "00000000 c8", 5, "flags=0x0 type=200"},
        {"V3UidGid", 3, "00000002 000003e8 ffffffff", 12, "flags=0x2 type=5 uid=1000 gid=-1"},
        {"V3UidGidCut", 3, "00000002 000003e8", 4, "flags=0x2 type=5"},
        {"V4NumericOwner", 4, "00000080 01" + str("1000") + str("staff"), 22,
         "flags=0x80 type=1 uid=1000 user=1000 group=staff"},
        {"V4SignedOwnerNumbers", 4, "00000080 01" + str("-7") + str("+20"), 18,
         "flags=0x80 type=1 uid=-7 gid=20 user=-7 group=+20"},
        {"V4OwnerNumberTooLarge", 4, "00000080 01" + str("2147483648") + str(" 5"), 25,
         "flags=0x80 type=1 user=2147483648 group= 5"},
        {"V4OwnerNeedsOneByte", 4, "00000080 01", 5, "flags=0x80 type=1"},
        {"V3UidGidIgnoredInV4", 4, "00000002 01 000003e8 000003e8", 5, "flags=0x2 type=1"},
        {"V3AcModTime", 3, "00000008 ffffffff 00000001", 12, "flags=0x8 type=5 atime=4294967295 mtime=1"},
        {"V3AcModTimeCut", 3, "00000008 00000001 0000", 4, "flags=0x8 type=5"},
        {"V4SubsecondTimes", 4, "00000128 01 0000000000000001 1dcd6500 0000000000000002 00000001", 29,
         "flags=0x128 type=1 atime=1.500000000 mtime=2.000000001"},
        {"V4NanosecondsCarry", 4, "00000108 01 0000000000000001 ffffffff", 17,
         "flags=0x108 type=1 atime=5.294967295"},
        {"V4SecondsAtLimits", 4, "00000138 01 7fffffffffffffff ffffffff 8000000000000000 00000000 ffffffffffffffff", 37,
         "flags=0x138 type=1 atime=9223372036854775807.999999999 create=-9223372036854775808 mtime=-1"},
        {"V4SubsecondCut", 4, "00000108 01 0000000000000001 0000", 13, "flags=0x108 type=1 atime=1"},
        {"V4CtimeOnlyInV6", 4, "00008000 01 0000000000000001", 5, "flags=0x8000 type=1"},
        {"V6Ctime", 6, "00008000 01 0000000000000001", 13, "flags=0x8000 type=1 change=1"},
        {"V4AclEmptyString", 4, "00000040 01 00000000", 9, "flags=0x40 type=1"},
        {"V4AclLongerThanBlock", 4, "00000040 01 000000ff 0000", 9, "flags=0x40 type=1"},
        {"V4AclLengthMax", 4, "00000040 01 ffffffff 00000000", 9, "flags=0x40 type=1"},
        {"V4AclEntries", 4, "00000040 01 00000017 00000001 00000001 00000002 80000000" + str("bob"), 32,
         "flags=0x40 type=1 acl=(1,2,-2147483648,bob)"},
        {"V4AclNegativeCount", 4, "00000040 01 00000004 80000000", 13, "flags=0x40 type=1"},
        {"V4AclContentTrailingBytesSkipped", 4, "00000040 01 00000006 00000000 abcd 00000004", 15,
         "flags=0x40 type=1"},
        {"V6AclFlags", 6, "00000040 01 00000008 00000007 00000000", 17, "flags=0x40 type=1 aclFlags=7"},
        {"V5Bits", 5, "00000200 01 00000003 00000004", 9, "flags=0x200 type=1 bits=3"},
        {"V4BitsIgnored", 4, "00000200 01 00000003", 5, "flags=0x200 type=1"},
        {"V6BitsAndValid", 6, "00000200 01 00000003 00000004", 13, "flags=0x200 type=1 bits=3 bitsValid=4"},
        {"V6AllocationSize", 6, "00000401 01 0000000000000010 0000000000000020", 21,
         "flags=0x401 type=1 size=16 alloc=32"},
        {"V4AllocationSizeReadInAnyVersion", 4, "00000400 01 0000000000000020", 13, "flags=0x400 type=1 alloc=32"},
        {"V6Members", 6, "00007800 01 ff" + str("text/plain") + "00000002" + str("raw"), 31,
         "flags=0x7800 type=1 hint=-1 mime=text/plain links=2 untranslated=raw"},
        {"V5NoVersion6Members", 5, "00007800 01 ff", 5, "flags=0x7800 type=1"},
        {"ExtendedLaterPairWins", 3, "80000000 00000002" + str("a@x") + str("1") + str("a@x") + str("22"), 33,
         "flags=0x80000000 type=5 ext=(a@x:3232)"},
        {"ExtendedNegativeCount", 6, "80000000 01 80000000", 9, "flags=0x80000000 type=1"},
        {"ExtendedCountCut", 3, "80000000 0000", 4, "flags=0x80000000 type=5"},
        {"SizeAndPermissionsCut", 3, "00000005 000000", 4, "flags=0x5 type=5"},
        {"SizeCutPermissionsRead", 3, "00000005 00000000 0000", 8, "flags=0x5 type=5 perms=---------"},
        {"NothingReadAfterExtended", 3, "00000001 0000000000000009 deadbeef", 12, "flags=0x1 type=5 size=9"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        std::size_t consumed = 0;
        const Attrs a = read(c.hex, c.version, &consumed);
        EXPECT_EQ(describe(a), c.expected);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(SftpFileAttributesTest, DecodesOwnerInTheBlocksCharsetAndTheRestInTheSharedOne) {
    // Flags 0x80 and 0x1000 announce owner, group and MIME type, each here the single byte e9.
    // That byte is a letter in Latin-1 but malformed on its own in UTF-8, where it decodes to the
    // replacement character ef bf bd. The result therefore tells which charset was used for each
    // string.
    const std::string hex = "00001080 01" + std::string("00000001 e9 00000001 e9") + " 00000001 e9";
    const struct {
        const char* name;
        std::optional<std::string> charset;
        const char* owner;
        // The charset name the set reports afterwards, which is the one really used and not the
        // unknown or missing one that was asked for.
        const char* resolved;
    } CASES[] = {
        {"Latin1", "ISO-8859-1", "\xc3\xa9", "ISO-8859-1"},
        {"Utf8", "UTF-8", "\xef\xbf\xbd", "UTF-8"},
        {"UnknownFallsBackToLatin1", "x-no-such-set", "\xc3\xa9", "ISO-8859-1"},
        {"NoneIsLatin1", std::nullopt, "\xc3\xa9", "ISO-8859-1"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const Attrs a = read(hex, 6, nullptr, c.charset);
        EXPECT_EQ(a.username(), c.owner);
        EXPECT_EQ(a.group(), c.owner);
        EXPECT_EQ(a.mimeType(), "\xef\xbf\xbd"); // the shared set, UTF-8, whatever the block's
        EXPECT_EQ(a.charsetEncoding(), c.resolved);
    }
}

// Unlike a cut fixed-size member, a string or list that promises more than it holds raises an
// error. ACL entries are bound by their own string and not by the block: in AclEntryPastItsString
// the length 8 covers the count and one number, so reading the entry fails although twelve more
// bytes follow.
TEST(SftpFileAttributesTest, OnlyTheWireReadersErrorsEscape) {
    const struct {
        const char* name;
        int version;
        std::string hex;
        bool lengthError; // else end of data
    } CASES[] = {
        {"OwnerLongerThanBlock", 4, "00000080 01 00000010 6162", true},
        {"GroupMissing", 4, "00000080 01" + str("alice"), false},
        {"AclEntryPastItsString", 4, "00000040 01 00000008 00000001 00000000 00000000 00000000 00000000", false},
        {"AclPrincipalPastItsString", 4, "00000040 01 00000014 00000001 00000000 00000000 00000000 00000009 "
                                         "6162636465666768 69",
         true},
        {"AclCountPastItsString", 6, "00000040 01 00000004 00000000 00000000", false},
        {"MimeTypeLongerThanBlock", 6, "00001000 01 ffffffff", true},
        {"ExtendedPairPastTheEnd", 3, "80000000 7fffffff" + str("n") + str("d"), false},
        {"ExtendedDataLongerThanBlock", 3, "80000000 00000001" + str("n") + "ffffffff 00", true},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        try {
            Builder::of(r, c.version, "UTF-8");
            ADD_FAILURE() << "no error";
        } catch (const util::EOFException&) {
            // The end-of-data type is caught ahead of the general IOException, so that the handler
            // below sees just the length errors, which it also checks by message.
            EXPECT_FALSE(c.lengthError);
        } catch (const IOException& e) {
            EXPECT_TRUE(c.lengthError) << e.what();
            EXPECT_NE(std::string(e.what()).find("exceeds available data"), std::string::npos) << e.what();
        }
        // Holds after a failure too: the error must not leave the position beyond the block.
        EXPECT_LE(r.position(), bytes.size());
    }
}

// Writing first masks the set's flags with those of the target version, then sends a default for
// each announced member that is absent. Flags 0xfe00 stay whole in version 6, where every member
// goes out as zero or empty, but become 0x200 in version 5, which leaves one zero word for the
// bits.
TEST(SftpFileAttributesTest, WritesBlocksOfEachVersion) {
    const auto dir = [] {
        return Builder::ofType(Attrs::SSH_FILEXFER_TYPE_DIRECTORY, "UTF-8").withPermissions(mode("rwxr-xr-x")).build();
    };
    // Reading a block is a way to get a set with a flag but no member. The hex 00000004 09
    // announces permissions and ends after the type, so writing it gives the word 0x1000: type
    // bits for type 9 and no permissions.
    const auto fromBlock = [](const std::string& hex, int version) { return read(hex, version); };
    const struct {
        const char* name;
        Attrs attrs;
        int version;
        // The owner shows how one set differs by version. A uid of 501 goes out in version 3 as
        // the number 0x1f5 with a zero gid beside it, and in version 4 as the text 35 30 31 with
        // an empty group. A name cannot be sent in version 3, so its uid becomes zero. Version 3
        // times keep their low 32 bits, which turns 0x100000002 into 2.
        const char* hex;
    } CASES[] = {
        {"DirectoryV4", dir(), 4, "00 00 00 04 02 00 00 41 ed"},
        {"DirectoryV3NoTypeByte", dir(), 3, "00 00 00 04 00 00 41 ed"},
        {"DirectoryV6", dir(), 6, "00 00 00 04 02 00 00 41 ed"},
        {"V3MaskDropsOwnerGroup", Builder::ofType(1, "UTF-8").withUsername("alice").build(), 3, "00 00 00 00"},
        {"PermissionFlagWithoutPermissions", fromBlock("00000004 09", 4), 4, "00 00 00 04 09 00 00 10 00"},
        {"PermissionWordOfSpecialHasNoTypeBits", Builder::ofType(4, "UTF-8").withPermissions(mode("r--------")).build(),
         3, "00 00 00 04 00 00 01 00"},
        {"SubsecondV4", fromBlock("00000108 01 0000000000000001 1dcd6500", 4), 4,
         "00 00 01 08 01 00 00 00 00 00 00 00 01 1d cd 65 00"},
        {"SubsecondV3WholeSecondsAbsentMtime", fromBlock("00000108 01 0000000000000001 1dcd6500", 4), 3,
         "00 00 00 08 00 00 00 01 00 00 00 00"},
        {"V3TimesLow32Bits", Builder::ofType(1, "UTF-8").withLastModifiedTime({0x100000002, 0}).withLastAccessTime({3, 0}).build(),
         3, "00 00 00 08 00 00 00 03 00 00 00 02"},
        {"V4TimesNoSubsecond", Builder::ofType(1, "UTF-8").withLastModifiedTime({7, 5}).withCreateTime({6, 0}).build(), 4,
         "00 00 00 30 01 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 07"},
        {"UidOnlyV3", Builder::ofType(5, "UTF-8").withUidOrUsername("501").build(), 3,
         "00 00 00 02 00 00 01 f5 00 00 00 00"},
        {"UidOnlyV4AsText", Builder::ofType(5, "UTF-8").withUidOrUsername("501").build(), 4,
         "00 00 00 80 05 00 00 00 03 35 30 31 00 00 00 00"},
        {"NameOwnerV3SendsUidZero", Builder::ofType(5, "UTF-8").withUidOrUsername("alice").build(), 3,
         "00 00 00 02 00 00 00 00 00 00 00 00"},
        {"OwnerAndGroupV4", Builder::ofType(5, "UTF-8").withUidOrUsername("alice").withGidOrGroup("20").build(), 4,
         "00 00 00 80 05 00 00 00 05 61 6c 69 63 65 00 00 00 02 32 30"},
        {"GidV3", Builder::ofType(1, "UTF-8").withGid(20).build(), 3, "00 00 00 02 00 00 00 00 00 00 00 14"},
        {"OwnerInBlockCharset", Builder::ofType(1, "ISO-8859-1").withUsername("\xc3\xa9").build(), 4,
         "00 00 00 80 01 00 00 00 01 e9 00 00 00 00"},
        {"SizeMax", Builder::ofType(1, "UTF-8").withSize(UnsignedInteger64(UINT64_MAX)).build(), 3,
         "00 00 00 01 ff ff ff ff ff ff ff ff"},
        {"AclV6WithFlags", fromBlock("00000040 01 0000001b 00000007 00000001 00000001 00000002 80000000" + str("bob"), 6), 6,
         "00 00 00 40 01 00 00 00 1b 00 00 00 07 00 00 00 01 00 00 00 01 00 00 00 02 80 00 00 00 00 00 00 03 62 6f 62"},
        {"AclV4DropsItsFlags", fromBlock("00000040 01 00000008 00000007 00000000", 6), 4,
         "00 00 00 40 01 00 00 00 04 00 00 00 00"},
        {"AclDroppedInV3", fromBlock("00000040 01 00000008 00000007 00000000", 6), 3, "00 00 00 00"},
        {"Version6MembersAbsentWriteDefaults", fromBlock("0000fe00 01", 6), 6,
         "00 00 fe 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"Version5KeepsOnlyBits", fromBlock("0000fe00 01", 6), 5, "00 00 02 00 01 00 00 00 00"},
        {"ExtendedPairs", fromBlock("80000000 01 00000001" + str("n@x") + str("\x01\x02"), 6), 3,
         "80 00 00 00 00 00 00 01 00 00 00 03 6e 40 78 00 00 00 02 01 02"},
        {"HigherVersionTakesTheVersion3Mask", dir(), 9, "00 00 00 04 02 00 00 41 ed"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toHex(c.attrs.toByteArray(c.version)), c.hex);
    }
}

// Reading accepts negative seconds in these versions but writing refuses them, so a set that was
// read is not certain to be writable. Version 3 cuts -1 to its low 32 bits and sends ff ff ff ff.
TEST(SftpFileAttributesTest, RefusesTimesBeforeTheEpochInVersions4To6Only) {
    const Attrs a = Builder::ofType(1, "UTF-8").withLastAccessTime({-1, 0}).build();
    for (int v : {4, 5, 6}) {
        SCOPED_TRACE(v);
        EXPECT_THROW(a.toByteArray(v), util::NumberFormatException);
    }
    EXPECT_EQ(toHex(a.toByteArray(3)), "00 00 00 08 ff ff ff ff 00 00 00 00");
}

// The combined setters raise both owner flags, 0x80 and 0x2, so the set can be written in version
// 3 as well as in later ones. A number is stored as uid or gid and other text as a name, and a
// later call replaces the earlier form. Clearing the group leaves flag 0x80 in place while a
// username still needs it.
TEST(SftpFileAttributesTest, OwnerSettersRecordValuesAndFlags) {
    const struct {
        const char* name;
        Builder builder;
        std::string expected;
    } CASES[] = {
        {"NumericUid", Builder().withUidOrUsername("501"), "flags=0x82 type=0 uid=501"},
        {"NegativeUid", Builder().withUidOrUsername("-7"), "flags=0x82 type=0 uid=-7"},
        {"NameUser", Builder().withUidOrUsername("alice"), "flags=0x82 type=0 user=alice"},
        {"NoValueClears", Builder().withUidOrUsername("alice").withUidOrUsername(std::nullopt), "flags=0x0 type=0"},
        {"NumberReplacesName", Builder().withUidOrUsername("alice").withUidOrUsername("5"), "flags=0x82 type=0 uid=5"},
        {"GidOrGroup", Builder().withGidOrGroup("staff").withUidOrUsername("0"), "flags=0x82 type=0 uid=0 group=staff"},
        {"GroupCleared", Builder().withGroup(std::string("staff")).withGroup(std::nullopt), "flags=0x0 type=0"},
        {"GroupClearedKeepsUsersFlag", Builder().withUsername("alice").withGroup(std::nullopt),
         "flags=0x80 type=0 user=alice"},
        {"GidSetsUidGid", Builder().withGid(20), "flags=0x2 type=0 gid=20"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(c.builder.build()), c.expected);
    }
}

TEST(SftpFileAttributesTest, AccessorsGiveDefaultsAndTextForms) {
    const Attrs empty = Builder().build();
    // Absent members read as zero values here, so a caller that must tell absent from zero has to
    // use the has methods.
    EXPECT_EQ(empty.size(), UnsignedInteger64::ZERO);
    EXPECT_EQ(empty.linkCount(), 0);
    EXPECT_EQ(empty.lastModifiedTime(), FileTime{});
    EXPECT_EQ(empty.lastAccessTime(), FileTime{});
    EXPECT_EQ(empty.bestUsername(), "nouser");
    EXPECT_EQ(empty.bestGroup(), "nogroup");
    EXPECT_EQ(empty.bestUsernameOr(), std::nullopt);
    EXPECT_EQ(empty.charsetEncoding(), "ISO-8859-1");
    // A uid of 0 is a present value and must print as 0, not fall back to nouser.
    const Attrs root = read("00000002 00000000 00000000", 3);
    EXPECT_EQ(root.bestUsername(), "0");
    EXPECT_EQ(root.bestGroup(), "0");

    const struct {
        const char* name;
        Attrs attrs;
        // The first character stands for the type and the other nine for the mode. Types without a
        // letter of their own, such as special, unknown or out-of-range codes, get a dash, as
        // regular files do.
        const char* permissions;
        const char* type;
        // Members that are absent are left out, and a numeric id stands in for a missing name, as
        // in group=0. Fractions take as many digits as needed in groups of three: 120000000 ns
        // prints .120 and 1 ns prints nine digits. Seconds too large for a calendar date print as
        // a plain number followed by s, without the nanoseconds.
        const char* log;
    } CASES[] = {
        {"RegularWithoutPermissions", Builder::ofType(1, "UTF-8").build(), "----------", "regular", "[type=regular]"},
        {"Symlink", Builder::ofType(3, "UTF-8").withPermissions(mode("rwxrwxrwx")).build(), "lrwxrwxrwx", "symlink",
         "[type=symlink perms=lrwxrwxrwx]"},
        {"Special", Builder::ofType(4, "UTF-8").withPermissions(mode("rw-------")).build(), "-rw-------", "special",
         "[type=special perms=-rw-------]"},
        {"Unknown", Builder::ofType(5, "UTF-8").build(), "----------", "unknown", "[type=unknown]"},
        {"Socket", Builder::ofType(6, "UTF-8").build(), "s---------", "socket", "[type=socket]"},
        {"CharDevice", Builder::ofType(7, "UTF-8").build(), "c---------", "char-device", "[type=char-device]"},
        {"BlockDevice", Builder::ofType(8, "UTF-8").build(), "b---------", "block-device", "[type=block-device]"},
        {"Fifo", Builder::ofType(9, "UTF-8").build(), "p---------", "fifo", "[type=fifo]"},
        {"TypeZero", Builder().build(), "----------", "type-0", "[type=type-0]"},
        {"TypeTwelve", Builder::ofType(12, "UTF-8").build(), "----------", "type-12", "[type=type-12]"},
        {"TypeMinusOne", Builder::ofType(-1, "UTF-8").build(), "----------", "type--1", "[type=type--1]"},
        {"DirectoryRootGid", Builder::ofType(2, "UTF-8").withPermissions(mode("rwxr-xr-x")).withUsername("root").withGid(0).build(),
         "drwxr-xr-x", "directory", "[type=directory perms=drwxr-xr-x owner=root group=0]"},
        {"AllLoggedMembers",
         Builder::ofType(1, "UTF-8")
             .withSize(UnsignedInteger64(42))
             .withLastModifiedTime({1714558530, 0})
             .withLastAccessTime({1714558530, 120000000})
             .withCreateTime({0, 1})
             .build(),
         "----------", "regular",
         "[type=regular size=42 mtime=2024-05-01T10:15:30Z atime=2024-05-01T10:15:30.120Z "
         "ctime=1970-01-01T00:00:00.000000001Z]"},
        {"TimesBeyondTheCalendar",
         Builder::ofType(1, "UTF-8")
             .withLastModifiedTime({std::numeric_limits<int64_t>::max(), 999999999})
             .withLastAccessTime({std::numeric_limits<int64_t>::min(), 0})
             .build(),
         "----------", "regular", "[type=regular mtime=9223372036854775807s atime=-9223372036854775808s]"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.attrs.toPermissionsString(), c.permissions);
        EXPECT_EQ(c.attrs.typeToLogString(), c.type);
        EXPECT_EQ(c.attrs.toLogString(), c.log);
    }
}

// The first argument is the flag to look for and the second the set of flags. With 0x3 wanted and
// 0x1 given one bit matches, which is not enough.
TEST(SftpFileAttributesTest, FlagTestNeedsEveryBit) {
    EXPECT_TRUE(Attrs::isFlagSet(0x80000000, 0x80000001));
    EXPECT_FALSE(Attrs::isFlagSet(0x80000000, 0x7fffffff));
    EXPECT_TRUE(Attrs::isFlagSet(0x3, 0x7));
    EXPECT_FALSE(Attrs::isFlagSet(0x3, 0x1));
    // The masks decide what a writer may announce. Bit 0x2, uid and gid as numbers, is in the
    // version 3 mask but not in those of 4 to 6, while 0x80 is the other way round. Versions above
    // 6 get the version 3 mask.
    EXPECT_EQ(Attrs::versionMask(3), 0x8000000Fu);
    EXPECT_EQ(Attrs::versionMask(4), 0x800001FDu);
    EXPECT_EQ(Attrs::versionMask(5), 0x800003FDu);
    EXPECT_EQ(Attrs::versionMask(6), 0x8000FFFDu);
    EXPECT_EQ(Attrs::versionMask(7), 0x8000000Fu);
}

TEST(SftpFileAttributesTest, SetIsACopyOfTheBuilder) {
    Builder b = Builder::ofType(1, "UTF-8");
    b.withUsername("alice");
    // Changing the builder afterwards must not reach a set that is already built, and the builder
    // stays usable for a second build.
    const Attrs first = b.build();
    b.withUsername("bob").withSize(UnsignedInteger64(1));
    EXPECT_EQ(first.username(), "alice");
    EXPECT_FALSE(first.hasSize());
    EXPECT_EQ(b.build().username(), "bob");
}

// A version-6 block of random flags (undefined bits included) holding every
// member they announce, with random values; times are never negative.
class BlockGenerator {
public:
    // A fixed seed gives the same generator sequence on every run, so a failing block can be
    // produced again.
    explicit BlockGenerator(uint32_t seed) : rng_(seed) {}

    // The order of the writes is the wire order and has to match the reader. A member written in
    // another place would shift everything after it. Undefined flag bits stay in the flags word
    // but add no bytes.
    std::vector<uint8_t> next() {
        const uint32_t flags = static_cast<uint32_t>(rng_());
        const auto set = [flags](uint32_t f) { return (flags & f) == f; };
        ByteArrayWriter w;
        w.writeInt(flags);
        w.write(static_cast<int>(rng_() % 256));
        if (set(Attrs::SSH_FILEXFER_ATTR_SIZE)) w.writeUINT64(UnsignedInteger64(u64()));
        if (set(Attrs::SSH_FILEXFER_ATTR_ALLOCATION_SIZE)) w.writeUINT64(UnsignedInteger64(u64()));
        if (set(Attrs::SSH_FILEXFER_ATTR_OWNERGROUP)) {
            w.writeString(name(), "UTF-8");
            w.writeString(name(), "UTF-8");
        }
        if (set(Attrs::SSH_FILEXFER_ATTR_PERMISSIONS)) w.writeInt(rng_());
        // Access, create, modify, change: the order in which the times stand in the block, each
        // followed by its own nanoseconds if the subsecond flag is set.
        for (uint32_t f : {Attrs::SSH_FILEXFER_ATTR_ACCESSTIME, Attrs::SSH_FILEXFER_ATTR_CREATETIME,
                           Attrs::SSH_FILEXFER_ATTR_MODIFYTIME, Attrs::SSH_FILEXFER_ATTR_CTIME}) {
            if (!set(f)) continue;
            // The shift clears the top bit, so the value is not negative as signed seconds.
            // Otherwise writing the set back in versions 4 to 6 would throw.
            w.writeUINT64(UnsignedInteger64(u64() >> 1));
            // About one draw in three takes any 32-bit number, which can exceed 999999999 and so
            // exercises the carry into the seconds. The others stay below a billion.
            if (set(Attrs::SSH_FILEXFER_ATTR_SUBSECOND_TIMES)) w.writeInt(rng_() % 3 == 0 ? rng_() : rng_() % 1000000000);
        }
        if (set(Attrs::SSH_FILEXFER_ATTR_ACL)) {
            // Built in a writer of its own because the ACL goes out as one string, whose length
            // must be known before its content. The content is a flags word, the count of 0 to 2,
            // and the entries.
            ByteArrayWriter acl;
            acl.writeInt(rng_());
            const int n = static_cast<int>(rng_() % 3);
            acl.writeInt(n);
            for (int i = 0; i < n; ++i) {
                acl.writeInt(rng_());
                acl.writeInt(rng_());
                acl.writeInt(rng_());
                acl.writeString(name());
            }
            w.writeBinaryString(acl.array());
        }
        if (set(Attrs::SSH_FILEXFER_ATTR_BITS)) {
            // Version 6 has two words under this one flag, the bits and then the valid bits.
            w.writeInt(rng_());
            w.writeInt(rng_());
        }
        if (set(Attrs::SSH_FILEXFER_ATTR_TEXT_HINT)) w.write(static_cast<int>(rng_()));
        if (set(Attrs::SSH_FILEXFER_ATTR_MIME_TYPE)) w.writeString(name());
        if (set(Attrs::SSH_FILEXFER_ATTR_LINK_COUNT)) w.writeInt(rng_());
        if (set(Attrs::SSH_FILEXFER_ATTR_UNTRANSLATED_NAME)) w.writeString(name());
        if (set(Attrs::SSH_FILEXFER_ATTR_EXTENDED)) {
            const int n = static_cast<int>(rng_() % 3);
            w.writeInt(n);
            for (int i = 0; i < n; ++i) {
                w.writeString(name());
                const std::string data = name();
                w.writeBinaryString(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
            }
        }
        return w.toByteArray();
    }

private:
    // The first half is widened to 64 bits before the shift, since shifting a 32-bit value by 32
    // is undefined.
    uint64_t u64() { return (uint64_t{rng_()} << 32) | rng_(); }

    std::string name() {
        // The names cover text, the empty string, numbers that fit 32 bits and one that just does
        // not, so owners are parsed both ways. The literal is split after \xa4 because a hex
        // escape takes every hex digit that follows and would swallow the ff.
        static const char* const NAMES[] = {"", "alice", "1000", "-7", "0", "st\xc3\xa4" "ff", "x y", "2147483648"};
        return NAMES[rng_() % (sizeof NAMES / sizeof NAMES[0])];
    }

    std::mt19937 rng_;
};

// What reading back the block of version v must give: the members that the
// flags of v announce, with the documented changes.
sftptest::MemberText expectedAfterRoundTrip(const Attrs& a, int v) {
    using sftptest::timeText;
    // The same masking that the writer does, so a flag unknown to version v leads to no expected
    // member.
    const uint32_t flags = a.flags() & Attrs::versionMask(v);
    const auto set = [flags](uint32_t f) { return (flags & f) == f; };
    // A member whose flag is set but whose value is absent goes out as zero and so comes back as
    // 0.
    const auto orZero = [](const auto& o) { return o ? o->toString() : std::string("0"); };
    const auto parse = [](const std::string& s) -> std::optional<std::string> {
        try {
            std::size_t end = 0;
            const long long n = std::stoll(s, &end, 10);
            // stoll skips leading blanks and stops at the first character that is not a digit, so
            // both cases are refused here by hand. It accepts a sign, and it throws on empty text
            // or when no digits are found, which the handler turns into no number.
            if (end != s.size() || s[0] == ' ' || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
            return std::to_string(n);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    sftptest::MemberText m;
    m.flags = flags;
    if (v >= 4) {
        // The type travels as one unsigned byte: -1 comes back as 255, and zero, which the reader
        // takes as unknown, comes back as 5.
        m.type = static_cast<uint8_t>(a.type()) == 0 ? 5 : static_cast<uint8_t>(a.type());
    } else {
        m.type = 5; // from the permission word's type bits: codes 4 and 5 have none
        static const std::map<int32_t, int32_t> BITS_TYPES = {{1, 1}, {2, 2}, {3, 3}, {6, 6}, {7, 7}, {8, 8}, {9, 9}};
        if (set(Attrs::SSH_FILEXFER_ATTR_PERMISSIONS) && BITS_TYPES.count(a.type())) m.type = a.type();
    }
    if (set(Attrs::SSH_FILEXFER_ATTR_SIZE)) m.size = a.size().toString();
    if (v >= 6 && set(Attrs::SSH_FILEXFER_ATTR_ALLOCATION_SIZE)) m.allocationSize = orZero(a.allocationSize());
    if (v < 4 && set(Attrs::SSH_FILEXFER_ATTR_UIDGID)) {
        // Version 3 sends uid and gid as a pair, so a set with just one of them gets 0 for the
        // other.
        m.uid = std::to_string(a.uid().value_or(0));
        m.gid = std::to_string(a.gid().value_or(0));
    } else if (v >= 4 && set(Attrs::SSH_FILEXFER_ATTR_OWNERGROUP)) {
        // From version 4 the owner is sent as text, the name if there is one or else the number. A
        // set with just uid 501 therefore comes back with username 501 as well as uid 501.
        m.username = a.bestUsernameOr().value_or("");
        m.group = a.bestGroupOr().value_or("");
        m.uid = parse(*m.username);
        m.gid = parse(*m.group);
    }
    if (set(Attrs::SSH_FILEXFER_ATTR_PERMISSIONS))
        m.permissions = a.permissions() ? a.permissions()->asFileModesString() : "---------";
    const bool subsecond = set(Attrs::SSH_FILEXFER_ATTR_SUBSECOND_TIMES);
    const auto timeAfter = [&](const std::optional<FileTime>& t) {
        const FileTime value = t.value_or(FileTime{});
        // Without the subsecond flag no nanoseconds are sent, so the fraction is lost: 1.5 s comes
        // back as 1. An absent time is sent as zero seconds.
        return timeText(FileTime{value.seconds, subsecond ? value.nanos : 0});
    };
    // These two accessors give a zero time instead of an empty optional, so the has result is put
    // back in to let all four times share timeAfter.
    const auto presentTime = [](bool has, FileTime t) { return has ? std::optional(t) : std::nullopt; };
    const auto atime = presentTime(a.hasLastAccessTime(), a.lastAccessTime());
    const auto mtime = presentTime(a.hasLastModifiedTime(), a.lastModifiedTime());
    if (v < 4) {
        if (set(Attrs::SSH_FILEXFER_ATTR_ACMODTIME)) {
            // Version 3 has 32-bit seconds that are read as unsigned, so 0x100000002 comes back as
            // 2 and -1 as 4294967295.
            m.atime = std::to_string(static_cast<uint32_t>(a.lastAccessTime().seconds));
            m.mtime = std::to_string(static_cast<uint32_t>(a.lastModifiedTime().seconds));
        }
    } else {
        if (set(Attrs::SSH_FILEXFER_ATTR_ACCESSTIME)) m.atime = timeAfter(atime);
        if (set(Attrs::SSH_FILEXFER_ATTR_CREATETIME)) m.createTime = timeAfter(a.createTime());
        if (set(Attrs::SSH_FILEXFER_ATTR_MODIFYTIME)) m.mtime = timeAfter(mtime);
        if (v >= 6 && set(Attrs::SSH_FILEXFER_ATTR_CTIME)) m.changeTime = timeAfter(a.changeTime());
        if (set(Attrs::SSH_FILEXFER_ATTR_ACL)) {
            std::vector<ACL> acl;
            // An absent principal goes out as an empty string and cannot be told from one
            // afterwards, so it is expected as empty, not as null.
            for (const ACL& e : a.acl()) acl.emplace_back(e.type(), e.flags(), e.mask(), e.who().value_or(""));
            m.acl = sftptest::aclText(acl);
            if (v >= 6) m.aclFlags = orZero(a.aclFlags());
        }
    }
    if (v >= 5 && set(Attrs::SSH_FILEXFER_ATTR_BITS)) m.bits = orZero(a.attributeBits());
    if (v >= 6) {
        if (set(Attrs::SSH_FILEXFER_ATTR_BITS)) m.bitsValid = orZero(a.attributeBitsValid());
        if (set(Attrs::SSH_FILEXFER_ATTR_TEXT_HINT)) m.textHint = std::to_string(a.textHint().value_or(0));
        if (set(Attrs::SSH_FILEXFER_ATTR_MIME_TYPE)) m.mimeType = a.mimeType().value_or("");
        if (set(Attrs::SSH_FILEXFER_ATTR_LINK_COUNT)) m.linkCount = std::to_string(a.linkCount());
        if (set(Attrs::SSH_FILEXFER_ATTR_UNTRANSLATED_NAME)) m.untranslated = a.untranslatedName().value_or("");
    }
    if (set(Attrs::SSH_FILEXFER_ATTR_EXTENDED)) m.extended = sftptest::extendedText(a.extendedAttributes());
    return m;
}

TEST(SftpFileAttributesTest, RoundTripsEachVersionWithTheDocumentedChangesOnly) {
    // Hand-made sets for cases the generator does not give, since its blocks hold every member
    // they announce. The last one has flags 0xc2: bit 0x2 has no meaning when read as version 6
    // but is kept, and becomes the uid and gid pair, both zero, when the set is written as version
    // 3.
    std::vector<Attrs> sets = {
        Builder::ofType(2, "UTF-8").withPermissions(mode("rwxr-x---")).withUidOrUsername("501").build(),
        Builder::ofType(4, "UTF-8").withPermissions(mode("rw-rw-rw-")).withGid(7).build(),
        Builder::ofType(9, "UTF-8").withUsername("alice").withGroup(std::string("1000")).build(),
        Builder::ofType(1, "UTF-8").withLastAccessTime({1, 500000000}).withCreateTime({2, 0}).withSize(UnsignedInteger64(3)).build(),
        read("00000004 07", 4), // a set flag whose member is absent
        read("000000c2 03 00000000 00000000 00000000", 6),
    };
    BlockGenerator gen(20240501);
    for (int i = 0; i < 400; ++i) {
        const auto block = gen.next();
        ByteArrayReader r(block);
        sets.push_back(Builder::of(r, 6, "UTF-8").build());
        // The reader must use up the block exactly, which shows that generator and reader agree on
        // the layout. If they do not, the comparisons below mean nothing, so the test stops.
        ASSERT_EQ(r.available(), 0u) << toHex(block);
    }
    for (std::size_t i = 0; i < sets.size(); ++i) {
        // Sets that were read as version 6 are written in all four versions, so the loss on the
        // way down to version 3 is tested too.
        for (int v = 3; v <= 6; ++v) {
            SCOPED_TRACE(testing::Message() << "set " << i << " version " << v << ": " << describe(sets[i]));
            const auto bytes = sets[i].toByteArray(v);
            ByteArrayReader r(bytes);
            const Attrs back = Builder::of(r, v, "UTF-8").build();
            EXPECT_EQ(r.available(), 0u);
            // Comparing whole lines also catches a member that comes back without being expected.
            EXPECT_EQ(describe(back), expectedAfterRoundTrip(sets[i], v).line());
        }
    }
}

std::vector<uint8_t> fullVersion6Block() {
    ByteArrayWriter w;
    // All sixteen low bits and the extended bit, so each version finds flags it knows in the
    // block.
    w.writeInt(0x8000FFFF);
    w.write(1);
    w.writeUINT64(UnsignedInteger64(10));
    w.writeUINT64(UnsignedInteger64(4096));
    w.writeString("alice");
    w.writeString("staff");
    w.writeInt(0x81A4);
    // Access, create, modify and change time, one second apart so that swapped members show up,
    // each with 5 ns.
    for (int i = 0; i < 4; ++i) {
        w.writeUINT64(UnsignedInteger64(1700000000 + i));
        w.writeInt(5);
    }
    ByteArrayWriter acl;
    acl.writeInt(1);
    acl.writeInt(2);
    for (int i = 0; i < 2; ++i) {
        acl.writeInt(0);
        acl.writeInt(1);
        acl.writeInt(2);
        acl.writeString("OWNER@");
    }
    w.writeBinaryString(acl.array());
    w.writeInt(3);
    w.writeInt(4);
    w.write(2);
    w.writeString("text/plain");
    w.writeInt(1);
    w.writeString("raw");
    w.writeInt(2);
    w.writeString("a@x");
    // The data is sent with writeString, which here gives the same length and bytes as a binary
    // string, so 1 appears as 31 in the expected text.
    w.writeString("1");
    w.writeString("b@x");
    w.writeString("2");
    return w.toByteArray();
}

TEST(SftpFileAttributesTest, CutBlocksNeverReadPastTheEnd) {
    const auto full = fullVersion6Block();
    {
        // The uncut block is checked first. If the block itself were wrong, the cuts below would
        // stop at that point and test little.
        ByteArrayReader r(full);
        EXPECT_EQ(describe(Builder::of(r, 6, "UTF-8").build()),
                  "flags=0x8000FFFF type=1 size=10 alloc=4096 user=alice group=staff perms=rw-r--r-- "
                  "atime=1700000000.000000005 create=1700000001.000000005 mtime=1700000002.000000005 "
                  "change=1700000003.000000005 "
                  "acl=(0,1,2,OWNER@)(0,1,2,OWNER@) aclFlags=1 bits=3 bitsValid=4 hint=2 mime=text/plain links=1 "
                  "untranslated=raw ext=(a@x:31)(b@x:32)");
        EXPECT_EQ(r.available(), 0u);
    }
    for (std::size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so that AddressSanitizer sees any read past it.
        const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        // The block is laid out as version 6. Read as another version its bytes fall into other
        // members, which gives unplanned lengths and counts for free.
        for (int v = 3; v <= 6; ++v) {
            ByteArrayReader r(cut);
            // A cut block may give a set or an IOException, and both are accepted. Any other
            // exception leaves the handler and fails the test.
            try {
                const Attrs a = Builder::of(r, v, "UTF-8").build();
                (void)a.toLogString();
            } catch (const IOException&) {
            }
            EXPECT_LE(r.position(), n);
        }
    }
}

// Large numbers must neither be trusted as sizes nor overflow. An ACL length of ffffffff is passed
// over after its four bytes, and the members behind it are still read. A list count of 7fffffff
// with few bytes behind it must end in an error, while ffffffff as an extended count is negative
// and means no pairs.
TEST(SftpFileAttributesTest, HostileLengthsCountsAndTimesAreHandled) {
    const struct {
        const char* name;
        std::string hex;
        bool throws;
        // In TimesAtLimits ffffffff ns adds 4 s and 294967295 ns: the lowest second ending in 808
        // becomes 804, and -1 becomes 3. The change time carries exactly one second from 3b9aca00,
        // which is a billion, and stays at the largest value.
        const char* expected;
    } CASES[] = {
        {"AclLengthMaxThenMembers", "80007a40 01 ffffffff 00000001 00000002 ff" + str("m") + "00000003" + str("u") +
                                        "00000000",
         false, "flags=0x80007A40 type=1 bits=1 bitsValid=2 hint=-1 mime=m links=3 untranslated=u"},
        {"AclCountMaxInSmallString", "00000040 01 00000008 00000000 7fffffff", true, ""},
        {"ExtendedCountMax", "80000000 01 7fffffff 00000000 00000000", true, ""},
        {"ExtendedCountAllOnesIsNegative", "80000000 01 ffffffff", false, "flags=0x80000000 type=1"},
        {"StringLengthsMax", "00000080 01 ffffffff ffffffff", true, ""},
        {"TimesAtLimits", "00008138 01 7fffffffffffffff ffffffff 8000000000000000 ffffffff ffffffffffffffff ffffffff "
                          "7fffffffffffffff 3b9aca00",
         false,
         "flags=0x8138 type=1 atime=9223372036854775807.999999999 create=-9223372036854775804.294967295 "
         "mtime=3.294967295 change=9223372036854775807.999999999"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        if (c.throws) {
            EXPECT_THROW(Builder::of(r, 6, "UTF-8"), IOException);
            // There is no set to compare after an error, and the reader stands somewhere inside
            // the block.
            continue;
        }
        const Attrs a = Builder::of(r, 6, "UTF-8").build();
        EXPECT_EQ(describe(a), c.expected);
        EXPECT_EQ(r.available(), 0u);
        // Formatting the log text has to cope with the extreme times as well, whatever it prints
        // for them.
        EXPECT_FALSE(a.toLogString().empty());
    }
}

TEST(FileTimeTest, CarriesNanosecondsAndSaturatesMilliseconds) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    // 2500000000 ns hold two whole seconds, so 1 becomes 3 and 500000000 ns remain.
    EXPECT_EQ(FileTime::of(1, 2'500'000'000), (FileTime{3, 500'000'000}));
    EXPECT_EQ(FileTime::of(MAX, 1'000'000'000), (FileTime{MAX, 999'999'999}));
    EXPECT_EQ(FileTime::of(MIN, 4'294'967'295), (FileTime{MIN + 4, 294'967'295}));
    // The remainder below a millisecond is cut off and not rounded up to 2000.
    EXPECT_EQ((FileTime{1, 999'999'999}).toMillis(), 1999);
    // The nanoseconds count forward from the second even when it is negative: -1000 + 500 = -500.
    EXPECT_EQ((FileTime{-1, 500'000'000}).toMillis(), -500);
    EXPECT_EQ((FileTime{MAX, 0}).toMillis(), MAX);
    // The seconds alone still fit, as MAX / 1000 * 1000 ends in 775000, but adding 999 ms passes
    // MAX, which ends in 775807. The sum has to be checked as well as the product.
    EXPECT_EQ((FileTime{MAX / 1000, 999'999'999}).toMillis(), MAX);
    EXPECT_EQ((FileTime{MIN, 0}).toMillis(), MIN);
}

} // namespace
} // namespace common::sftp
