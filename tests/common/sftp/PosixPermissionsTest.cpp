/*
 * Tests the conversions between nine-character mode strings, octal masks and permission lists, and
 * the text form of ACL entries. A builder collects permissions from a string, a bitmask or a list,
 * and the PosixPermissions made from it is read back in its several forms. String parsing replaces
 * what the builder holds, while a bitmask adds to it.
 */
#include "common/sftp/ACL.hpp"
#include "common/sftp/PosixPermissions.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace common::sftp {
namespace {

using Builder = PosixPermissions::PosixPermissionsBuilder;
using P = PosixPermission;

TEST(PosixPermissionsTest, ParsesModeStrings) {
    const struct {
        const char* mode;
        int32_t mask;
        const char* maskString;
    } CASES[] = {
        {"rwxr-x---", 0750, "0750"},
        {"---------", 0, "0000"},
        {"rwxrwxrwx", 0777, "0777"},
        {"r--r--r--", 0444, "0444"},
        {"-w---x--x", 0211, "0211"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.mode);
        const PosixPermissions p(Builder().fromFileModeString(c.mode));
        EXPECT_EQ(p.mask(), c.mask);
        EXPECT_EQ(p.asMaskString(), c.maskString);
        EXPECT_EQ(p.asFileModesString(), c.mode);
        EXPECT_EQ(p.hashCode(), 31 + c.mask);
    }
    const PosixPermissions p(Builder().fromFileModeString("rwxr-x---"));
    // The same mask in decimal: 0750 is 7 * 64 + 5 * 8 = 488.
    EXPECT_EQ(p.mask(), 488);
    EXPECT_EQ(p.toString(), "PosixPermissions [asFileModesString()=rwxr-x---, asMaskString()=0750]");
    EXPECT_EQ(p.permissions(),
              (std::vector<P>{P::OWNER_READ, P::OWNER_WRITE, P::OWNER_EXECUTE, P::GROUP_READ, P::GROUP_EXECUTE}));
}

TEST(PosixPermissionsTest, RefusesOtherModeStringsAndLeavesTheBuilderEmpty) {
    // The last string is nine bytes long but eight characters, because the two escaped bytes are
    // one letter in UTF-8. Its byte count alone does not make it valid.
    for (const char* mode : {"rwxr-x--", "rwsr-xr-x", "755", "", "rwxr-x----", "RWXr-x---", "rwxr-x--T", "xwrr-x---",
                             "rw\xc3\xa9r-x--"}) {
        SCOPED_TRACE(mode);
        Builder b;
        // The builder starts with all nine permissions, so the empty list checked below shows that
        // a refused string clears earlier content too.
        b.withBitmaskFlags(0777);
        try {
            b.fromFileModeString(mode);
            ADD_FAILURE() << "accepted";
        } catch (const util::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "Invalid mode");
        }
        EXPECT_TRUE(b.permissions().empty());
    }
}

TEST(PosixPermissionsTest, BitmaskKeepsOnlyTheNineBitsAndAdds) {
    const struct {
        const char* name;
        // Wider than the mask, so that bits above 32 can be tried. Bits outside 0777 are dropped:
        // 04755 loses its leading 4 and gives 0755.
        int64_t flags;
        const char* mode;
        int32_t mask;
    } CASES[] = {
        {"RegularFileWord", 0100644, "rw-r--r--", 0644},
        {"SetUserId", 04755, "rwxr-xr-x", 0755},
        {"StickyAndTypeBits", 0x4000 | 01777, "rwxrwxrwx", 0777},
        {"HighBits", int64_t{0x7fffffff00000000} | 0005, "------r-x", 05},
        {"Nothing", 0, "---------", 0},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const PosixPermissions p(Builder().withBitmaskFlags(c.flags));
        EXPECT_EQ(p.asFileModesString(), c.mode);
        EXPECT_EQ(p.mask(), c.mask);
    }
    Builder b;
    b.withPermissions({P::OWNER_EXECUTE});
    b.withBitmaskFlags(0644);
    EXPECT_EQ(PosixPermissions(b).asFileModesString(), "rwxr--r--"); // kept though its bit is clear
    b.fromFileModeString("rw-r--r--");
    EXPECT_EQ(PosixPermissions(b).asFileModesString(), "rw-r--r--"); // emptied first
}

TEST(PosixPermissionsTest, EqualityIsOnTheMask) {
    const PosixPermissions a(Builder().withPermissions({P::OTHERS_READ, P::OWNER_READ}));
    const PosixPermissions b(Builder().withPermissions({P::OWNER_READ, P::OTHERS_READ, P::OWNER_READ}));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashCode(), b.hashCode());
    EXPECT_EQ(a.asFileModesString(), "r-----r--");
    // The list comes back without the duplicate and in enum order, not in the order of the calls.
    EXPECT_EQ(b.permissions(), (std::vector<P>{P::OWNER_READ, P::OTHERS_READ}));
    EXPECT_FALSE(a == PosixPermissions(Builder().withPermissions({P::OWNER_READ})));
    // Ties the enum's numeric values to the bits: value 0 gives 0400, value 3 gives 0040 and value
    // 8 gives 0001. Reordering the enum breaks this.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(PosixPermissions::toMask(static_cast<P>(i)), 0400 >> i);
}

TEST(ACLTest, PrintsSignedNumbersAndNullPrincipal) {
    EXPECT_EQ(ACL(0, 0, INT32_MIN, std::nullopt).toString(), "ACL [type=0, flags=0, mask=-2147483648, who=null]");
    EXPECT_EQ(ACL(1, -2, 3, "OWNER@").toString(), "ACL [type=1, flags=-2, mask=3, who=OWNER@]");
}

} // namespace
} // namespace common::sftp
