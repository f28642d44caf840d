/*
 * Checks the Base64 encoder and decoder against fixed texts, against the openssl command and
 * against the messages for refused input. The tables run through loops that name the failing row
 * with SCOPED_TRACE. The decoder that takes only the input writes its refusal to standard error,
 * so those tests go through decodeCapturing, which returns the result and that text together.
 * Random data comes from generators with fixed seeds, so each run sees the same bytes.
 */
#include "common/util/Base64.hpp"

#include "CommandSupport.hpp"
#include "HexSupport.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace common::util {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> randomBytes(std::mt19937& rng, std::size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// decode(bytes), with what it wrote to standard error.
std::pair<std::optional<std::vector<uint8_t>>, std::string> decodeCapturing(std::string_view text) {
    // Capturing must start before the call, and only one capture may be open at a time. The braces
    // below evaluate left to right, and reading the text back ends the capture.
    testing::internal::CaptureStderr();
    auto result = Base64::decode(text);
    return {std::move(result), testing::internal::GetCapturedStderr()};
}

TEST(Base64Test, EncodesWithPaddingOfTheLastGroup) {
    const struct {
        const char* text;
        const char* base64;
    } CASES[] = {
        {"", ""},        {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, // RFC 4648 section 10
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64::encodeBytes(bytesOf(c.text), true), c.base64);
        EXPECT_EQ(Base64::encodeBytes(bytesOf(c.text), false), c.base64);
        EXPECT_EQ(Base64::decode(std::string_view(c.base64)), bytesOf(c.text));
    }
}

// One line holds 64 characters, that is 16 groups of 4, made from 48 bytes. With 49 bytes the text
// is 64 characters, a line feed and a padded group of 4, 69 in all.
TEST(Base64Test, BreaksLinesAfterEverySixtyFourCharactersOfCompleteGroups) {
    const struct {
        std::size_t bytes;
        std::size_t lineFeeds;
        bool endsWithLineFeed;
    } CASES[] = {
        {47, 0, false}, // 16 groups, the last one padded: no break
        {48, 1, true},  // a multiple of 48 ends with the break
        {49, 1, false}, // the padded group after a break opens the next line
        {96, 2, true},
        {100, 2, false},
    };
    std::mt19937 rng(7);
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.bytes);
        const auto data = randomBytes(rng, c.bytes);
        const std::string text = Base64::encodeBytes(data, false);
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.lineFeeds);
        EXPECT_EQ(!text.empty() && text.back() == '\n', c.endsWithLineFeed);
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
            EXPECT_EQ((at + 1) % 65, 0u) << "a break after each 64 characters";
        EXPECT_EQ(Base64::decode(text), data);
    }
}

TEST(Base64Test, MatchesOpenSslInBothDirections) {
    if (!testsupport::haveCommand("openssl")) GTEST_SKIP() << "openssl is not installed";
    testsupport::ScratchDirectory dir;
    std::mt19937 rng(42);
    // The sizes cover each remainder by 3, which decides the padding, and both sides of the line
    // limits at 48 and 96 bytes.
    for (const std::size_t n : {1u, 2u, 3u, 4u, 5u, 31u, 47u, 48u, 49u, 95u, 96u, 97u, 256u, 1000u, 4099u}) {
        SCOPED_TRACE(n);
        const auto data = randomBytes(rng, n);
        testsupport::writeFile(dir / "data", data);
        const auto oneLine = testsupport::runCommand("openssl base64 -A -in " + (dir / "data").string());
        ASSERT_TRUE(oneLine);
        EXPECT_EQ(Base64::encodeBytes(data, true), *oneLine);
        // openssl ends every line, the last one too, with a line feed.
        const auto lines = testsupport::runCommand("openssl base64 -in " + (dir / "data").string());
        ASSERT_TRUE(lines);
        std::string ours = Base64::encodeBytes(data, false);
        // The encoder leaves the last line open unless the data ends on a full 48 bytes, so 48
        // needs no extra line feed and 49 does. back() is allowed because no size is 0.
        if (ours.back() != '\n') ours.push_back('\n');
        EXPECT_EQ(ours, *lines);
        EXPECT_EQ(Base64::decode(*lines), data);

        testsupport::writeFile(dir / "text", ours);
        testsupport::runCommand("openssl base64 -d -in " + (dir / "text").string() + " -out " + (dir / "back").string());
        EXPECT_EQ(testsupport::readFile(dir / "back"), data);
    }
}

