/*
 * Checks the reading and writing of DER as tag, length and content. A reader steps through bytes
 * in order: assertByte consumes a tag, then getData reads a length and returns that many bytes,
 * and a new reader on those bytes goes one level deeper. A writer works from the inside out, since
 * a length can be written only when its content is complete. The last two tests check both against
 * the openssl command and are skipped where it is not installed.
 */
#include "common/util/SimpleASNReader.hpp"
#include "common/util/SimpleASNWriter.hpp"

#include "CommandSupport.hpp"
#include "HexSupport.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace common::util {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

// A first byte below 80 is the length itself; otherwise its low seven bits tell how many length
// bytes follow, high byte first. So 82 01 00 means two bytes, 01 00, which is 256.
TEST(SimpleASNReaderTest, ReadsDefiniteLengths) {
    const struct {
        const char* hex;
        int32_t length;
    } CASES[] = {
        {"00", 0},
        {"05", 5},
        {"7f", 127},
        {"81 80", 128},
        {"81 05", 5}, // not the shortest form, read all the same
        {"82 01 00", 256},
        {"83 01 00 00", 65536},
        {"84 7f ff ff ff", 2147483647},
        {"84 ff ff ff ff", -1}, // held in 32 signed bits; getData refuses it
        {"80", 0},              // the indefinite form is not read as such
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.hex);
        const auto bytes = fromHex(c.hex);
        SimpleASNReader r(bytes);
        EXPECT_EQ(r.getLength(), c.length);
        // Exactly the length bytes are consumed, nothing of what would follow.
        EXPECT_EQ(r.available(), 0u);
    }
}

// The message gives both values in hex without leading zeros, so 0a appears as "a".
TEST(SimpleASNReaderTest, AssertByteNamesBothBytesAndConsumesTheByte) {
    const auto bytes = fromHex("31 0a");
    SimpleASNReader r(bytes);
    try {
        r.assertByte(0x30);
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Assertion failed, next byte value is 31 instead of asserted 30");
    }
    // The byte is gone even though the check failed, so a caller cannot try another tag on it.
    EXPECT_EQ(r.position(), 1u);
    try {
        r.assertByte(0x02);
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Assertion failed, next byte value is a instead of asserted 2");
    }
    // Both bytes are used up by the failed checks, and reading past the end throws too.
    EXPECT_THROW(r.getByte(), IOException);
}

