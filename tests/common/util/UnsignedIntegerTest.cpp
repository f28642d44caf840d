/*
 * Checks the range limits, conversions, equality and hashing of the unsigned 32-bit and 64-bit
 * value types. Out-of-range input and results must raise an exception rather than wrap, and the
 * refusals go through one helper that also fixes the exception's text as empty. The accepted
 * values sit mostly at the edges, where a signed and an unsigned reading of the same bits part
 * ways.
 */
#include "common/util/UnsignedInteger32.hpp"
#include "common/util/UnsignedInteger64.hpp"

#include "common/util/BigInteger.hpp"
#include "common/util/Errors.hpp"
#include "HexSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>

namespace common::util {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

// Passes only if `f` throws a NumberFormatException whose text is empty. Returning normally is
// recorded as a failure, and an exception of another type escapes to the test framework, which
// fails the test.
void expectNoMessage(const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no failure";
    } catch (const NumberFormatException& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(UnsignedInteger32Test, RefusesValuesOutsideTheRangeAndNeverWraps) {
    // The first two values lie just outside 0 to 4294967295; the other two are the extremes of the
    // argument type.
    for (int64_t bad : {int64_t{-1}, int64_t{4294967296}, INT64_MIN, INT64_MAX}) {
        SCOPED_TRACE(bad);
        expectNoMessage([bad] { UnsignedInteger32 v(bad); });
    }
    const UnsignedInteger32 max(4294967295), zero(0), one(1);
    expectNoMessage([&] { UnsignedInteger32::add(max, one); });
    expectNoMessage([&] { UnsignedInteger32::add(max, 1); });
    expectNoMessage([&] { UnsignedInteger32::deduct(zero, one); });
    expectNoMessage([&] { UnsignedInteger32::deduct(zero, int64_t{1}); });
    // The exact result would be 2^63 + 4294967295, which int64_t cannot hold, yet the call must
    // end in the same exception as the others.
    expectNoMessage([&] { UnsignedInteger32::deduct(max, INT64_MIN); }); // no 64-bit overflow either
    EXPECT_EQ(UnsignedInteger32::add(UnsignedInteger32(4294967294), 1), max);
    EXPECT_EQ(UnsignedInteger32::add(one, UnsignedInteger32(2)).longValue(), 3);
    EXPECT_EQ(UnsignedInteger32::deduct(max, max), zero);
    // Deducting a negative number adds: 1 + 4294967294 is exactly the maximum and so is still
    // accepted.
    EXPECT_EQ(UnsignedInteger32::deduct(one, int64_t{-4294967294}), max);
}

TEST(UnsignedInteger32Test, ConvertsComparesAndHashes) {
    const UnsignedInteger32 max(4294967295);
    EXPECT_EQ(max.longValue(), 4294967295);
    // intValue keeps the 32 bits and reads them as signed, so all ones become -1 and 2147483648
    // becomes INT32_MIN.
    EXPECT_EQ(max.intValue(), -1);
    EXPECT_EQ(UnsignedInteger32(2147483648).intValue(), INT32_MIN);
    EXPECT_EQ(max.hashCode(), -1);
    EXPECT_EQ(max.toString(), "4294967295");
    EXPECT_EQ(UnsignedInteger32(7), UnsignedInteger32(7));
    EXPECT_NE(UnsignedInteger32(7), UnsignedInteger32(8));
    // The lookup uses a separately built key, so it works only if equal values also hash alike.
    std::unordered_map<UnsignedInteger32, int> replies{{UnsignedInteger32(1), 10}}; // request ids as keys
    EXPECT_EQ(replies.at(UnsignedInteger32(1)), 10);
}

TEST(UnsignedInteger64Test, MakesValuesFromTwosComplementBytes) {
    // The bytes are big-endian two's complement, so a value with its top bit set needs a leading
    // 00. The value is limited, not the length: eleven bytes that amount to 1 are accepted.
    const struct {
        const char* hex;
        uint64_t value;
    } GOOD[] = {
        {"00", 0},
        {"7f", 127},
        {"00 80 00 00 00 00 00 00 00", 9223372036854775808u},
        {"00 ff ff ff ff ff ff ff ff", 18446744073709551615u},
        {"00 00 00 00 00 00 00 00 00 00 01", 1},
    };
    for (const auto& c : GOOD) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(UnsignedInteger64(fromHex(c.hex)).value(), c.value);
    }
    // In turn -2^63, -1, 2^64, and no bytes at all, which is refused rather than read as zero.
    for (const char* bad : {"80 00 00 00 00 00 00 00", "ff", "01 00 00 00 00 00 00 00 00", ""}) {
        SCOPED_TRACE(bad);
        expectNoMessage([bad] { UnsignedInteger64 v(fromHex(bad)); });
    }
    // Sixteen hex digits of f are 2^64 - 1, the largest value; the seventeen digits on the next
    // line are 2^64, one too many.
    EXPECT_EQ(UnsignedInteger64(BigInteger::fromHex("ffffffffffffffff")).value(), UINT64_MAX);
    expectNoMessage([] { UnsignedInteger64 v(BigInteger::fromHex("10000000000000000")); });
    expectNoMessage([] { UnsignedInteger64 v(BigInteger(-1)); });
    expectNoMessage([] { UnsignedInteger64 v(int64_t{-1}); });
}

TEST(UnsignedInteger64Test, ConvertsComparesAndHashes) {
    const UnsignedInteger64 big(9223372036854775808u);
    // The output is eight bytes without a sign byte. It therefore does not always go back through
    // the byte constructor, which refuses these very bytes as negative.
    EXPECT_EQ(toHex(big.toByteArray()), "80 00 00 00 00 00 00 00");
    EXPECT_EQ(toHex(UnsignedInteger64(1u).toByteArray()), "00 00 00 00 00 00 00 01");
    EXPECT_EQ(big.longValue(), INT64_MIN);
    EXPECT_EQ(big.toString(), "9223372036854775808");
    EXPECT_EQ(UnsignedInteger64(UINT64_MAX).toString(), "18446744073709551615");
    EXPECT_EQ(UnsignedInteger64::ZERO, UnsignedInteger64(0));
    EXPECT_EQ(UnsignedInteger64::ZERO.value(), UnsignedInteger64::MIN_VALUE);
    // The integer type a value was built from must not affect equality or, below, the hash.
    EXPECT_EQ(UnsignedInteger64(5), UnsignedInteger64(uint8_t{5}));
    EXPECT_EQ(UnsignedInteger64(5).hashCode(), UnsignedInteger64(5u).hashCode());
    EXPECT_NE(UnsignedInteger64(5), UnsignedInteger64(6));
}

} // namespace
} // namespace common::util
