/*
 * Checks the MD5, SHA-1 and SHA-2 digest classes against published hashes, and checks that their
 * feeding methods add exactly the SSH wire encodings. A digest gathers input through its put
 * methods until doFinal returns the hash and starts a new message; reset starts one without a
 * result. Since the bytes fed cannot be read back, the encoding tests compare the hash with that
 * of the expected bytes fed plainly. The remaining tests cover the factories' names and lengths,
 * the provider, and the refusal of unknown algorithms and bad ranges.
 */
#include "common/ssh/components/jce/AbstractDigest.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/MD5Digest.hpp"
#include "common/ssh/components/jce/SHA1Digest.hpp"
#include "common/ssh/components/jce/SHA256Digest.hpp"
#include "common/ssh/components/jce/SHA384Digest.hpp"
#include "common/ssh/components/jce/SHA512Digest.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using common::util::BigInteger;
using testsupport::fromHex;
using testsupport::toHex;

// Copies the characters as raw bytes, without a length prefix or a terminating zero.
std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Brings expected hex into the format toHex prints, so that table entries written with or without
// spaces compare equal to computed ones.
std::string hexOf(std::string_view compactHex) { return toHex(fromHex(compactHex)); }

const char* const ABC = "abc";
const char* const EMPTY = "";
// These 56 bytes (448 bits) fit one 64-byte block, but the padding byte and the 8-byte length make
// 65, which forces a second block.
const char* const TWO_BLOCKS_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for the 128-byte blocks of SHA-384 and SHA-512: 112 bytes plus the padding byte
// and a 16-byte length make 129.
const char* const TWO_BLOCKS_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// FIPS 180-4 examples (as RFC 6234 lists them) and the RFC 1321 test suite.
const struct {
    const char* name;
    // A maker rather than a digest, so each row gets a fresh object with no input left from
    // another row.
    std::function<std::unique_ptr<Digest>()> make;
    const char* message;
    const char* hash;
} VECTORS[] = {
    {"MD5Empty", [] { return std::make_unique<MD5Digest>(); }, EMPTY, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5A", [] { return std::make_unique<MD5Digest>(); }, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5Abc", [] { return std::make_unique<MD5Digest>(); }, ABC, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5MessageDigest", [] { return std::make_unique<MD5Digest>(); }, "message digest",
     "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5Alphabet", [] { return std::make_unique<MD5Digest>(); }, "abcdefghijklmnopqrstuvwxyz",
     "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5Digits", [] { return std::make_unique<MD5Digest>(); },
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"SHA1Abc", [] { return std::make_unique<SHA1Digest>(); }, ABC, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1Empty", [] { return std::make_unique<SHA1Digest>(); }, EMPTY, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA1TwoBlocks", [] { return std::make_unique<SHA1Digest>(); }, TWO_BLOCKS_448,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA256Abc", [] { return std::make_unique<SHA256Digest>(); }, ABC,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256Empty", [] { return std::make_unique<SHA256Digest>(); }, EMPTY,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA256TwoBlocks", [] { return std::make_unique<SHA256Digest>(); }, TWO_BLOCKS_448,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA384Abc", [] { return std::make_unique<SHA384Digest>(); }, ABC,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA384Empty", [] { return std::make_unique<SHA384Digest>(); }, EMPTY,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"SHA384TwoBlocks", [] { return std::make_unique<SHA384Digest>(); }, TWO_BLOCKS_896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"SHA512Abc", [] { return std::make_unique<SHA512Digest>(); }, ABC,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA512Empty", [] { return std::make_unique<SHA512Digest>(); }, EMPTY,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"SHA512TwoBlocks", [] { return std::make_unique<SHA512Digest>(); }, TWO_BLOCKS_896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
};

TEST(DigestTest, MatchesPublishedVectors) {
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.name);
        auto d = v.make();
        d->putBytes(bytesOf(v.message));
        EXPECT_EQ(toHex(d->doFinal()), hexOf(v.hash));
    }
}

