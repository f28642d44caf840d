// SSH mpints (RFC 4251 section 5) through BigInteger, ByteArrayWriter and ByteArrayReader.
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"

#include "common/util/Errors.hpp"
#include "HexSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <random>

namespace common::util {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

// Gives the whole wire form, the four length bytes included, as spaced hex that compares directly
// with the tables.
std::string mpintOf(const BigInteger& v) {
    ByteArrayWriter w;
    w.writeBigInteger(v);
    return toHex(w.array());
}

// Also checks that the read consumed exactly the given bytes, so a wrong length shows up here even
// when the value happens to be right.
BigInteger readMpint(const std::string& hex) {
    const auto bytes = fromHex(hex);
    ByteArrayReader r(bytes);
    BigInteger v = r.readBigInteger();
    EXPECT_EQ(r.available(), 0u);
    return v;
}

// Each row both ways: the value writes exactly these bytes and the bytes read back as it.
const struct {
    const char* name;
    const char* value; // hexadecimal
    const char* wire;
} ENCODINGS[] = {
    // The examples of RFC 4251 section 5 (values in hexadecimal there too).
    {"RfcZero", "0", "00 00 00 00"},
    {"RfcPositive", "9a378f9b2e332a7", "00 00 00 08 09 a3 78 f9 b2 e3 32 a7"},
    {"RfcHighBit", "80", "00 00 00 02 00 80"},
    {"RfcNegative", "-1234", "00 00 00 02 ed cc"},
    {"RfcNegativeHighBit", "-deadbeef", "00 00 00 05 ff 21 52 41 11"},
    // Decimal -1234 and the other values this codec's users rely on.
    {"MinusDecimal1234", "-4d2", "00 00 00 02 fb 2e"},
    {"MinusOne", "-1", "00 00 00 01 ff"},
    {"One", "1", "00 00 00 01 01"},
    {"SevenF", "7f", "00 00 00 01 7f"},
    {"FF", "ff", "00 00 00 02 00 ff"},
    {"Minus80", "-80", "00 00 00 01 80"},
    {"Minus81", "-81", "00 00 00 02 ff 7f"},
    {"Minus100", "-100", "00 00 00 02 ff 00"},
    {"Minus401", "-401", "00 00 00 02 fb ff"}, // leading fb is not redundant though ff follows
    {"Minus8000", "-8000", "00 00 00 02 80 00"},
    {"Minus8001", "-8001", "00 00 00 03 ff 7f ff"},
    {"TwoTo63", "8000000000000000", "00 00 00 09 00 80 00 00 00 00 00 00 00"},
    {"MinusTwoTo63", "-8000000000000000", "00 00 00 08 80 00 00 00 00 00 00 00"},
};

// Covers both directions and the sign rule: a positive value whose top bit is set gets a leading
// 00 (80 becomes 00 80), while -80 fits in the single byte 80. Zero has no content bytes at all.
TEST(MpintTest, EncodesAndDecodesThePublishedValuesByteForByte) {
    for (const auto& c : ENCODINGS) {
        SCOPED_TRACE(c.name);
        const auto value = BigInteger::fromHex(c.value);
        EXPECT_EQ(mpintOf(value), c.wire);
        EXPECT_EQ(readMpint(c.wire), value);
        // toHex writes lower case without leading zeros, so the value column has to be in that
        // form too.
        EXPECT_EQ(readMpint(c.wire).toHex(), c.value);
    }
    // The integer constructor must lead to the same bytes as the hex text -4d2 in the table.
    EXPECT_EQ(mpintOf(BigInteger(-1234)), "00 00 00 02 fb 2e");
    EXPECT_EQ(mpintOf(BigInteger(128)), "00 00 00 02 00 80");
    EXPECT_EQ(mpintOf(BigInteger()), "00 00 00 00");
}

// Reading is lenient and writing is strict: 00 00 01 reads as 1, but 1 is written back as the
// single byte 01. Code that must keep the received bytes cannot get them by writing the value
// again.
TEST(MpintTest, AcceptsRedundantLeadingBytesAndWritesTheShortestForm) {
    const struct {
        const char* wire;
        int64_t value;
        const char* shortest;
    } CASES[] = {
        {"00 00 00 03 00 00 01", 1, "00 00 00 01 01"},
        {"00 00 00 02 00 7f", 127, "00 00 00 01 7f"},
        {"00 00 00 02 ff ff", -1, "00 00 00 01 ff"},
        {"00 00 00 03 ff ff 80", -128, "00 00 00 01 80"},
        {"00 00 00 01 00", 0, "00 00 00 00"},
        {"00 00 00 04 00 00 00 00", 0, "00 00 00 00"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.wire);
        const auto v = readMpint(c.wire);
        EXPECT_EQ(v, BigInteger(c.value));
        EXPECT_EQ(mpintOf(v), c.shortest);
    }
}

// Tells whether a two's complement body has no byte to spare. A leading 00 is needed only before a
// byte of 80 or more, and a leading ff only before one below 80; otherwise the next byte already
// carries the sign. So 00 80 and ff 7f pass, while 00 7f and ff 80 do not.
bool isShortest(std::span<const uint8_t> body) {
    if (body.size() < 2) return body.size() != 1 || body[0] != 0; // zero is the empty string
    return !(body[0] == 0x00 && body[1] < 0x80) && !(body[0] == 0xff && body[1] >= 0x80);
}

TEST(MpintTest, RandomValuesRoundTripInShortestFormAndMatchOpenSsl) {
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 299, so the empty input, which stands for zero, is among the
        // possible ones.
        std::vector<uint8_t> raw(rng() % 300);
        for (auto& b : raw) b = static_cast<uint8_t>(rng());
        // About a quarter of the inputs start with a byte that may be redundant, which plain
        // random bytes would rarely give.
        if (!raw.empty() && rng() % 4 == 0) raw[0] = rng() % 2 ? 0x00 : 0xff; // probe the sign edges
        const auto value = BigInteger::fromTwosComplement(raw);
        SCOPED_TRACE(value.toHex());

        ByteArrayWriter w;
        w.writeBigInteger(value);
        const auto wire = w.toByteArray();
        ByteArrayReader r(wire);
        // Skips the four length bytes; the body alone is what the shortest-form check and the
        // OpenSSL sum need.
        const auto body = std::span<const uint8_t>(wire).subspan(4);
        EXPECT_EQ(r.readInt(), static_cast<int64_t>(body.size()));
        EXPECT_TRUE(isShortest(body)) << toHex(body);
        // Back to the start, since readBigInteger reads the length for itself.
        r.reset();
        EXPECT_EQ(r.readBigInteger(), value);

        if (value.isNegative()) {
            // value = unsigned(bytes) - 2^(8n): add them back up with OpenSSL.
            BigInteger sum = BigInteger::fromUnsigned(body);
            BignumPtr power(BN_new());
            // Sets bit 8n of a zero number, which makes 2^(8n). For the body fb 2e that is 65536,
            // and 64302 - 65536 = -1234.
            ASSERT_TRUE(BN_set_bit(power.get(), static_cast<int>(body.size() * 8)));
            BignumPtr diff(BN_new());
            ASSERT_TRUE(BN_sub(diff.get(), sum.get(), power.get()));
            EXPECT_EQ(BN_cmp(diff.get(), value.get()), 0);
        } else {
            // For values of zero and up OpenSSL's MPI form is the SSH mpint.
            std::vector<uint8_t> mpi(static_cast<size_t>(BN_bn2mpi(value.get(), nullptr)));
            // The call with a null buffer above only returned the size; this one fills the buffer.
            // MPI puts a sign bit where the mpint uses two's complement, so the two forms agree
            // only for values that are not negative.
            BN_bn2mpi(value.get(), mpi.data());
            EXPECT_EQ(toHex(mpi), toHex(wire));
        }
    }
}

