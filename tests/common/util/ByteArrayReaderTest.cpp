/*
 * Checks a reader that takes big-endian integers, length-prefixed strings and numbers out of a
 * byte array, above all how it fails. Two failures are kept apart: a 2- or 4-byte integer cut
 * short throws EOFException and uses up what was left, while a length beyond the data throws
 * IOException with both counts and leaves the body unread. Readers built on a named array look
 * into it without copying, so the array is declared first and outlives them. The shared charset
 * belongs to the whole process; a test that changes it holds a CharsetGuard.
 */
#include "common/util/ByteArrayReader.hpp"

#include "common/util/Errors.hpp"
#include "HexSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

namespace common::util {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

// Puts the process-wide charset back for the next test.
struct CharsetGuard {
    // Running in the destructor, this also happens when an exception or a failed ASSERT leaves the
    // test early.
    ~CharsetGuard() { ByteArrayReader::setCharsetEncoding("UTF8"); }
};

// readInt returns 64 bits, so that ff ff ff ff can come out as 4294967295. readShort is signed
// instead: ff fe is 65534 - 65536 = -2.
TEST(ByteArrayReaderTest, ReadsIntegersBigEndianAndUnsigned) {
    const struct {
        const char* hex;
        int64_t value;
    } INTS[] = {
        {"00 00 00 00", 0},
        {"12 34 56 78", 0x12345678},
        {"80 00 00 00", 2147483648},
        {"ff ff ff ff", 4294967295}, // not -1
    };
    for (const auto& c : INTS) {
        SCOPED_TRACE(c.hex);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        EXPECT_EQ(r.readInt(), c.value);
        EXPECT_EQ(r.available(), 0u);
        ByteArrayReader u(bytes);
        EXPECT_EQ(u.readUINT32().longValue(), c.value);
    }
    const struct {
        const char* hex;
        int16_t value;
    } SHORTS[] = {{"ff fe", -2}, {"7f ff", 32767}, {"80 00", -32768}, {"01 02", 0x0102}};
    for (const auto& c : SHORTS) {
        SCOPED_TRACE(c.hex);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        EXPECT_EQ(r.readShort(), c.value);
    }
}

TEST(ByteArrayReaderTest, ReadsEveryEightByteValueAsUint64) {
    const struct {
        const char* hex;
        uint64_t value;
    } CASES[] = {
        {"00 00 00 00 00 00 00 00", 0},
        {"00 00 00 00 00 00 01 02", 0x0102},
        {"80 00 00 00 00 00 00 00", 9223372036854775808u}, // top bit set: still accepted here
        {"ff ff ff ff ff ff ff ff", 18446744073709551615u},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.hex);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        EXPECT_EQ(r.readUINT64().value(), c.value);
        EXPECT_EQ(r.available(), 0u);
    }
}

TEST(ByteArrayReaderTest, BooleanIsTrueForAnyNonZeroByteAndFalseAtTheEnd) {
    const struct {
        const char* hex;
        bool value;
    } CASES[] = {{"00", false}, {"01", true}, {"02", true}, {"ff", true}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.hex);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        EXPECT_EQ(r.readBoolean(), c.value);
        EXPECT_EQ(r.available(), 0u);
    }
    const auto one = fromHex("01");
    ByteArrayReader r(one);
    // Uses up the only byte. From here read() gives -1, which is not zero but must not count as
    // true.
    r.read();
    EXPECT_FALSE(r.readBoolean());
    EXPECT_EQ(r.position(), 1u); // nothing consumed, no failure
}

