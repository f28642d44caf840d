/*
 * Checks AbstractHmac against published HMAC vectors, a digest computed directly with OpenSSL, and
 * its own refusals. The vector tables give a key, a message and an expected MAC. Since the base
 * takes a sequence number and a packet, not one message, the tests cut the first four bytes off
 * each message and pass them as the number. In each test a small subclass supplies init, which has
 * to succeed before generate, verify or verifyPieces can be used. Tags from generate are then
 * handed back to the verifying calls, whole, altered or shortened.
 */
#include "common/ssh/components/jce/AbstractHmac.hpp"

#include "common/ssh/SecurityLevel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using testsupport::fromHex;
using testsupport::toHex;
using Bytes = std::vector<uint8_t>;

// The base keyed with the whole key it is given and sending the whole HMAC, so
// published vectors of any key length run through its framing.
class WholeKeyHmac : public AbstractHmac {
public:
    // The MAC length is in bytes. The tests pass the full digest size, such as 20 for SHA-1, so no
    // tag is cut short.
    WholeKeyHmac(const std::string& platformName, int32_t macLength)
        : AbstractHmac(platformName, common::ssh::SecurityLevel::STRONG, 0, macLength, 42) {}
    std::string getAlgorithm() const override { return "whole-key"; }
    // Gives the key's own length as the length to use, so the 4 bytes of "Jefe" and an 80-byte key
    // both go in whole.
    void init(std::span<const uint8_t> key) override { initWithKeyBytes(key, key.size()); }
};

// The parentheses pick the count-and-value constructor; braces would ask for a list of two
// elements.
Bytes repeated(std::size_t n, uint8_t b) { return Bytes(n, b); }
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// Byte i holds i + 1, so counting(25) is 01 to 19 in hex. The cast wraps to 0 at the 256th byte.
Bytes counting(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i + 1);
    return out;
}

// One test case: the name labels failures, and key and data feed the HMAC whose leading bytes must
// equal mac.
struct Vector {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac; // hex; a prefix where the RFC gives only a truncated value
};

