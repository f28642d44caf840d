/*
 * Checks the writer for the format that ByteArrayReader takes apart: big-endian integers and
 * strings behind a 4-byte count. Fixed cases compare the hex of array() with the expected bytes,
 * and one test reads random fields back through the reader. A refused call must leave the buffer
 * as it was. The writer follows the charset switch held by ByteArrayReader, so its tests set it
 * there.
 */
#include "common/util/ByteArrayWriter.hpp"

#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "HexSupport.hpp"
#include "common/util/UnsignedInteger32.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>

namespace common::util {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

struct CharsetGuard {
    // Without this the charset a test sets through ByteArrayReader would stay for the tests after
    // it.
    ~CharsetGuard() { ByteArrayReader::setCharsetEncoding("UTF8"); }
};

TEST(ByteArrayWriterTest, WritesIntegersAsTheirLowBitsBigEndian) {
    ByteArrayWriter w;
    w.write(0x15e); // one byte: the low 8 bits
    w.writeInt(0x01020304);
    w.writeInt(-1);               // a 32-bit value
    w.writeInt(0x1'8000'0001LL);  // a 64-bit value: its low 32 bits
    w.writeUINT32(UnsignedInteger32(4294967295));
    w.writeBoolean(true);
    w.writeBoolean(false);
    EXPECT_EQ(toHex(w.array()), "5e 01 02 03 04 ff ff ff ff 80 00 00 01 ff ff ff ff 01 00");
    EXPECT_EQ(toHex(ByteArrayWriter::encodeInt(0x7f000001)), "7f 00 00 01");
    EXPECT_EQ(toHex(ByteArrayWriter::encodeInt(-2)), "ff ff ff fe");
}

TEST(ByteArrayWriterTest, WritesUint64AsEightBytes) {
    const struct {
        uint64_t value;
        const char* hex;
    } CASES[] = {
        {0, "00 00 00 00 00 00 00 00"},
        {1, "00 00 00 00 00 00 00 01"},
        {9223372036854775808u, "80 00 00 00 00 00 00 00"},
        {18446744073709551615u, "ff ff ff ff ff ff ff ff"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.hex);
        ByteArrayWriter w;
        w.writeUINT64(c.value);
        w.writeUINT64(UnsignedInteger64(c.value));
        EXPECT_EQ(toHex(w.array()), std::string(c.hex) + " " + c.hex);
    }
    ByteArrayWriter w;
    // The braces make the argument signed. Read as unsigned, -1 would pass as
    // 18446744073709551615; instead the call throws and writes nothing.
    EXPECT_THROW(w.writeUINT64(int64_t{-1}), NumberFormatException); // a time before the epoch
    EXPECT_EQ(w.size(), 0u);
    w.writeUINT64(int64_t{5});
    EXPECT_EQ(toHex(w.array()), "00 00 00 00 00 00 00 05");
}

TEST(ByteArrayWriterTest, WritesBinaryStringsWholeOrSliced) {
    const auto bytes = fromHex("0a 0b 0c 0d");
    ByteArrayWriter w;
    w.writeBinaryString(bytes);
    w.writeBinaryString(bytes, 1, 2);
    w.writeBinaryString({}); // no array: an empty string
    // Offset 4 with no bytes is the end of the array and is allowed; offset 5 below is refused
    // even with a count of 0.
    w.writeBinaryString(bytes, 4, 0);
    EXPECT_EQ(toHex(w.array()), "00 00 00 04 0a 0b 0c 0d 00 00 00 02 0b 0c 00 00 00 00 00 00 00 00");
    EXPECT_THROW(w.writeBinaryString(bytes, 3, 2), std::out_of_range);
    EXPECT_THROW(w.writeBinaryString(bytes, 5, 0), std::out_of_range);
    // 2 plus this count wraps to 1, which a check on the sum would accept.
    EXPECT_THROW(w.write(bytes, 2, std::numeric_limits<size_t>::max()), std::out_of_range);
    EXPECT_EQ(w.size(), 22u); // nothing written by the refused calls
}

TEST(ByteArrayWriterTest, WritesTextWithItsByteCount) {
    // Text that cannot be encoded becomes 3f, the question mark, one for each bad sequence: the
    // cut e2 82 gives a single 3f. The literal "a\xff" "b" is split because b would otherwise be
    // read as a further hex digit.
    const struct {
        const char* name;
        std::string text;
        const char* charset; // null: the shared one
        const char* hex;
    } CASES[] = {
        {"Empty", "", nullptr, "00 00 00 00"},
        {"Ascii", "ssh-userauth", nullptr, "00 00 00 0c 73 73 68 2d 75 73 65 72 61 75 74 68"},
        // Two characters, five bytes: the length counts bytes.
        {"TwoCharsFiveBytes", "\u00e9\u20ac", nullptr, "00 00 00 05 c3 a9 e2 82 ac"},
        {"NamedUtf8", "\u00e9", "UTF8", "00 00 00 02 c3 a9"},
        {"Latin1", "\u00e9\u20ac", "ISO-8859-1", "00 00 00 02 e9 3f"}, // the euro sign cannot be held
        {"Ascii7", "\u00e9a", "US-ASCII", "00 00 00 02 3f 61"},
        {"MalformedText", "a\xff" "b", nullptr, "00 00 00 03 61 3f 62"},
        {"CutSequence", "a\xe2\x82", nullptr, "00 00 00 02 61 3f"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        ByteArrayWriter w;
        if (c.charset) w.writeString(c.text, c.charset);
        else w.writeString(c.text);
        EXPECT_EQ(toHex(w.array()), c.hex);
    }
}

TEST(ByteArrayWriterTest, UnknownCharsetFailsOnlyWhileEncodingIsOn) {
    CharsetGuard guard;
    ByteArrayWriter w;
    try {
        w.writeString("x", "x-no-such-charset");
        ADD_FAILURE() << "no failure";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "x-no-such-charset");
    }
    // Not even the length field of the refused string is left.
    EXPECT_EQ(w.size(), 0u);
    ByteArrayReader::setCharsetEncoding("x-no-such-charset");
    w.writeString("\u00e9", "x-no-such-charset"); // switch off: UTF-8
    // With the switch on, this name would give the single byte e9.
    w.writeString("\u00e9", "ISO-8859-1");
    EXPECT_EQ(toHex(w.array()), "00 00 00 02 c3 a9 00 00 00 02 c3 a9");
}

TEST(ByteArrayWriterTest, RandomFieldsReadBackAsWritten) {
    std::mt19937_64 rng(7);
    ByteArrayWriter w(1); // forces many growths
    std::vector<int64_t> ints;
    std::vector<uint64_t> longs;
    std::vector<std::vector<uint8_t>> strings;
    for (int i = 0; i < 500; ++i) {
        // readInt gives back an unsigned value in 64 bits, so the number kept for comparison must
        // have its upper half cleared as well.
        ints.push_back(static_cast<int64_t>(rng() & 0xffffffff));
        longs.push_back(rng());
        strings.emplace_back(rng() % 70);
        for (auto& b : strings.back()) b = static_cast<uint8_t>(rng());
        w.writeInt(ints.back());
        w.writeUINT64(longs.back());
        w.writeBinaryString(strings.back());
    }
    const auto bytes = w.toByteArray();
    ByteArrayReader r(bytes);
    for (int i = 0; i < 500; ++i) {
        // Fields carry no type, so they must be read in the order of writing. The ASSERT stops at
        // the first mismatch.
        ASSERT_EQ(r.readInt(), ints[i]);
        ASSERT_EQ(r.readUINT64().value(), longs[i]);
        ASSERT_EQ(r.readBinaryString(), strings[i]);
    }
    EXPECT_EQ(r.available(), 0u);
}

TEST(ByteArrayWriterTest, ResetKeepsTheArrayAndMovesHandItOver) {
    ByteArrayWriter w(8);
    EXPECT_EQ(w.capacity(), 8u);
    w.writeString("0123456789");
    EXPECT_GE(w.capacity(), 14u);
    const size_t grown = w.capacity();
    // Taken after the growth, so the pointer can show that reset() and the next write stay in the
    // same storage.
    const uint8_t* array = w.array().data();
    w.reset();
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.capacity(), grown);
    w.write(7);
    EXPECT_EQ(w.array().data(), array);
    EXPECT_EQ(toHex(w.toByteArray()), "07");

    ByteArrayWriter moved(std::move(w));
    EXPECT_EQ(toHex(moved.array()), "07");
    EXPECT_EQ(w.size(), 0u); // NOLINT(bugprone-use-after-move)
    w.write(1);               // a moved-from writer is empty and usable
    EXPECT_EQ(toHex(w.array()), "01");
    ByteArrayWriter zero(0);
    // A growth that only doubled the capacity would stay at 0.
    zero.writeInt(1);
    EXPECT_EQ(toHex(zero.array()), "00 00 00 01");
}

// Zeros after the first other byte stay, and an array of zeros comes out empty. No sign byte is
// kept: 00 80 00 becomes 80 00, although 80 has its top bit set.
TEST(ByteArrayWriterTest, StripsLeadingZeros) {
    const struct {
        const char* in;
        const char* out;
    } CASES[] = {{"00 00 01", "01"}, {"00 00", ""}, {"01 00", "01 00"}, {"", ""}, {"00 80 00", "80 00"}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toHex(ByteArrayWriter::stripLeadingZeros(fromHex(c.in))), c.out);
    }
}

} // namespace
} // namespace common::util