// The length is taken as unsigned, so 80 00 00 00 is 2147483648 bytes too many rather than a
// negative count.
TEST(ByteArrayReaderTest, RefusesLengthsPastTheDataAfterConsumingOnlyTheLengthField) {
    using Read = std::function<void(ByteArrayReader&)>;
    const Read binary = [](ByteArrayReader& r) { r.readBinaryString(); };
    const Read view = [](ByteArrayReader& r) { r.readBinaryStringView(); };
    const Read text = [](ByteArrayReader& r) { r.readString(); };
    const Read mpint = [](ByteArrayReader& r) { r.readBigInteger(); };
    // readMPINT32 has a length in bits, rounded up to bytes: (17 + 7) / 8 = 3. For ff ff ff ff the
    // sum needs more than 32 bits; wrapped, it would be 6 and ask for 0 bytes instead of
    // 536870912.
    const Read mpint32 = [](ByteArrayReader& r) { r.readMPINT32(); };
    const Read uint64 = [](ByteArrayReader& r) { r.readUINT64(); };
    const struct {
        const char* name;
        const char* hex;
        Read read;
        const char* message;
        size_t availableAfter;
    } CASES[] = {
        {"StringBodyCut", "00 00 00 05 61 62", binary, "Unexpected length of 5 bytes exceeds available data of 2 bytes", 2},
        {"StringTopBitLength", "80 00 00 00", binary,
         "Unexpected length of 2147483648 bytes exceeds available data of 0 bytes", 0},
        {"StringMaxLength", "ff ff ff ff 61 62 63", binary,
         "Unexpected length of 4294967295 bytes exceeds available data of 3 bytes", 3},
        {"ViewBodyCut", "00 00 00 02 61", view, "Unexpected length of 2 bytes exceeds available data of 1 bytes", 1},
        {"TextBodyCut", "00 00 00 04 c3 a9", text, "Unexpected length of 4 bytes exceeds available data of 2 bytes", 2},
        {"MpintBodyCut", "00 00 00 02 00", mpint, "Unexpected length of 2 bytes exceeds available data of 1 bytes", 1},
        {"MpintTopBitLength", "80 00 00 01 ff", mpint,
         "Unexpected length of 2147483649 bytes exceeds available data of 1 bytes", 1},
        // 17 bits need 3 bytes; the message names the byte count, not the bits.
        {"BitCountCut", "00 00 00 11 01 ff", mpint32, "Unexpected length of 3 bytes exceeds available data of 2 bytes", 2},
        {"BitCountMax", "ff ff ff ff", mpint32, "Unexpected length of 536870912 bytes exceeds available data of 0 bytes", 0},
        // Not a length field, and nothing is consumed at all.
        {"Uint64Cut", "01 02 03 04 05 06 07", uint64, "Unexpected length of 8 bytes exceeds available data of 7 bytes", 7},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        try {
            c.read(r);
            ADD_FAILURE() << "no failure";
        } catch (const EOFException&) {
            // This handler stands before the one for IOException, so that an end of file is not
            // taken for the length check.
            ADD_FAILURE() << "end-of-file instead of the length check";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(r.available(), c.availableAfter);
        if (c.availableAfter > 0) {
            // For StringBodyCut this is bytes[6 - 2], the 0x61 right after the length field.
            EXPECT_EQ(r.read(), bytes[bytes.size() - c.availableAfter]); // still usable
        }
    }
}

// A length field cut short counts as an integer here: three of its four bytes give an end of file,
// not the message about an unexpected length.
TEST(ByteArrayReaderTest, ShortIntegersEndTheStreamWithEndOfFile) {
    using Read = std::function<void(ByteArrayReader&)>;
    const struct {
        const char* name;
        const char* hex;
        Read read;
    } CASES[] = {
        {"IntCut", "01 02 03", [](ByteArrayReader& r) { r.readInt(); }},
        {"IntEmpty", "", [](ByteArrayReader& r) { r.readInt(); }},
        {"Uint32Cut", "01", [](ByteArrayReader& r) { r.readUINT32(); }},
        {"ShortCut", "01", [](ByteArrayReader& r) { r.readShort(); }},
        {"StringLengthCut", "00 00 00", [](ByteArrayReader& r) { r.readBinaryString(); }},
        {"TextLengthCut", "00 00", [](ByteArrayReader& r) { r.readString(); }},
        {"MpintLengthCut", "00", [](ByteArrayReader& r) { r.readBigInteger(); }},
        {"BitCountCut", "00 00 01", [](ByteArrayReader& r) { r.readMPINT32(); }},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        try {
            c.read(r);
            ADD_FAILURE() << "no failure";
        } catch (const EOFException& e) {
            EXPECT_STREQ(e.what(), "");
        }
        EXPECT_EQ(r.available(), 0u); // what was left is consumed
        EXPECT_EQ(r.read(), -1);
    }
}

TEST(ByteArrayReaderTest, ReadsStringsInPlaceOrAsCopies) {
    const auto bytes = fromHex("00 00 00 03 61 62 63 00 00 00 00 00 00 00 02 ff 00");
    ByteArrayReader r(bytes);
    EXPECT_EQ(toHex(r.readBinaryString()), "61 62 63");
    EXPECT_TRUE(r.readBinaryString().empty());
    // The first two fields take 7 and 4 bytes, then comes the third length, so its body starts at
    // 7 + 4 + 4 = 15. The view is valid only as long as bytes is.
    const auto view = r.readBinaryStringView();
    EXPECT_EQ(view.data(), bytes.data() + 15); // no copy
    EXPECT_EQ(toHex(view), "ff 00");
    EXPECT_EQ(r.available(), 0u);
}

// Bad bytes become U+FFFD, and the rows fix how many: c3 28 gives one and keeps the 28, e2 82 cut
// at the end gives one for both bytes, but c0 af and ed a0 80 give one for each byte.
TEST(ByteArrayReaderTest, DecodesTextWithReplacementNeverFailing) {
    const struct {
        const char* name;
        const char* hex;
        const char* charset; // null: the shared one
        std::string text;
    } CASES[] = {
        {"Utf8", "00 00 00 0a 61 c3 a9 e2 82 ac f0 9f 98 80", nullptr, "a\u00e9\u20ac\U0001F600"},
        {"Empty", "00 00 00 00", nullptr, ""},
        {"NamedUtf8", "00 00 00 02 c3 a9", "UTF-8", "\u00e9"},
        {"BadContinuation", "00 00 00 02 c3 28", nullptr, "\uFFFD("},
        {"LoneContinuation", "00 00 00 01 80", nullptr, "\uFFFD"},
        {"Overlong", "00 00 00 02 c0 af", nullptr, "\uFFFD\uFFFD"},
        {"Surrogate", "00 00 00 03 ed a0 80", nullptr, "\uFFFD\uFFFD\uFFFD"},
        {"CutAtEnd", "00 00 00 03 61 e2 82", nullptr, "a\uFFFD"},
        {"Latin1", "00 00 00 02 e9 41", "ISO-8859-1", "\u00e9A"},
        {"Ascii", "00 00 00 02 e9 41", "US-ASCII", "\uFFFDA"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        ByteArrayReader r(bytes);
        // A null charset takes the overload without a name, which uses the shared charset; the
        // rows without a name therefore rely on UTF-8 being in place.
        EXPECT_EQ(c.charset ? r.readString(c.charset) : r.readString(), c.text);
        EXPECT_EQ(r.available(), 0u);
    }
}

TEST(ByteArrayReaderTest, UnknownCharsetFailsWithItsNameOnlyWhileEncodingIsOn) {
    // The test ends with Latin-1 as the shared charset, so the guard has to put UTF-8 back.
    CharsetGuard guard;
    const auto bytes = fromHex("00 00 00 02 c3 a9");
    {
        ByteArrayReader r(bytes);
        try {
            r.readString("x-no-such-charset");
            ADD_FAILURE() << "no failure";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "x-no-such-charset");
        }
        EXPECT_EQ(r.available(), bytes.size()); // the name is checked before anything is read
    }
    // Setting an unknown name does not throw. It empties the shared name and turns encoding off,
    // and from then on names passed to readString are not looked at.
    ByteArrayReader::setCharsetEncoding("x-no-such-charset");
    EXPECT_EQ(ByteArrayReader::getCharsetEncoding(), "");
    EXPECT_FALSE(ByteArrayReader::isEncodingEnabled());
    {
        ByteArrayReader r(bytes);
        EXPECT_EQ(r.readString("ISO-8859-1"), "\u00e9"); // switch off: UTF-8 whatever the name
        r.reset();
        EXPECT_EQ(r.readString("x-no-such-charset"), "\u00e9");
    }
    ByteArrayReader::setCharsetEncoding("iso-8859-1");
    EXPECT_EQ(ByteArrayReader::getCharsetEncoding(), "iso-8859-1");
    EXPECT_TRUE(ByteArrayReader::isEncodingEnabled());
    ByteArrayReader r(bytes);
    EXPECT_EQ(r.readString(), "\u00c3\u00a9"); // the shared charset is now Latin-1
}

TEST(ByteArrayReaderTest, StaticReadIntChecksTheIndexRange) {
    const auto bytes = fromHex("00 00 00 01 ff ff ff fe");
    EXPECT_EQ(ByteArrayReader::readInt(bytes, 0), 1);
    EXPECT_EQ(ByteArrayReader::readInt(bytes, 4), 4294967294);
    EXPECT_THROW(ByteArrayReader::readInt(bytes, 5), std::out_of_range);
    // Adding 4 to this index wraps around to 2, so a check on the sum alone would let it through.
    EXPECT_THROW(ByteArrayReader::readInt(bytes, std::numeric_limits<size_t>::max() - 1), std::out_of_range);
}

TEST(ByteArrayReaderTest, StreamOperationsStayInsideTheData) {
    const auto bytes = fromHex("01 02 03 04 05 06");
    ByteArrayReader r(bytes);
    EXPECT_EQ(r.read(), 1);
    std::vector<uint8_t> buf(4, 0xee);
    EXPECT_EQ(r.read(buf, 1, 2), 2);
    EXPECT_EQ(toHex(buf), "ee 02 03 ee");
    // 3 + 2 exceeds the 4 bytes of buf. The refused call takes nothing from the reader, so the
    // mark below is set at position 3, before 04.
    EXPECT_THROW(r.read(buf, 3, 2), std::out_of_range);
    r.mark();
    EXPECT_EQ(r.skip(-1), 0);
    EXPECT_EQ(r.skip(1), 1);
    EXPECT_EQ(r.read(buf), 2); // fewer than asked at the end, no failure
    EXPECT_EQ(toHex(buf), "05 06 03 ee");
    EXPECT_EQ(r.read(buf), -1);
    EXPECT_EQ(r.read(), -1);
    EXPECT_EQ(r.skip(10), 0);
    // Back to the mark, not to the start: 04 05 06 are available again.
    r.reset();
    EXPECT_EQ(r.available(), 3u);
    EXPECT_EQ(r.skip(std::numeric_limits<int64_t>::max()), 3);
}

TEST(ByteArrayReaderTest, WindowIsClampedToTheArrayAndResetReturnsToItsStart) {
    const auto bytes = fromHex("00 00 00 01 61 ff ff");
    ByteArrayReader r(bytes, 0, 5); // the trailing ff ff lie outside
    EXPECT_EQ(r.readString(), "a");
    EXPECT_EQ(r.available(), 0u);
    // The window is cut to the 7 bytes there are, which leaves 7 - 4 = 3. position() counts from
    // the start of the array, so reset() without a mark gives 4 and not 0.
    ByteArrayReader inner(bytes, 4, 100);
    EXPECT_EQ(inner.available(), 3u);
    EXPECT_EQ(inner.read(), 0x61);
    inner.reset();
    EXPECT_EQ(inner.position(), 4u);
    ByteArrayReader past(bytes, 100, 5);
    EXPECT_EQ(past.available(), 0u);
    EXPECT_EQ(past.read(), -1);
    // Start plus length would wrap to 5, an end before the start.
    ByteArrayReader huge(bytes, 6, std::numeric_limits<size_t>::max()); // no overflow on start + length
    EXPECT_EQ(huge.available(), 1u);
}

TEST(ByteArrayReaderTest, ReadFullyCopiesExactlyOrConsumesNothing) {
    const auto bytes = fromHex("01 02 03");
    ByteArrayReader r(bytes);
    std::vector<uint8_t> buf(4, 0);
    try {
        r.readFully(buf);
        ADD_FAILURE() << "no failure";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Unexpected length of 4 bytes exceeds available data of 3 bytes");
    }
    EXPECT_EQ(r.available(), 3u);
    // The range of buf is checked too: 2 bytes are there to read, but 3 + 2 exceeds its size of 4.
    EXPECT_THROW(r.readFully(buf, 3, 2), std::out_of_range);
    EXPECT_THROW(r.readFully(buf, 0, std::numeric_limits<size_t>::max()), std::out_of_range); // "negative"
    EXPECT_EQ(r.available(), 3u);
    // Fills buf from index 1, which leaves the first 00 alone and empties the reader.
    r.readFully(buf, 1, 3);
    EXPECT_EQ(toHex(buf), "00 01 02 03");
    r.readFully(std::span<uint8_t>{}); // zero bytes at the end is fine
}

TEST(ByteArrayReaderTest, OwningReaderKeepsItsBytesAcrossMoves) {
    ByteArrayReader first(fromHex("00 00 00 02 68 69 00 00 00 01"));
    EXPECT_EQ(first.readString(), "hi");
    // The move takes the position along with the bytes: the next read is the integer after "hi".
    ByteArrayReader second(std::move(first));
    EXPECT_EQ(second.readInt(), 1);
    EXPECT_EQ(first.available(), 0u); // NOLINT(bugprone-use-after-move): moved-from is empty
    ByteArrayReader third(fromHex("07"));
    third = std::move(second);
    // Gives second other bytes after its own went to third. The reset that follows returns third
    // to the start of its data, where "hi" must still be intact.
    second = ByteArrayReader(fromHex("09"));
    EXPECT_EQ(second.read(), 9);
    third.reset();
    EXPECT_EQ(third.readString(), "hi");
}

TEST(ByteArrayReaderTest, ParsesAMessageFieldByField) {
    // A KEXDH_REPLY-shaped payload: byte 31, string K_S, mpint f, string signature.
    const auto bytes = fromHex("1f 00 00 00 0b 73 73 68 2d 65 64 32 35 35 31 39 00 00 00 02 00 80 00 00 00 01 5a");
    ByteArrayReader r(bytes);
    EXPECT_EQ(r.read(), 31);
    EXPECT_EQ(r.readString(), "ssh-ed25519");
    // The leading 00 keeps the number positive; the byte 80 alone has its top bit, the sign, set.
    EXPECT_EQ(r.readBigInteger(), BigInteger(128));
    EXPECT_EQ(toHex(r.readBinaryString()), "5a");
    EXPECT_EQ(r.available(), 0u);
}

} // namespace
} // namespace common::util