TEST(SimpleASNReaderTest, RefusesMalformedContent) {
    const struct {
        const char* name;
        const char* hex; // a tag, then what getData reads
    } CASES[] = {
        {"NoTag", ""},
        {"NoLength", "04"},
        {"ContentPastEnd", "02 05 01 02 03 04"},
        {"LongFormContentPastEnd", "04 82 01 00 00"},
        {"LengthBytesCut", "04 82 01"},
        {"FiveLengthBytes", "04 85 00 00 00 00 01 00"},
        {"MaximalLengthBytes", "04 ff 00"},
        {"NegativeLength", "04 84 80 00 00 00 00"},
        {"HugeLength", "04 84 7f ff ff ff 00"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        SimpleASNReader r(bytes);
        // Asserts the input's own first byte, so that the tag matches and the failure comes from
        // getData. With no input at all, assertByte already throws.
        EXPECT_THROW({
            r.assertByte(bytes.empty() ? 0 : bytes[0]);
            r.getData();
        }, IOException);
    }
}

TEST(SimpleASNReaderTest, IndefiniteLengthReadsAsEmptyContent) {
    const auto bytes = fromHex("30 80 02 01 07 00 00");
    SimpleASNReader r(bytes);
    r.assertByte(0x30);
    // 80 announces zero length bytes, so the length is 0 and no search for an end marker takes
    // place.
    EXPECT_TRUE(r.getData().empty());
    // The would-be content is left for the caller's next tag check.
    r.assertByte(0x02);
    EXPECT_EQ(toHex(r.getData()), "07");
}

// Covers both sides of each step in size: 127 fits in one byte and 128 needs 81 80, while 255
// needs one length byte and 256 two.
TEST(SimpleASNWriterTest, WritesTheShortestDefiniteLength) {
    const struct {
        std::size_t length;
        const char* hex;
    } CASES[] = {
        {0, "00"},
        {127, "7f"},
        {128, "81 80"},
        {255, "81 ff"},
        {256, "82 01 00"},
        {65535, "82 ff ff"},
        {65536, "83 01 00 00"},
        {0xffffff, "83 ff ff ff"},
        {0x1000000, "84 01 00 00 00"},
        {0xffffffff, "84 ff ff ff ff"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.hex);
        SimpleASNWriter w;
        w.writeLength(c.length);
        const auto bytes = w.toByteArray();
        EXPECT_EQ(toHex(bytes), c.hex);
        // Above 0x7fffffff the reader's signed result would turn negative, so only lengths that
        // fit are read back.
        if (c.length <= 0x7fffffff) {
            SimpleASNReader r(bytes);
            EXPECT_EQ(r.getLength(), static_cast<int32_t>(c.length));
        }
    }
    SimpleASNWriter w;
    // 2^32 is the first length that needs five bytes, and it must be refused instead of cut to its
    // low 32 bits.
    EXPECT_THROW(w.writeLength(0x100000000), IllegalArgumentException);
}

// A SEQUENCE of an INTEGER and OCTET STRINGs whose lengths take each form.
std::vector<uint8_t> sampleStructure(const std::vector<std::size_t>& sizes) {
    // The content goes into a writer of its own, because the SEQUENCE's length comes before it and
    // is known only at the end.
    SimpleASNWriter body;
    body.writeByte(0x02);
    // writeData adds the length itself: this gives 03 01 00 01, the INTEGER 65537.
    body.writeData(fromHex("01 00 01"));
    for (std::size_t n : sizes) {
        body.writeByte(0x04);
        // The fill byte is the size cut to eight bits; for 300 it is 2c.
        body.writeData(std::vector<uint8_t>(n, static_cast<uint8_t>(n)));
    }
    SimpleASNWriter out;
    out.writeByte(0x30);
    out.writeData(body.toByteArray());
    return out.toByteArray();
}

TEST(SimpleASNWriterTest, WritesDerThatOpenSslParses) {
    if (!testsupport::haveCommand("openssl")) GTEST_SKIP() << "openssl is not installed";
    testsupport::ScratchDirectory dir;
    // The sizes need headers of 2, 2, 3, 4 and 5 bytes, tag included; the empty string is a case
    // of its own.
    const std::vector<std::size_t> sizes = {0, 5, 200, 300, 70000};
    const auto der = sampleStructure(sizes);
    testsupport::writeFile(dir / "sample.der", der);
    const auto parsed = testsupport::runCommand("openssl asn1parse -inform DER -in " + (dir / "sample.der").string());
    ASSERT_TRUE(parsed);

    // Each line: offset, depth, header length, content length, kind.
    const std::regex line(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s*(\S+))");
    std::vector<std::string> seen;
    std::istringstream in(*parsed);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, line)) << text;
        // Keeps depth, header length, content length and kind. The offset is left out, as it
        // follows from the lengths before it.
        seen.push_back(m[2].str() + " " + m[3].str() + " " + m[4].str() + " " + m[6].str());
    }
    // The content is 5 + 2 + 7 + 203 + 304 + 70005 = 70526 bytes, which takes three length bytes.
    const std::size_t total = der.size() - 5; // tag, 0x83 and three length bytes
    const std::vector<std::string> expected = {
        "0 5 " + std::to_string(total) + " SEQUENCE",
        "1 2 3 INTEGER",
        "1 2 0 OCTET",
        "1 2 5 OCTET",
        "1 3 200 OCTET",
        "1 4 300 OCTET",
        "1 5 70000 OCTET",
    };
    EXPECT_EQ(seen, expected);
    // The list above shows only sizes and kinds; this checks that the INTEGER's value came through
    // as well.
    EXPECT_NE(parsed->find("INTEGER           :010001"), std::string::npos) << *parsed;
}