// The keys and data of RFC 2202 and RFC 2286 (MD5, SHA-1, RIPEMD-160).
std::vector<Vector> rfc2202(const char* const macs[7]) {
    // The zero-length keys of cases 1, 3 and 5 are placeholders, because their length depends on
    // the hash. Pass the result through sized() before use, or those cases run with an empty key.
    return {
        {"case1", repeated(0, 0), text("Hi There"), macs[0]},
        {"case2", text("Jefe"), text("what do ya want for nothing?"), macs[1]},
        {"case3", repeated(0, 0xaa), repeated(50, 0xdd), macs[2]},
        {"case4", counting(25), repeated(50, 0xcd), macs[3]},
        {"case5", repeated(0, 0x0c), text("Test With Truncation"), macs[4]},
        {"case6", repeated(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"), macs[5]},
        {"case7", repeated(80, 0xaa),
         text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"), macs[6]},
    };
}

// RFC 4231 (SHA-256, SHA-512); case 5 gives the first 128 bits only.
std::vector<Vector> rfc4231(const char* const macs[7]) {
    // These keys are complete and need no sized(). The 131-byte ones exceed the block of both
    // hashes, 64 bytes for SHA-256 and 128 for SHA-512, so both take the path that hashes the key
    // first.
    return {
        {"case1", repeated(20, 0x0b), text("Hi There"), macs[0]},
        {"case2", text("Jefe"), text("what do ya want for nothing?"), macs[1]},
        {"case3", repeated(20, 0xaa), repeated(50, 0xdd), macs[2]},
        {"case4", counting(25), repeated(50, 0xcd), macs[3]},
        {"case5", repeated(20, 0x0c), text("Test With Truncation"), macs[4]},
        {"case6", repeated(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"), macs[5]},
        {"case7", repeated(131, 0xaa),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
              "to be hashed before being used by the HMAC algorithm."),
         macs[6]},
    };
}

// RFC 2202's keys of cases 1, 3 and 5 are as long as the hash's output.
std::vector<Vector> sized(std::vector<Vector> vectors, std::size_t keyLength) {
    // Indexes 0, 2 and 4 are cases 1, 3 and 5, so the order of the table matters. The vectors came
    // in by value, which leaves the caller's copy unchanged.
    vectors[0].key = repeated(keyLength, 0x0b);
    vectors[2].key = repeated(keyLength, 0xaa);
    vectors[4].key = repeated(keyLength, 0x0c);
    return vectors;
}

// In each of these tables entry i belongs to case i + 1. The functions taking them see just a
// pointer, so a table with fewer than seven entries would be read past its end.
const char* const MD5_MACS[7] = {
    "9294727a3638bb1c13f48ef8158bfc9d", "750c783e6ab0b503eaa86e310a5db738", "56be34521d144c88dbb8c733f0e8b3f6",
    "697eaf0aca3a3aea3a75164746ffaa79", "56461ef2342edc00f9bab995690efd4c", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
    "6f630fad67cda0ee1fb1f562db3aa53e"};
const char* const SHA1_MACS[7] = {
    "b617318655057264e28bc0b6fb378c8ef146be00", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
    "125d7342b9ac11cd91a39af48aa17b4f63f175d3", "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
    "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04", "aa4ae5e15272d00e95705637ce8a3b55ed402112",
    "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"};
const char* const RIPEMD160_MACS[7] = {
    "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668", "dda6c0213a485a9e24f4742064a7f033b43c4069",
    "b0b105360de759960ab4f35298e116e295d8e7c1", "d5ca862f4d21d5e610e18b4cf1beb97a4365ecf4",
    "7619693978f91d90539ae786500ff3d8e0518e39", "6466ca07ac5eac29e1bd523e5ada7605b791fd8b",
    "69ea60798d71616cce5fd0871e23754cd75d5a0a"};
// The fifth entry has 32 hex digits, 16 bytes, against 32 bytes for the others; the comparison
// takes its length from the entry.
const char* const SHA256_MACS[7] = {
    "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
    "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
    "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
    "a3b6167473100ee06e0c796c2955552b",
    "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
    "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"};
// Each full MAC is 128 hex digits split over two adjacent literals that the compiler joins. A
// comma belongs after the second half; one between the halves would shift every later case.
const char* const SHA512_MACS[7] = {
    "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
    "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854",
    "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
    "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
    "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
    "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb",
    "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
    "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd",
    "415fad6271580a531d4179bc891d87a6",
    "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
    "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598",
    "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
    "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"};

// Reads the first four bytes with the most significant first, so "Hi T" becomes 0x48692054. The
// data must hold at least four bytes, as nothing checks it here. The casts keep the shifts
// unsigned; a leading 0xdd would otherwise reach the sign bit of an int.
uint32_t leading32(const Bytes& data) {
    return static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
           static_cast<uint32_t>(data[2]) << 8 | data[3];
}

TEST(AbstractHmacTest, PublishedVectorsThroughTheSequenceNumberFraming) {
    // Every message is at least 4 bytes: its first 4 go in as the sequence
    // number, the rest as the packet, which frames exactly the RFC's input.
    const struct {
        const char* platform;
        int32_t length;
        std::vector<Vector> vectors;
    } SUITES[] = {
        {"HmacMD5", 16, sized(rfc2202(MD5_MACS), 16)},
        {"HmacSha1", 20, sized(rfc2202(SHA1_MACS), 20)},
        {"HmacRipeMd160", 20, sized(rfc2202(RIPEMD160_MACS), 20)},
        {"HmacSha256", 32, rfc4231(SHA256_MACS)},
        {"HmacSha512", 64, rfc4231(SHA512_MACS)},
    };
    for (const auto& suite : SUITES) {
        SCOPED_TRACE(suite.platform);
        // One object serves the whole suite and is keyed again for each vector, so anything left
        // over from the previous key would show up as a wrong MAC.
        WholeKeyHmac mac(suite.platform, suite.length);
        for (const auto& v : suite.vectors) {
            SCOPED_TRACE(v.name);
            mac.init(v.key);
            // For "Hi There" this leaves "here", the other half having become the sequence number.
            const Bytes packet(v.data.begin() + 4, v.data.end());
            // The high 32 bits of the sequence number never enter the input.
            const uint64_t sequenceNo = (uint64_t{7} << 32) | leading32(v.data);
            // Sized for the whole tag even where the vector lists just a prefix, since generate
            // writes the full length and verify compares it.
            Bytes out(static_cast<std::size_t>(suite.length));
            mac.generate(sequenceNo, packet, 0, packet.size(), out, 0);
            const Bytes expected = fromHex(v.mac);
            // Compares as many bytes as the vector gives: 16 of 32 for SHA-256 case 5, all of them
            // elsewhere in that suite.
            EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected.size()))),
                      toHex(expected));
            EXPECT_TRUE(mac.verify(sequenceNo, packet, 0, packet.size(), out, 0));
        }
        EXPECT_EQ(mac.getProvider(), "default");
    }
}