// Here the length counts bits, not bytes, and is rounded up to whole bytes: 9 bits take 2 bytes
// and 1 bit takes 1. The top bit is part of the magnitude, so ff reads as 255 where the other form
// would give -1.
TEST(MpintTest, ReadsTheBitCountFormAsUnsigned) {
    const struct {
        const char* wire;
        const char* value;
    } CASES[] = {
        {"00 00 00 09 01 ff", "1ff"}, // 9 bits in 2 bytes: 511
        {"00 00 00 00", "0"},
        {"00 00 00 08 ff", "ff"},     // never negative
        {"00 00 00 01 01", "1"},
        {"00 00 00 10 80 00", "8000"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.wire);
        const auto bytes = fromHex(c.wire);
        ByteArrayReader r(bytes);
        EXPECT_EQ(r.readMPINT32().toHex(), c.value);
        EXPECT_EQ(r.available(), 0u);
    }
}

// One byte past the limit must fail on the length alone, before the body is read.
TEST(MpintTest, RefusesABigIntegerPastTheSizeLimit) {
    const size_t n = BigInteger::MAX_BYTES + 1;
    std::vector<uint8_t> bytes(4 + n, 0x01);
    // Writes the length over the first four filler bytes; the n bytes after them are really there,
    // so the failure cannot come from short input.
    const auto length = ByteArrayWriter::encodeInt(static_cast<int64_t>(n));
    std::copy(length.begin(), length.end(), bytes.begin());
    ByteArrayReader r(bytes);
    try {
        r.readBigInteger();
        ADD_FAILURE() << "no failure";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Big integer of 8388609 bytes exceeds the limit of 8388608 bytes");
    }
    // Only the length was consumed; the whole body is still unread.
    EXPECT_EQ(r.available(), n);
    // Building a value directly has the same limit but reports it as a bad argument, not as an
    // input failure.
    EXPECT_THROW(BigInteger::fromUnsigned(std::span<const uint8_t>(bytes).subspan(4)), IllegalArgumentException);
}

