/*
 * Tests the cipher named "none", which copies bytes unchanged, and the factory that makes it.
 * Keying has no effect on it, but its transform still checks ranges when there is something to
 * copy.
 */
#include "common/ssh/components/NoneCipher.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace common::ssh::components {
namespace {

TEST(NoneCipherTest, IsTheWeakIdentityWithEightByteBlocksAndKeys) {
    NoneCipher c;
    EXPECT_EQ(c.getAlgorithm(), "none");
    EXPECT_EQ(c.getSecurityLevel(), common::ssh::SecurityLevel::WEAK);
    EXPECT_EQ(c.getPriority(), 0);
    EXPECT_EQ(c.getBlockSize(), 8);
    EXPECT_EQ(c.getKeyLength(), 8);
    EXPECT_EQ(c.getMacLength(), 0);
    EXPECT_FALSE(c.isMAC());
}

TEST(NoneCipherTest, TakesAnyKeyingAndLeavesBytesAsTheyAre) {
    NoneCipher c;
    c.init(SshCipher::DECRYPT_MODE, {}, {}); // empty arrays are fine
    // Neither the odd mode number nor a 3-byte array is refused, since no key material is used.
    c.init(42, std::vector<uint8_t>(3), std::vector<uint8_t>(1024));

    std::vector<uint8_t> packet(64);
    // Fills in 1 to 64, all different, so a shifted or partial copy would show.
    std::iota(packet.begin(), packet.end(), uint8_t{1});
    const auto before = packet;
    c.transform(packet, 0, packet, 0, static_cast<int32_t>(packet.size()));
    EXPECT_EQ(packet, before);

    std::vector<uint8_t> other(70, 0xee);
    // Bytes 8 to 23 of packet land at 2 to 17 of other. The 0xee filler at 1 and 18 shows that
    // nothing beside the range is written.
    c.transform(packet, 8, other, 2, 16); // into another array: the range is copied
    EXPECT_TRUE(std::equal(other.begin() + 2, other.begin() + 18, packet.begin() + 8));
    EXPECT_EQ(other[1], 0xee);
    EXPECT_EQ(other[18], 0xee);

    c.transform({}, 5, {}, 5, 0); // nothing to do: the arrays are not looked at
    // 60 + 8 = 68 runs past the 64 bytes of packet.
    EXPECT_THROW(c.transform(packet, 60, packet, 0, 8), common::util::IllegalStateException);
}

TEST(NoneCipherTest, FactoryMakesNewNoneCiphers) {
    NoneCipher::NoneCipherFactory f;
    EXPECT_EQ(f.getKeys(), std::vector<std::string>{"none"});
    EXPECT_TRUE(f.isEnabledByDefault());
    auto a = f.create();
    auto b = f.create();
    // Fatal, because the pointer is used below.
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->getAlgorithm(), "none");
    EXPECT_NE(dynamic_cast<NoneCipher*>(a.get()), nullptr);
}

} // namespace
} // namespace common::ssh::components
