/*
 * Checks three RC4 ciphers against published vectors and against each other, through their
 * factories and the SshCipher interface. One table of names, factories and expected constants
 * drives most tests. Encrypting zero bytes turns a keyed cipher into its bare key stream, so
 * streams can be compared as hex. The position in the stream moves on with each transform, so
 * order matters: init first, then the packets in the order they were sent. The fixture loads the
 * crypto providers before each test and skips it where RC4 cannot be had.
 */
#include "common/ssh/components/jce/ArcFour.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/ssh/components/jce/ArcFour128.hpp"
#include "common/ssh/components/jce/ArcFour256.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"

namespace common::ssh::components::jce {
namespace {

using common::ssh::SecurityLevel;
using common::util::IllegalStateException;
using common::util::IOException;
using testsupport::fromHex;
using testsupport::toHex;
using Bytes = std::vector<uint8_t>;

// Adding one to a uint8_t wraps at 256, so counting(1024, 7) runs from 7 to 255, then 0, 1 and on,
// repeating every 256 bytes.
Bytes counting(std::size_t n, uint8_t first) {
    Bytes v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// RC4 lives in OpenSSL's legacy provider, which a system may lack.
class ArcFourTest : public ::testing::Test {
protected:
    void SetUp() override {
        JCEProvider::loadProviders();
        try {
            // Constructing the cipher, with no key yet, is enough to raise the IOException. A skip
            // raised in SetUp keeps the test body from running.
            ArcFour probe;
        } catch (const IOException&) {
            GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
        }
    }
};

// The key stream: what encrypting zero bytes gives.
Bytes keyStream(SshCipher& c, std::size_t n) {
    // Zero XOR stream is the stream. A second call on the same cipher gives the bytes that follow.
    Bytes zeros(n, 0);
    c.transform(zeros, 0, zeros, 0, static_cast<int32_t>(n));
    return zeros;
}

// Order matters: the RFC cases below pick their factories as CIPHERS[0] to CIPHERS[2]. Key lengths
// are in bytes.
const struct {
    const char* name;
    std::shared_ptr<const SshCipherFactory> factory;
    int32_t keyLength, priority;
} CIPHERS[] = {
    {"arcfour", std::make_shared<ArcFour::ArcFourFactory>(), 16, 0},
    {"arcfour128", std::make_shared<ArcFour128::ArcFour128Factory>(), 16, 0},
    {"arcfour256", std::make_shared<ArcFour256::ArcFour256Factory>(), 32, 1},
};

TEST_F(ArcFourTest, CarriesTheConstantsOfItsTableAndIsOffByDefault) {
    for (const auto& c : CIPHERS) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.factory->getKeys(), std::vector<std::string>{c.name});
        EXPECT_FALSE(c.factory->isEnabledByDefault());
        const auto cipher = c.factory->create();
        EXPECT_EQ(cipher->getAlgorithm(), c.name);
        EXPECT_EQ(cipher->getKeyLength(), c.keyLength);
        EXPECT_EQ(cipher->getBlockSize(), 8);
        EXPECT_EQ(cipher->getPriority(), c.priority);
        EXPECT_EQ(cipher->getSecurityLevel(), SecurityLevel::WEAK);
        EXPECT_EQ(cipher->getMacLength(), 0);
        EXPECT_FALSE(cipher->isMAC());
        // A cast to a reference throws std::bad_cast when the cipher has another base, so the test
        // fails here and no null pointer is read.
        const auto& library = dynamic_cast<const AbstractJCECipher&>(*cipher);
        EXPECT_EQ(library.getTransformation(), "ARCFOUR");
        EXPECT_EQ(library.getProvider(), "legacy");
    }
}

// RFC 6229 section 2: "arcfour" reads the stream from offset 0, arcfour128 and
// arcfour256 from offset 1536.
TEST_F(ArcFourTest, MatchesRfc6229AtTheOffsetsEachNameStartsFrom) {
    const struct {
        const char* name;
        std::shared_ptr<const SshCipherFactory> factory;
        const char* key;
        const char* stream; // 32 bytes from the name's first byte
    } CASES[] = {
        {"arcfour 128-bit key, offset 0", CIPHERS[0].factory, "0102030405060708090a0b0c0d0e0f10",
         "9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c"},
        {"arcfour128 128-bit key, offset 1536", CIPHERS[1].factory, "0102030405060708090a0b0c0d0e0f10",
         "ffa0b514647ec04f6306b892ae661181 0ee284558a70e8fb861fd23f9ce01a66"},
        {"arcfour256 256-bit key, offset 1536", CIPHERS[2].factory,
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
         "3e34135c79db010200767651cf263073 5f81980cb7138e377c0bc405858042c3"},
        {"arcfour256 second 256-bit key, offset 1536", CIPHERS[2].factory,
         "1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a",
         "8c3c13f8c2388bb73f38576e65b7c446 31f54c21ed8686e4eb9bb18f6f291901"},
    };
    for (const auto& k : CASES) {
        SCOPED_TRACE(k.name);
        auto c = k.factory->create();
        c->init(SshCipher::ENCRYPT_MODE, {}, fromHex(k.key)); // no IV is needed
        // The vectors carry a blank between their two 16-byte rows; decoding and encoding them
        // again gives the same spelling as the computed side.
        EXPECT_EQ(toHex(keyStream(*c, 32)), toHex(fromHex(k.stream)));
    }
}

TEST_F(ArcFourTest, Arcfour128RunsOnWhereArcfourHasUsed1536Bytes) {
    const Bytes key = counting(16, 0x40);
    ArcFour plain;
    plain.init(SshCipher::ENCRYPT_MODE, {}, key);
    // The 1636 bytes hold what arcfour128 skips plus 100 to compare; subspan(1536) leaves just
    // those 100.
    const Bytes full = keyStream(plain, 1536 + 100);
    ArcFour128 skipped;
    skipped.init(SshCipher::ENCRYPT_MODE, {}, key);
    EXPECT_EQ(toHex(keyStream(skipped, 100)), toHex(std::span(full).subspan(1536)));
}

TEST_F(ArcFourTest, TakesTheLeadingBytesOfALongKey) {
    for (const auto& c : CIPHERS) {
        SCOPED_TRACE(c.name);
        const Bytes long1024 = counting(1024, 7);
        auto exact = c.factory->create();
        exact->init(SshCipher::ENCRYPT_MODE, {}, std::span(long1024).first(static_cast<std::size_t>(c.keyLength)));
        auto fromLong = c.factory->create();
        // For arcfour the reference key is the first 16 of the 1024 bytes. Were a later key byte
        // or the long IV mixed in, the two streams would differ.
        fromLong->init(SshCipher::ENCRYPT_MODE, long1024, long1024); // the self-test's arrays
        EXPECT_EQ(toHex(keyStream(*fromLong, 48)), toHex(keyStream(*exact, 48)));
    }
}

TEST_F(ArcFourTest, RoundTripsPacketsInOrderAcrossTwoInstances) {
    for (const auto& c : CIPHERS) {
        SCOPED_TRACE(c.name);
        const Bytes key = counting(32, 0x90);
        const Bytes first = counting(40, 1), second = counting(333, 9);
        auto enc = c.factory->create();
        auto dec = c.factory->create();
        enc->init(SshCipher::ENCRYPT_MODE, {}, key);
        dec->init(SshCipher::DECRYPT_MODE, {}, key);
        Bytes a = first, b = second;
        enc->transform(a, 0, a, 0, static_cast<int32_t>(a.size()));
        // The second packet starts at stream byte 40, where the first ended, so decrypting must
        // take the packets in the same order.
        enc->transform(b, 0, b, 0, static_cast<int32_t>(b.size()));
        // Guards against a transform that changes nothing, which would pass the round trip below.
        EXPECT_NE(a, first);
        Bytes out(b.size() + 3, 0);
        dec->transform(a, 0, a, 0, static_cast<int32_t>(a.size()));
        dec->transform(b, 0, out, 3, static_cast<int32_t>(b.size())); // into another array
        EXPECT_EQ(a, first);
        EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 3));
    }
}

TEST_F(ArcFourTest, RefusesShortKeysAndChecksRangesThroughTheBase) {
    ArcFour256 c;
    try {
        c.init(SshCipher::ENCRYPT_MODE, {}, counting(16, 1));
        ADD_FAILURE() << "a 16-byte key passed for arcfour256";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Invalid encryption key");
    }
    c.init(SshCipher::ENCRYPT_MODE, {}, counting(32, 1));
    // The destination has room for 20 bytes, so only the 10-byte source can cause the error; the
    // fill of 2 then shows that nothing was written.
    Bytes source(10, 1), destination(64, 2);
    try {
        c.transform(source, 0, destination, 0, 20);
        ADD_FAILURE() << "no range error";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Input buffer of 10 bytes is too small for requested transform length 20");
    }
    EXPECT_EQ(destination, Bytes(64, 2));
}

} // namespace
} // namespace common::ssh::components::jce