TEST(BigIntegerTest, ParsesFormatsAndCompares) {
    EXPECT_EQ(BigInteger::fromDecimal("-1234"), BigInteger(-1234));
    EXPECT_EQ(BigInteger::fromDecimal("18446744073709551615"), BigInteger::fromUnsigned64(UINT64_MAX));
    EXPECT_EQ(BigInteger(INT64_MIN).toString(), "-9223372036854775808");
    EXPECT_EQ(BigInteger::fromHex("00FF").toHex(), "ff");
    // There is no negative zero: the sign is dropped when the magnitude is zero.
    EXPECT_EQ(BigInteger::fromHex("-0").signum(), 0);
    EXPECT_EQ(BigInteger().toHex(), "0");
    for (const char* bad : {"", "-", "--1", "12g", "0x12", " 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(BigInteger::fromHex(bad), NumberFormatException);
        EXPECT_THROW(BigInteger::fromDecimal(bad), NumberFormatException);
    }
    EXPECT_LT(BigInteger(-2), BigInteger(1));
    // The value is 2^68, so the comparison has to work past 64 bits.
    EXPECT_GT(BigInteger::fromHex("100000000000000000"), BigInteger(INT64_MAX));

    BigInteger a(5);
    BigInteger b = a; // a deep copy
    // Changes b behind its const access, on purpose: if the copy shared its BIGNUM with a, a would
    // become 6 as well.
    ASSERT_TRUE(BN_add_word(const_cast<BIGNUM*>(b.get()), 1));
    EXPECT_EQ(a, BigInteger(5));
    EXPECT_EQ(b, BigInteger(6));
    // The sign is lost here: only the magnitude's bytes come out.
    EXPECT_EQ(toHex(BigInteger::fromHex("-1ff").toUnsigned()), "01 ff");
}

} // namespace
} // namespace common::util
