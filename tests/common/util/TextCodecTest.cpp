// Arrays, EncodingUtils and the charset conversions under them.
#include "common/util/Arrays.hpp"
#include "common/util/CharsetCodec.hpp"
#include "orvanta/util/EncodingUtils.hpp"

#include "HexSupport.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace common::util {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

// Comparison covers both content and length, and copy takes an offset and a count rather than an
// end: offset 1 with count 2 of 01 02 03 04 gives 02 03.
TEST(ArraysTest, ComparesConcatenatesAndCopies) {
    EXPECT_TRUE(Arrays::areEqual({}, {}));
    EXPECT_TRUE(Arrays::areEqual(fromHex("01 02"), fromHex("01 02")));
    EXPECT_FALSE(Arrays::areEqual(fromHex("01 02"), fromHex("01 02 03")));
    EXPECT_FALSE(Arrays::areEqual(fromHex("01 02"), fromHex("01 03")));
    // 81 and 01 differ only in the top bit, so a comparison that masked it off would wrongly find
    // them equal.
    EXPECT_FALSE(Arrays::areEqual(fromHex("81 02"), fromHex("01 02")));
    EXPECT_EQ(toHex(Arrays::cat(fromHex("01"), fromHex("02 03"))), "01 02 03");
    EXPECT_EQ(toHex(Arrays::copy(fromHex("01 02 03 04"), 1, 2)), "02 03");
    // An offset equal to the size is still in range as long as nothing is read from there.
    EXPECT_TRUE(Arrays::copy(fromHex("01"), 1, 0).empty());
    // Offset 1 plus count 2 reaches 3, one past the two bytes, and must throw rather than return a
    // shorter copy.
    EXPECT_THROW(Arrays::copy(fromHex("01 02"), 1, 2), std::out_of_range);
}

TEST(EncodingUtilsTest, ConvertsTextAndUtf8Bytes) {
    using orvanta::util::EncodingUtils;
    // The three characters take one, two and four bytes in UTF-8.
    EXPECT_EQ(toHex(EncodingUtils::getUTF8Bytes("a\u00e9\U0001F600")), "61 c3 a9 f0 9f 98 80");
    EXPECT_TRUE(EncodingUtils::getUTF8Bytes("").empty());
    EXPECT_EQ(toHex(EncodingUtils::getUTF8Bytes("\xc3")), "3f"); // not UTF-8: '?'
    EXPECT_EQ(EncodingUtils::getUTF8String(fromHex("e2 82 ac")), "\u20ac");
    // These bytes would decode to 0x110000. Each of the four is replaced on its own, hence four
    // replacement characters rather than one.
    EXPECT_EQ(EncodingUtils::getUTF8String(fromHex("f4 90 80 80")), "\uFFFD\uFFFD\uFFFD\uFFFD"); // above U+10FFFF
}

TEST(CharsetCodecTest, KnowsTheWireNamesInAnyCase) {
    EXPECT_EQ(CharsetCodec::forName("UTF8"), Charset::UTF_8);
    EXPECT_EQ(CharsetCodec::forName("UTF-8"), Charset::UTF_8);
    EXPECT_EQ(CharsetCodec::forName("utf-8"), Charset::UTF_8);
    EXPECT_EQ(CharsetCodec::forName("ISO-8859-1"), Charset::ISO_8859_1);
    EXPECT_EQ(CharsetCodec::forName("US-ASCII"), Charset::US_ASCII);
    EXPECT_FALSE(CharsetCodec::forName("UTF-16"));
    EXPECT_FALSE(CharsetCodec::forName(""));
    // Case is ignored but spaces are not trimmed, so a padded name stays unknown.
    EXPECT_FALSE(CharsetCodec::forName("utf-8 "));
}

TEST(CharsetCodecTest, ValidUtf8PassesBothWaysUnchanged) {
    // The fixed seed yields the same 300 strings in each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        std::string text;
        for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
            uint32_t cp = rng() % 0x110000;
            // Surrogates have no valid UTF-8 form; left in, they would make the validity check
            // below fail.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
            if (rng() % 3 == 0) cp %= 0x80; // plenty of ASCII runs for the fast path
            // The text is encoded by hand so that the expected bytes do not depend on the codec
            // under test. For 0xE9, 0xE9 >> 6 is 3 and the low six bits are 0x29, giving c3 a9.
            if (cp < 0x80) text += static_cast<char>(cp);
            else if (cp < 0x800) text += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
            else if (cp < 0x10000)
                text += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
            else
                text += {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                         static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        }
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        ASSERT_TRUE(CharsetCodec::isValidUtf8(bytes));
        ASSERT_EQ(CharsetCodec::decode(bytes, Charset::UTF_8), text);
        // UTF-8 to UTF-8 changes no length, so a buffer of the text's own size is exactly enough.
        std::vector<uint8_t> out(text.size());
        ASSERT_EQ(CharsetCodec::encodeInto(text, Charset::UTF_8, out.data()), text.size());
        ASSERT_EQ(std::string(out.begin(), out.end()), text);
    }
}

TEST(CharsetCodecTest, Latin1RoundTripsEveryByte) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    const std::string text = CharsetCodec::decode(all, Charset::ISO_8859_1);
    // Bytes below 0x80 stay one byte in UTF-8 and the upper 128 become two, 384 in all.
    EXPECT_EQ(text.size(), 128u + 2 * 128u);
    std::vector<uint8_t> back(text.size());
    // The buffer starts at the 384 bytes of the UTF-8 text, more than Latin-1 needs. The returned
    // count, 256, trims it so that the vectors can be compared whole.
    back.resize(CharsetCodec::encodeInto(text, Charset::ISO_8859_1, back.data()));
    EXPECT_EQ(back, all);
}

} // namespace
} // namespace common::util