TEST(DigestTest, FeedingInPiecesHashesTheWholeMessage) {
    // FIPS 180-4's million a's, fed in uneven pieces through every feeding form.
    const std::vector<uint8_t> block(1000, 'a');
    // Two digests share the loop so that each can take the pieces in a different order and through
    // different overloads.
    SHA1Digest sha1;
    SHA256Digest sha256;
    for (int i = 0; i < 1000; ++i) {
        // 999 bytes and then one more make 1000 a round, so 1000 rounds give the million. As 1000
        // is 15 * 64 + 40, the rounds start at varying positions within the 64-byte block, which
        // exercises the carrying over of partial blocks.
        sha1.putBytes(block, 0, 999);
        sha1.putByte('a');
        // Offset 1 with length 999 ends exactly at the end of the 1000-byte array, the furthest a
        // range may reach.
        sha256.putBytes(block, 1, 999);
        // The overload without an offset takes a span, here the one byte that completes the
        // round's 1000.
        sha256.putBytes(std::span<const uint8_t>(block).first(1));
    }
    EXPECT_EQ(toHex(sha1.doFinal()), hexOf("34aa973cd4c4daa4f61eeb2bdbad27316534016f"));
    EXPECT_EQ(toHex(sha256.doFinal()), hexOf("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

// What each feeder puts into the hash: exactly RFC 4251's encodings, the same bytes
// ByteArrayWriter writes for the message the peer hashes.
const struct {
    const char* name;
    // feed and write must describe the same value; one goes to the digest and the other to the
    // writer.
    std::function<void(Digest&)> feed;
    std::function<void(common::util::ByteArrayWriter&)> write;
    // The expected encoding, length prefix included. For the mpint 128 a lone 80 would read as
    // negative, so a zero byte goes first and the length is 2. For -deadbeef the two's complement
    // 21 52 41 11 has a clear top bit, so ff goes first and the length is 5.
    const char* bytes;
} FEEDERS[] = {
    {"EmptyString", [](Digest& d) { d.putString(""); },
     [](common::util::ByteArrayWriter& w) { w.writeString(""); }, "00 00 00 00"},
    {"StringCountsUtf8Bytes", [](Digest& d) { d.putString("\xc3\xa9"); },
     [](common::util::ByteArrayWriter& w) { w.writeString("\xc3\xa9"); }, "00 00 00 02 c3 a9"},
    {"AsciiString", [](Digest& d) { d.putString("ssh-rsa"); },
     [](common::util::ByteArrayWriter& w) { w.writeString("ssh-rsa"); }, "00 00 00 07 73 73 68 2d 72 73 61"},
    {"Mpint127", [](Digest& d) { d.putBigInteger(BigInteger(127)); },
     [](common::util::ByteArrayWriter& w) { w.writeBigInteger(BigInteger(127)); }, "00 00 00 01 7f"},
    {"Mpint128GetsALeadingZero", [](Digest& d) { d.putBigInteger(BigInteger(128)); },
     [](common::util::ByteArrayWriter& w) { w.writeBigInteger(BigInteger(128)); }, "00 00 00 02 00 80"},
    {"MpintZeroHasNoBytes", [](Digest& d) { d.putBigInteger(BigInteger(0)); },
     [](common::util::ByteArrayWriter& w) { w.writeBigInteger(BigInteger(0)); }, "00 00 00 00"},
    {"MpintMinusOne", [](Digest& d) { d.putBigInteger(BigInteger(-1)); },
     [](common::util::ByteArrayWriter& w) { w.writeBigInteger(BigInteger(-1)); }, "00 00 00 01 ff"},
    {"MpintRfc4251Example", [](Digest& d) { d.putBigInteger(BigInteger::fromHex("9a378f9b2e332a7")); },
     [](common::util::ByteArrayWriter& w) { w.writeBigInteger(BigInteger::fromHex("9a378f9b2e332a7")); },
     "00 00 00 08 09 a3 78 f9 b2 e3 32 a7"},
    {"MpintNegativeRfc4251Example", [](Digest& d) { d.putBigInteger(BigInteger::fromHex("-deadbeef")); },
     [](common::util::ByteArrayWriter& w) { w.writeBigInteger(BigInteger::fromHex("-deadbeef")); },
     "00 00 00 05 ff 21 52 41 11"},
    {"IntMinusOne", [](Digest& d) { d.putInt(-1); }, [](common::util::ByteArrayWriter& w) { w.writeInt(-1); },
     "ff ff ff ff"},
    {"IntBigEndian", [](Digest& d) { d.putInt(0x01020304); },
     [](common::util::ByteArrayWriter& w) { w.writeInt(0x01020304); }, "01 02 03 04"},
    {"IntUnsignedMaximum", [](Digest& d) { d.putInt(4294967295LL); },
     [](common::util::ByteArrayWriter& w) { w.writeInt(4294967295LL); }, "ff ff ff ff"},
    {"ByteAndRange",
     [](Digest& d) {
         d.putByte(0x41);
         // Offset 1 and length 2 pick "yz" out of "xyzw", so the last argument is a count and not
         // an end index.
         d.putBytes(bytesOf("xyzw"), 1, 2);
     },
     [](common::util::ByteArrayWriter& w) {
         // The writer gets the chosen bytes directly, with no length prefix, as putByte and
         // putBytes add none either.
         w.write(0x41);
         w.write(bytesOf("yz"));
     },
     "41 79 7a"},
};

TEST(DigestTest, FeedersHashTheWireEncodings) {
    for (const auto& f : FEEDERS) {
        SCOPED_TRACE(f.name);
        common::util::ByteArrayWriter w;
        f.write(w);
        // An ASSERT, so a wrong table row or writer ends the test here instead of showing up below
        // as a digest fault.
        ASSERT_EQ(toHex(w.toByteArray()), hexOf(f.bytes)); // the writer agrees with the table

        SHA256Digest fed;
        f.feed(fed);
        // Hashes the expected bytes with no encoding step. Equal hashes mean that the feeder added
        // the same bytes, prefix included.
        SHA256Digest plain;
        plain.putBytes(fromHex(f.bytes));
        EXPECT_EQ(toHex(fed.doFinal()), toHex(plain.doFinal()));
    }
}

TEST(DigestTest, DoFinalAndResetStartANewMessage) {
    const std::string emptyHash = hexOf("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    SHA256Digest d;
    d.putBytes(bytesOf(ABC));
    EXPECT_EQ(toHex(d.doFinal()), hexOf("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // The first doFinal must have cleared the state; if "abc" were still held, this would not be
    // the hash of the empty message.
    EXPECT_EQ(toHex(d.doFinal()), emptyHash); // nothing fed since

    d.putBytes(bytesOf("discarded"));
    // reset has to drop input that was never finished, so the next hash is again that of the empty
    // message.
    d.reset();
    EXPECT_EQ(toHex(d.doFinal()), emptyHash);

    d.putBytes(bytesOf(ABC)); // usable again after both
    EXPECT_EQ(toHex(d.doFinal()), hexOf("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(DigestTest, FactoriesAnswerToTheirNamesInListingOrder) {
    // The order matters twice: lengths is matched to this array by index, and the names are
    // gathered in this order for the comparison at the end.
    const std::unique_ptr<DigestFactory> factories[] = {
        std::make_unique<MD5Digest::MD5DigestFactory>(), std::make_unique<SHA1Digest::SHA1DigestFactory>(),
        std::make_unique<SHA256Digest::SHA256DigestFactory>(), std::make_unique<SHA384Digest::SHA384DigestFactory>(),
        std::make_unique<SHA512Digest::SHA512DigestFactory>()};
    // Hash lengths in bytes, one for each factory above; a factory added there needs its length
    // here.
    const std::size_t lengths[] = {16, 20, 32, 48, 64};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(factories); ++i) {
        const auto& f = factories[i];
        EXPECT_TRUE(f->isEnabledByDefault());
        // Names are appended in the order getKeys gives them, so the final comparison also fixes
        // the order of a factory's own spellings, such as "SHA-1" before "SHA1".
        for (const auto& n : f->getKeys()) names.push_back(n);
        auto d = f->create();
        // A new digest can be finished without input, and the size of that hash shows which
        // algorithm the factory made.
        EXPECT_EQ(d->doFinal().size(), lengths[i]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"MD5", "SHA-1", "SHA1", "SHA-256", "SHA256", "SHA-384", "SHA384",
                                               "SHA-512", "SHA512"}));
}

TEST(DigestTest, ReportsItsProviderAndLength) {
    SHA384Digest d;
    // The length is in bytes: 384 bits / 8 = 48.
    EXPECT_EQ(d.getDigestLength(), 48u);
    // An ASSERT because the next line dereferences the optional, which must not happen when it is
    // empty.
    ASSERT_TRUE(d.getProvider().has_value());
    EXPECT_FALSE(d.getProvider()->empty());
}

TEST(DigestTest, RefusesAnUnknownAlgorithmAndABadRange) {
    try {
        AbstractDigest d("SHA-999");
        // Reached only if the constructor accepts the name; without it the test would pass when
        // nothing is thrown.
        FAIL() << "constructed";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
        // The message must contain the refused name, so that whoever reads the error can tell
        // which algorithm was asked for.
        EXPECT_NE(std::string(e.what()).find("SHA-999"), std::string::npos);
    }
    MD5Digest d;
    const auto data = bytesOf("abcd");
    // The range would end at 3 + 2 = 5, one past the four bytes.
    EXPECT_THROW(d.putBytes(data, 3, 2), common::util::IllegalArgumentException);
    // A length of zero does not excuse an offset beyond the end: 5 is refused, while 4 is accepted
    // below.
    EXPECT_THROW(d.putBytes(data, 5, 0), common::util::IllegalArgumentException);
    d.putBytes(data, 4, 0); // the empty range at the end is fine
    // The hash of the empty message shows that the two refused calls fed nothing, not even the
    // bytes that were within range.
    EXPECT_EQ(toHex(d.doFinal()), hexOf("d41d8cd98f00b204e9800998ecf8427e"));
}

} // namespace
} // namespace common::ssh::components::jce