TEST(Base64Test, DecoderRules) {
    const struct {
        const char* name;
        std::string text;
        const char* hex;
    } CASES[] = {
        {"WhitespaceAnywhere", "Z m\t9\r\nv Y\nm F y", "666f6f626172"},
        {"WhitespaceOnly", " \t\r\n", ""},
        {"Empty", "", ""},
        {"StopsAtPaddedFourth", "Zm8=Zm9v", "666f"},
        {"StopsAtDoublePad", "Zg==Zm9v!!", "66"}, // even a bad character after it goes unread
        {"ThirdPadIgnoresFourth", "Zg=AZm9v", "66666f6f"}, // one byte, then decoding goes on
        {"ShortLastGroupDropped2", "Zm9vYm", "666f6f"},
        {"ShortLastGroupDropped3", "Zm9vYmF", "666f6f"},
        {"ShortLastPadGroupDropped", "Zm9v=", "666f6f"},
        {"HighBitReadAsLowSeven", "\xdam9v", "666f6f"}, // 0xda is read as "Z"
        {"HighBitPad", "Zm8\xbd", "666f"},              // 0xbd is read as "="
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto [result, err] = decodeCapturing(c.text);
        ASSERT_TRUE(result);
        // The table writes its hex without spaces; passing it through fromHex and toHex gives it
        // the spaced form that toHex produces.
        EXPECT_EQ(toHex(*result), toHex(fromHex(c.hex)));
        EXPECT_EQ(err, "");
    }
}

// The high bit is dropped for the lookup but kept in the message: 0xaa is looked up as 0x2a, the
// asterisk, and reported as 170 - 256 = -86. A bad character counts even in a short last group
// that would otherwise be dropped.
TEST(Base64Test, RefusesBadCharactersWithTheirIndexAndSignedValue) {
    const struct {
        const char* name;
        // A std::string, because the row with the zero byte passes its length of 4; a plain
        // literal would end at "Zm".
        std::string text;
        const char* message;
    } CASES[] = {
        {"AsteriskAtFive", "Zm9vY*Fy", "Bad Base64 input character at 5: 42(decimal)\n"},
        {"HighAsterisk", "Zm\xaa", "Bad Base64 input character at 2: -86(decimal)\n"},
        {"Delete", "\x7f", "Bad Base64 input character at 0: 127(decimal)\n"},
        {"HighDelete", "AB\xff", "Bad Base64 input character at 2: -1(decimal)\n"},
        {"Nul", std::string("Zm\0v", 4), "Bad Base64 input character at 2: 0(decimal)\n"},
        {"FormFeed", "Zm\f9v", "Bad Base64 input character at 2: 12(decimal)\n"},
        {"UrlAlphabet", "Zm-_", "Bad Base64 input character at 2: 45(decimal)\n"},
        {"InsideShortLastGroup", "Zm9vY.", "Bad Base64 input character at 5: 46(decimal)\n"},
        // A group whose first or second character is "=" holds no byte.
        {"PadFirst", "Zm9v====", "Bad Base64 input character at 4: 61(decimal)\n"},
        {"PadSecond", "Z===", "Bad Base64 input character at 1: 61(decimal)\n"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto [result, err] = decodeCapturing(c.text);
        EXPECT_FALSE(result);
        EXPECT_EQ(err, c.message);
    }
}

TEST(Base64Test, ReportingDecoderHandsTheMessageToTheCaller) {
    const auto bytes = bytesOf("ab*c");
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Base64::decode(bytes, &message));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(message, "Bad Base64 input character at 2: 42(decimal)");
}

TEST(Base64Test, GroupHelpersCheckTheirArguments) {
    const auto source = fromHex("ff ee dd");
    char out[6] = {'.', '.', '.', '.', '.', '.'};
    // Two bytes from offset 1, ee dd, give the six-bit values 59, 45 and 52, hence 7, t and 0, and
    // a pad in place of the fourth. They land at offset 2, so the first two dots stay.
    Base64::encode3to4(source, 1, 2, out, 2);
    EXPECT_EQ(std::string(out, 6), "..7t0=");
    // A group takes at most 3 bytes, so a count of 4 is a bad argument. The next two are range
    // errors: bytes 2 and 3 of a 3-byte source, and 4 characters from offset 3 in a buffer of 6.
    EXPECT_THROW(Base64::encode3to4(source, 0, 4, out, 0), IllegalArgumentException);
    EXPECT_THROW(Base64::encode3to4(source, 2, 2, out, 0), std::out_of_range);
    EXPECT_THROW(Base64::encode3to4(source, 0, 3, out, 3), std::out_of_range);

    const auto group = bytesOf("7t0=");
    uint8_t decoded[3] = {};
    EXPECT_EQ(Base64::decode4to3(group, 0, decoded, 0), 2);
    EXPECT_EQ(toHex(std::span<const uint8_t>(decoded, 2)), "ee dd");
    EXPECT_THROW(Base64::decode4to3(bytesOf("=AAA"), 0, decoded, 0), IllegalArgumentException);
    EXPECT_THROW(Base64::decode4to3(group, 1, decoded, 0), std::out_of_range);
}

} // namespace
} // namespace common::util