// Offsets must apply to reading, writing and verifying alike, and nothing outside the tag's 20
// bytes may change.
TEST(AbstractHmacTest, FramesOffsetsAndTheBareSequenceNumber) {
    WholeKeyHmac mac("HmacSha1", 20);
    mac.init(repeated(20, 0x0b));
    // "Hi There" again, now as sequence number "Hi T" and "here" inside a larger
    // buffer, written into the middle of a larger output.
    const Bytes buffer = text("xxhereyy");
    // 26 bytes are 3 of guard, 20 of tag and 3 of guard. The 0xEE fill makes a write outside the
    // middle visible.
    Bytes out(26, 0xEE);
    mac.generate(0x48692054, buffer, 2, 4, out, 3);
    EXPECT_EQ(toHex(Bytes(out.begin() + 3, out.begin() + 23)), toHex(fromHex(SHA1_MACS[0])));
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 3)), "ee ee ee");
    EXPECT_EQ(toHex(Bytes(out.begin() + 23, out.end())), "ee ee ee");
    EXPECT_TRUE(mac.verify(0x48692054, buffer, 2, 4, out, 3));

    // Length 0: the HMAC of the four sequence-number bytes alone.
    const Bytes key = repeated(20, 0x0b);
    const Bytes seq = text("Hi T");
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expectedLength = 0;
    // Computed without the class under test, so an error in its framing cannot cancel itself out.
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), seq.data(), seq.size(), expected, &expectedLength);
    Bytes alone(20);
    // Offset 2 still points at "here", but with length 0 none of it may enter the HMAC.
    mac.generate(0x48692054, buffer, 2, 0, alone, 0);
    EXPECT_EQ(toHex(alone), toHex(Bytes(expected, expected + expectedLength)));
}