TEST(SimpleASNReaderTest, ReadsWhatOpenSslWrites) {
    if (!testsupport::haveCommand("openssl")) GTEST_SKIP() << "openssl is not installed";
    testsupport::ScratchDirectory dir;
    // Returns a string, ready to be joined into a command line.
    const auto path = [&](const char* name) { return (dir / name).string(); };

    // A lone INTEGER from a generator string.
    ASSERT_TRUE(testsupport::runCommand("openssl asn1parse -genstr INTEGER:0x1234567890 -noout -out " +
                                        path("int.der") + " >/dev/null"));
    const auto integer = testsupport::readFile(dir / "int.der");
    SimpleASNReader one(integer);
    one.assertByte(0x02);
    // The top byte 12 is below 80, so the INTEGER needs no leading 00.
    EXPECT_EQ(toHex(one.getData()), "12 34 56 78 90");
    EXPECT_EQ(one.available(), 0u);

    // A P-256 key as SEC1 ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING d,
    // [0] { OID }, [1] { BIT STRING point } }.
    ASSERT_TRUE(testsupport::runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                                        "-outform DER -out " + path("ec.der") + " 2>/dev/null"));
    const auto sec1 = testsupport::readFile(dir / "ec.der");
    SimpleASNReader outer(sec1);
    outer.assertByte(0x30);
    const auto body = outer.getData();
    // The SEQUENCE is the whole file, with nothing after it.
    EXPECT_EQ(outer.available(), 0u);
    SimpleASNReader r(body);
    r.assertByte(0x02);
    EXPECT_EQ(toHex(r.getData()), "01");
    r.assertByte(0x04);
    // Kept for the PKCS#8 check below, which must find the same private number.
    const auto scalar = r.getData();
    EXPECT_EQ(scalar.size(), 32u);
    r.assertByte(0xa0);
    EXPECT_EQ(toHex(r.getData()), "06 08 2a 86 48 ce 3d 03 01 07"); // prime256v1
    r.assertByte(0xa1);
    SimpleASNReader point(r.getData());
    point.assertByte(0x03);
    const auto bits = point.getData();
    // One byte for the count of unused bits, one for the point's form, then two coordinates of 32
    // bytes each: 1 + 1 + 64 = 66.
    ASSERT_EQ(bits.size(), 66u);
    EXPECT_EQ(toHex(std::span(bits).first(2)), "00 04"); // no unused bits, uncompressed point
    EXPECT_EQ(r.available(), 0u);

    // The same key as PKCS#8, whose outer length takes the 0x81 form:
    // SEQUENCE { INTEGER 0, SEQUENCE { OID, OID }, OCTET STRING { the SEC1 key less its parameters } }.
    ASSERT_TRUE(testsupport::runCommand("openssl pkcs8 -topk8 -nocrypt -inform DER -outform DER -in " +
                                        path("ec.der") + " -out " + path("ec8.der")));
    const auto pkcs8 = testsupport::readFile(dir / "ec8.der");
    ASSERT_GT(pkcs8.size(), 3u);
    // Makes sure that this key really takes the long form with one length byte; otherwise the
    // reads below would not exercise it.
    EXPECT_EQ(pkcs8[1], 0x81);
    SimpleASNReader info(pkcs8);
    info.assertByte(0x30);
    SimpleASNReader fields(info.getData());
    fields.assertByte(0x02);
    EXPECT_EQ(toHex(fields.getData()), "00");
    fields.assertByte(0x30);
    const auto algorithm = fields.getData();
    // Only the first OID is checked, 9 bytes with its tag and length; the curve's OID follows it.
    EXPECT_EQ(toHex(std::span(algorithm).first(9)), "06 07 2a 86 48 ce 3d 02 01"); // id-ecPublicKey
    fields.assertByte(0x04);
    // The OCTET STRING holds a complete DER structure, so its content gets a reader of its own.
    SimpleASNReader wrapped(fields.getData());
    wrapped.assertByte(0x30);
    SimpleASNReader key(wrapped.getData());
    key.assertByte(0x02);
    EXPECT_EQ(toHex(key.getData()), "01");
    key.assertByte(0x04);
    // Matches the number read from the SEC1 file, so both encodings were taken apart correctly.
    EXPECT_EQ(key.getData(), scalar);
    EXPECT_EQ(fields.available(), 0u);

    // An RSA key's SEQUENCE has a two-byte length.
    ASSERT_TRUE(testsupport::runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
                                        "-outform DER -out " + path("rsa.der") + " 2>/dev/null"));
    const auto rsa = testsupport::readFile(dir / "rsa.der");
    ASSERT_GT(rsa.size(), 4u);
    EXPECT_EQ(rsa[1], 0x82);
    SimpleASNReader whole(rsa);
    whole.assertByte(0x30);
    // The header is 4 bytes: the tag, 0x82 and two length bytes. The rest of the file is content.
    EXPECT_EQ(whole.getData().size(), rsa.size() - 4);
}

} // namespace
} // namespace common::util
