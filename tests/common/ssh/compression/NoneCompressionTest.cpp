/*
 * Checks that the "none" compression hands back the requested slice of its input in both
 * directions whatever init was given, and that its factory creates it.
 */
#include "common/ssh/compression/NoneCompression.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace common::ssh::compression {
namespace {

TEST(NoneCompressionTest, PassesPayloadsThroughUnchanged) {
    NoneCompression c;
    c.init(SshCompression::DEFLATER, 9); // ignored
    EXPECT_EQ(c.getAlgorithm(), "none");
    EXPECT_FALSE(c.isDelayedUntilAuthenticated());

    const std::vector<uint8_t> payload{5, 4, 3, 2, 1};
    EXPECT_EQ(c.compress(payload, 0, payload.size()), payload);
    EXPECT_EQ(c.uncompress(payload, 0, payload.size()), payload);
    // The numbers are offset and length, not offset and end: 1 and 3 take the bytes at 1, 2 and 3.
    EXPECT_EQ(c.compress(payload, 1, 3), (std::vector<uint8_t>{4, 3, 2}));
    EXPECT_EQ(c.uncompress(payload, 5, 0), std::vector<uint8_t>{});
    // 2 + 4 = 6 runs past the five bytes, while offset 5 with length 0 above is still in range.
    EXPECT_THROW(c.compress(payload, 2, 4), common::util::IllegalArgumentException);
}

TEST(NoneCompressionTest, FactoryAnswersToNone) {
    NoneCompression::NoneCompressionFactory f;
    EXPECT_EQ(f.getKeys(), std::vector<std::string>{"none"});
    EXPECT_TRUE(f.isEnabledByDefault());
    EXPECT_EQ(f.create()->getAlgorithm(), "none");
}

} // namespace
} // namespace common::ssh::compression