TEST(AbstractHmacTest, VerifyComparesEveryByte) {
    WholeKeyHmac mac("HmacSha256", 32);
    mac.init(repeated(32, 3));
    const Bytes packet = text("packet body");
    Bytes tag(32);
    mac.generate(9, packet, 0, packet.size(), tag, 0);
    // The first, an inner and the last byte of the 32, so a comparison that stops early or skips
    // an end is caught.
    for (const std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
        SCOPED_TRACE(i);
        Bytes bad = tag;
        bad[i] ^= 0x80;
        EXPECT_FALSE(mac.verify(9, packet, 0, packet.size(), bad, 0));
    }
    // The packet and tag are unchanged; the sequence number alone, 10 instead of 9, must make the
    // tag wrong.
    EXPECT_FALSE(mac.verify(10, packet, 0, packet.size(), tag, 0));
    EXPECT_FALSE(mac.verify(9, packet, 0, packet.size(), Bytes(tag.begin(), tag.end() - 1), 0)); // short
    EXPECT_TRUE(mac.verify(9, packet, 0, packet.size(), tag, 0));
}
// Splitting the packet into head and body must not affect the result, including when either piece
// is empty, at cuts 0 and 100.
TEST(AbstractHmacTest, VerifyPiecesMatchesTheWholeWhereverItIsCut) {
    WholeKeyHmac mac("HmacSha256", 32);
    mac.init(repeated(32, 3));
    const Bytes packet = counting(100);
    Bytes tag(32);
    mac.generate(7, packet, 0, packet.size(), tag, 0);
    const std::span<const uint8_t> whole(packet);
    for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{99}, std::size_t{100}}) {
        SCOPED_TRACE(cut);
        const auto head = whole.first(cut), body = whole.subspan(cut);
        EXPECT_TRUE(mac.verifyPieces(7, head, body, tag));
        EXPECT_FALSE(mac.verifyPieces(8, head, body, tag));
        Bytes changed = packet;
        // At cut 5 this alters the first byte of the body. At cut 100 the body is empty and index
        // 100 is past the end, so byte 99, the last of the head, is altered instead.
        changed[cut == 100 ? 99 : cut] ^= 0x01; // the byte just after the cut, or the last
        EXPECT_FALSE(mac.verifyPieces(7, std::span<const uint8_t>(changed).first(cut),
                                      std::span<const uint8_t>(changed).subspan(cut), tag));
    }
    // The MAC's bytes are compared, any after them ignored; fewer are refused.
    Bytes longer = tag;
    longer.push_back(0xee);
    EXPECT_TRUE(mac.verifyPieces(7, whole.first(5), whole.subspan(5), longer));
    EXPECT_FALSE(mac.verifyPieces(7, whole.first(5), whole.subspan(5), std::span<const uint8_t>(tag).first(31)));
}

// After a failed init the object must throw when used and report no provider, whether or not it
// held a key before.
TEST(AbstractHmacTest, FailedInitLeavesTheObjectUnusable) {
    WholeKeyHmac missing("HmacNoSuchHash", 20);
    try {
        missing.init(repeated(20, 1));
        ADD_FAILURE() << "no refusal";
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(e.getReason(), common::ssh::SshException::INTERNAL_ERROR);
        // The library's own error has to stay attached as the cause.
        EXPECT_TRUE(common::util::causeOf(e));
    }
    EXPECT_FALSE(missing.getProvider().has_value());
    Bytes out(20);
    EXPECT_THROW(missing.generate(0, out, 0, 0, out, 0), IllegalStateException);
    // An unkeyed object throws here; returning false would look like an ordinary MAC mismatch.
    EXPECT_THROW(missing.verifyPieces(0, out, out, out), IllegalStateException);

    // A good key, then a failing re-init: the old key is gone too.
    class TwentyByteHmac : public WholeKeyHmac {
    public:
        TwentyByteHmac() : WholeKeyHmac("HmacSha1", 20) {}
        // Asks for 20 bytes whatever it is given, which lets a 19-byte key fail; the parent asks
        // for the key's own length and could not.
        void init(std::span<const uint8_t> key) override { initWithKeyBytes(key, 20); }
    } sha1;
    sha1.init(repeated(20, 1));
    // Shows that the first key really worked, so the later throw comes from the failed init.
    sha1.generate(0, out, 0, 4, out, 0);
    EXPECT_THROW(sha1.init(repeated(19, 1)), IllegalArgumentException);
    EXPECT_THROW(sha1.generate(0, out, 0, 4, out, 0), IllegalStateException);
    EXPECT_FALSE(sha1.getProvider().has_value());
}

} // namespace
} // namespace common::ssh::components::jce
