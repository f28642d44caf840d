/*
 * Checks small text and byte helpers: hex dumps, comma joining, blank tests, zero stripping and
 * thread dumps. Most of the tests are tables of inputs with the exact expected output, so spacing
 * and separators count as part of the behaviour.
 */
#include "common/util/Utils.hpp"

#include "HexSupport.hpp"

#include <gtest/gtest.h>

namespace common::util {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST(UtilsTest, HexDumps) {
    std::vector<uint8_t> row;
    for (int i = 0; i < 32; ++i) row.push_back(static_cast<uint8_t>(0x41 + i)); // "A" to "`"
    std::string rowHex, rowText;
    for (uint8_t b : row) {
        // Two digits and a space per byte make a full row of 32 bytes 96 characters wide, the
        // width that shorter rows are padded to.
        rowHex += toHex(std::span<const uint8_t>(&b, 1)) + " ";
        rowText.push_back(static_cast<char>(b));
    }
    auto rowPlus = row;
    rowPlus.push_back(0x7e);
    // With a column, both parts of the last row are padded. For 0a ff at wrap 32, the hex takes 6
    // of 96 characters, leaving 90 spaces, and the text takes 2 of 32, leaving 30. Unspaced at
    // wrap 4 the hex width is 8, so 007f20 gets 2 spaces. Bytes such as 00, 7f and ff show as
    // dots. Without a column, newlines separate the rows and none follows the last.
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        int wrap;
        bool spaced, column;
        std::string dump;
    } CASES[] = {
        {"Plain", fromHex("0a ff"), 0, false, false, "0aff"},
        {"PlainEmpty", {}, 0, false, false, ""},
        {"Spaced", fromHex("0a ff"), 0, true, false, "0a ff "},
        {"DebugShortRow", fromHex("0a ff"), 32, true, true,
         "0a ff " + spaces(90) + " [ .." + spaces(30) + " ]"},
        // A row that is exactly full still gets the (empty) column of the last row.
        {"DebugFullRow", row, 32, true, true, rowHex + " [ " + rowText + " ] [  ]"},
        {"DebugTwoRows", rowPlus, 32, true, true,
         rowHex + " [ " + rowText + " ]\n7e " + spaces(93) + " [ ~" + spaces(31) + " ]"},
        {"WrappedPlain", fromHex("01 02 03 04 05"), 2, false, false, "0102\n0304\n05"},
        {"ColumnUnspaced", fromHex("00 7f 20"), 4, false, true, "007f20   [ ..   ]"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utils::bytesToHex(c.data, c.wrap, c.spaced, c.column), c.dump);
    }
    EXPECT_EQ(Utils::bytesToHex(fromHex("de ad be ef")), "deadbeef");
}

TEST(UtilsTest, CsvSkipsCommasBeforeTheFirstText) {
    // A comma appears only once some text has been written: leading empty texts vanish, while
    // later ones keep their place, as in "a,,c" and "a,b,".
    const struct {
        std::vector<std::string> texts;
        const char* joined;
    } CASES[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"", "b", "c"}, "b,c"},
        {{"", "", "c"}, "c"},
        {{"a", "", "c"}, "a,,c"},
        {{"a", "b", ""}, "a,b,"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(Utils::csv(c.texts), c.joined);
    }
}

TEST(UtilsTest, BlankMeansNothingAboveTheSpace) {
    // A missing string counts as blank, just like an empty one.
    EXPECT_TRUE(Utils::isBlank(std::optional<std::string>()));
    EXPECT_TRUE(Utils::isBlank(std::optional<std::string>("")));
    EXPECT_TRUE(Utils::isBlank(" \t\r\n\x01\x1f"));
    EXPECT_FALSE(Utils::isBlank(" a "));
    // Both bytes are above 0x20 only when read as unsigned; as signed chars they would be negative
    // and pass for blank.
    EXPECT_FALSE(Utils::isBlank("\xc2\xa0")); // a no-break space is above the space
}

TEST(UtilsTest, StripLeadingZerosKeepsTheValueNonNegative) {
    // A zero is dropped only while the rest still reads as non-negative: 00 00 80 keeps one 00,
    // because 80 alone would be negative in two's complement. Input that already starts with 80
    // gains nothing, and all zeros shrink to a single 00.
    const struct {
        const char* in;
        const char* out;
    } CASES[] = {
        {"00 00 7f", "7f"}, {"00 00 80", "00 80"}, {"00 80", "00 80"}, {"7f", "7f"},
        {"80 01", "80 01"}, {"00 01 00", "01 00"}, {"", ""},          {"00 00 00", "00"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toHex(Utils::stripLeadingZeros(fromHex(c.in))), c.out);
    }
}

TEST(UtilsTest, ThreadDumpOfNoThreadsIsEmpty) { EXPECT_EQ(Utils::generateThreadDump({}), ""); }

} // namespace
} // namespace common::util
