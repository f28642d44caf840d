/*
 * Tests the counter-mode ciphers: AES against published vectors and OpenSSL's own counter mode,
 * Triple-DES against a counter mode built here from single ECB blocks. An object is keyed once
 * with init, and successive transforms use up one key stream, so cutting the data into other
 * pieces must not change the result. Much of the testing aims at the carry in the big-endian
 * counter, both in whole messages and in the counter arithmetic alone. A process-wide setting
 * makes a cipher restart from its own counter after a call; the output must stay the same, so
 * tests switch it with a guard that also resets the value the class keeps.
 */
#include "common/ssh/components/jce/AbstractCTRCipher.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AES128Ctr.hpp"
#include "common/ssh/components/jce/AES192Ctr.hpp"
#include "common/ssh/components/jce/AES256Ctr.hpp"
#include "common/ssh/components/jce/TripleDesCtr.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"
#include "common/util/ProcessSettings.hpp"

namespace common::ssh::components::jce {
namespace {

using common::ssh::SecurityLevel;
using common::util::IllegalStateException;
using common::util::IOException;
using common::util::ProcessSettings;
using testsupport::fromHex;
using testsupport::toHex;
using Bytes = std::vector<uint8_t>;

constexpr const char* SWITCH = "zentrope.forceNewCTRMode";

// Sets (or removes) the switch for one test and makes the next instance read it.
class ScopedSwitch {
public:
    // An empty optional stands for a setting that is not there at all.
    explicit ScopedSwitch(const std::optional<std::string>& value) {
        if (value) ProcessSettings::set(SWITCH, *value);
        else ProcessSettings::remove(SWITCH);
        // Follows the change, so that the next read finds the new value and not one kept from an
        // earlier test.
        AbstractCTRCipher::resetForceNewModeForTests();
    }
    // Removes the setting whatever it was before, so two guards must not overlap; tests give each
    // its own scope.
    ~ScopedSwitch() {
        ProcessSettings::remove(SWITCH);
        AbstractCTRCipher::resetForceNewModeForTests();
    }
    ScopedSwitch(const ScopedSwitch&) = delete;
    ScopedSwitch& operator=(const ScopedSwitch&) = delete;
};

// The same seed gives the same bytes on each run, which keeps failures repeatable.
Bytes randomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// OpenSSL's AES-CTR, whose counter carries across all 128 bits as RFC 4344 wants.
Bytes referenceAesCtr(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    // Sizes 16 and 24 are picked by name and the rest is taken as AES-256, so a key passed here
    // must have 16, 24 or 32 bytes.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr()
                                                                                        : EVP_aes_256_ctr();
    Bytes out(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()), 1);
    // Counter mode yields as many bytes as it is given, with no padding, so one update fills out
    // and no final call is needed.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Triple-DES counter mode built block by block from DES-EDE3-ECB: the counter
// is the 64-bit block, incremented with wrap-around.
Bytes referenceTripleDesCtr(const Bytes& key, Bytes counter, const Bytes& plain) {
    // The counter came in by value, because the loop below counts it up and the caller still needs
    // the starting value.
    Bytes out(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (std::size_t off = 0; off < plain.size(); off += 8) {
        uint8_t stream[8];
        int n = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx, stream, &n, counter.data(), 8), 1);
        // The last block may be short: with 8005 bytes the final round uses 5 of the 8 stream
        // bytes and drops the rest.
        for (std::size_t i = 0; i < 8 && off + i < plain.size(); ++i) out[off + i] = plain[off + i] ^ stream[i];
        // Adds one to a big-endian number. The work is in the condition: the last byte goes up
        // first, and the loop moves left only while a byte has become zero. So 00 ff at the end
        // becomes 01 00, and eight ff bytes become eight zeros.
        for (int i = 7; i >= 0 && ++counter[static_cast<std::size_t>(i)] == 0; --i) {
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Transforms plain in place in pieces of the given sizes, repeated until the end.
Bytes inPieces(SshCipher& c, Bytes data, const std::vector<std::size_t>& pieces) {
    // data is the function's own copy, so a caller can run the same plaintext through several
    // ciphers.
    std::size_t off = 0;
    for (std::size_t i = 0; off < data.size(); ++i) {
        // Goes round the list of sizes and cuts the last piece to what is left: 144 bytes with
        // sizes 32 and 48 go as 32, 48, 32, 32. The list must not be empty, and at least one size
        // must be above zero or the loop would not end.
        const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - off);
        c.transform(data, off, data, off, static_cast<int32_t>(n));
        off += n;
    }
    return data;
}

// Republishes the counter state and the counter arithmetic for the tests. updateCounter and
// addCarry are called without an object, so they depend on their arguments and not on a keyed
// cipher.
class ExposedAes128Ctr : public AES128Ctr {
public:
    using AbstractCTRCipher::addCarry;
    using AbstractCTRCipher::blockCount;
    using AbstractCTRCipher::counter;
    using AbstractCTRCipher::updateCounter;
};

class ExposedTripleDesCtr : public TripleDesCtr {
public:
    using AbstractCTRCipher::blockCount;
    using AbstractCTRCipher::counter;
};

// Other tables and tests take rows by position: 0 to 2 are the AES ciphers by growing key size and
// 3 is 3des-ctr.
const struct {
    const char* name;
    std::shared_ptr<const SshCipherFactory> factory;
    int32_t keyLength, blockSize, priority;
    SecurityLevel level;
} CIPHERS[] = {
    {"aes128-ctr", std::make_shared<AES128Ctr::AES128CtrFactory>(), 16, 16, 2000, SecurityLevel::STRONG},
    {"aes192-ctr", std::make_shared<AES192Ctr::AES192CtrFactory>(), 24, 16, 2001, SecurityLevel::STRONG},
    {"aes256-ctr", std::make_shared<AES256Ctr::AES256CtrFactory>(), 32, 16, 2002, SecurityLevel::STRONG},
    {"3des-ctr", std::make_shared<TripleDesCtr::TripleDesCtrFactory>(), 24, 8, 0, SecurityLevel::WEAK},
};

TEST(AbstractCTRCipherTest, CarriesTheConstantsOfItsTableAndIsOnByDefault) {
    for (const auto& c : CIPHERS) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.factory->getKeys(), std::vector<std::string>{c.name});
        // This holds for 3des-ctr too, although its level is WEAK and its priority 0.
        EXPECT_TRUE(c.factory->isEnabledByDefault());
        const auto cipher = c.factory->create();
        EXPECT_EQ(cipher->getAlgorithm(), c.name);
        EXPECT_EQ(cipher->getKeyLength(), c.keyLength);
        EXPECT_EQ(cipher->getBlockSize(), c.blockSize);
        EXPECT_EQ(cipher->getPriority(), c.priority);
        EXPECT_EQ(cipher->getSecurityLevel(), c.level);
        EXPECT_EQ(cipher->getMacLength(), 0);
        EXPECT_FALSE(cipher->isMAC());
    }
}

// NIST SP 800-38A, F.5.1 to F.5.6.
constexpr const char* NIST_COUNTER = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr const char* NIST_PLAIN = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
// Copies the factories out of CIPHERS while the program starts. Objects in one source file are
// initialized in the order they are defined, so this table must stay below CIPHERS.
const struct {
    const char* name;
    std::shared_ptr<const SshCipherFactory> factory;
    const char* key;
    const char* cipherText;
} NIST[] = {
    {"CTR-AES128", CIPHERS[0].factory, "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
    {"CTR-AES192", CIPHERS[1].factory, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050"},
    {"CTR-AES256", CIPHERS[2].factory, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
};

TEST(AbstractCTRCipherTest, MatchesTheNistVectorsInOneCallOrInBlocksWithTheSwitchOffOrOn) {
    for (const char* value : {"false", "true"}) {
        ScopedSwitch on(value);
        for (const auto& v : NIST) {
            SCOPED_TRACE(std::string(v.name) + " forceNewCTRMode=" + value);
            const Bytes key = fromHex(v.key), counter = fromHex(NIST_COUNTER);
            const std::string expected = toHex(fromHex(v.cipherText));
            auto whole = v.factory->create();
            whole->init(SshCipher::ENCRYPT_MODE, counter, key);
            EXPECT_EQ(toHex(inPieces(*whole, fromHex(NIST_PLAIN), {64})), expected);

            auto blocks = v.factory->create();
            blocks->init(SshCipher::ENCRYPT_MODE, counter, key);
            // The second call must start at the second counter value and the third call at the
            // fourth. A counter that restarted or counted calls instead of blocks would spoil the
            // output after the first 16 bytes.
            EXPECT_EQ(toHex(inPieces(*blocks, fromHex(NIST_PLAIN), {16, 32, 16})), expected);

            auto dec = v.factory->create();
            dec->init(SshCipher::DECRYPT_MODE, counter, key);
            // Cuts the data differently from both encryptions above, since the two sides need not
            // agree on the pieces.
            EXPECT_EQ(toHex(inPieces(*dec, fromHex(v.cipherText), {32})), toHex(fromHex(NIST_PLAIN)));
        }
    }
}

// RFC 4344 counts over the whole block: a counter whose low 64 bits are about
// to wrap must carry into the high half, as OpenSSL's AES-CTR does.
TEST(AbstractCTRCipherTest, CarriesTheCounterAcrossTheWholeBlock) {
    const struct {
        const char* name;
        const char* counter;
    } COUNTERS[] = {
        {"LowHalfWrapsIntoZero", "0000000000000000 fffffffffffffffd"},
        {"LowHalfWrapsIntoHighHalf", "0123456789abcdef fffffffffffffffe"},
        {"CarryRunsThroughSeveralBytes", "01234567ffffffff ffffffffffffffff"},
        {"WholeBlockWraps", "ffffffffffffffff fffffffffffffffe"},
    };
    // Nine blocks are enough for each counter to wrap inside the message. From ...fffd the first
    // three blocks use fffd, fffe and ffff, and the fourth needs the carry. In the third case one
    // step turns 01234567ffffffff ffffffffffffffff into 0123456800000000 followed by zeros.
    const Bytes key = randomBytes(32, 20), plain = randomBytes(16 * 9, 21);
    for (const char* value : {"false", "true"}) {
        ScopedSwitch on(value);
        for (const auto& k : COUNTERS) {
            SCOPED_TRACE(std::string(k.name) + " forceNewCTRMode=" + value);
            const Bytes counter = fromHex(k.counter);
            const std::string expected = toHex(referenceAesCtr(key, counter, plain));
            // One call of 144 bytes, single blocks, and mixed sizes: the carry falls inside a call
            // in the first case and between calls in the second.
            for (const auto& pieces : {std::vector<std::size_t>{plain.size()}, {16}, {32, 48}}) {
                auto c = AES256Ctr::AES256CtrFactory().create();
                c->init(SshCipher::ENCRYPT_MODE, counter, key);
                EXPECT_EQ(toHex(inPieces(*c, plain, pieces)), expected);
            }
        }
    }
}

TEST(AbstractCTRCipherTest, KeepsItsCounterUntilTheSwitchMakesItRestart) {
    const Bytes key = randomBytes(16, 22);
    const Bytes counter = fromHex("0000000000000000 ffffffffffffffff");
    // The contents do not matter here; the test looks only at the counter and the block count.
    Bytes data(32, 0);
    {
        // Each guard has its own block, so the first has removed the setting before the second
        // sets it.
        ScopedSwitch off(std::string("false"));
        ExposedAes128Ctr c;
        c.init(SshCipher::ENCRYPT_MODE, counter, key);
        c.transform(data, 0, data, 0, 32);
        EXPECT_EQ(toHex(c.counter()), toHex(counter)); // the library counts by itself
        EXPECT_EQ(c.blockCount(), 2);
    }
    {
        ScopedSwitch on(std::string("TRUE"));
        ExposedAes128Ctr c;
        c.init(SshCipher::ENCRYPT_MODE, counter, key);
        c.transform(data, 0, data, 0, 32);
        // Two blocks were used, so ffffffffffffffff + 2 leaves 1 in the low half and carries 1
        // into the high half. The count has been added to the counter, so it goes back to 0 and is
        // not added twice.
        EXPECT_EQ(toHex(c.counter()), toHex(fromHex("0000000000000001 0000000000000001")));
        EXPECT_EQ(c.blockCount(), 0);
    }
}

// The sum wraps at the width of the array, 16 bytes for AES and 8 for Triple-DES. For example
// ...fff0 + 0x20 leaves 0x10 and a carry, which turns a high half of ff into 0100 but is dropped
// when there is no high half. The largest count, 2^64 - 1, added to 1 gives a low half of zero and
// a high half of 1.
TEST(AbstractCTRCipherTest, AddsToTheCounterModuloItsWidth) {
    const struct {
        const char* name;
        const char* before;
        uint64_t blocks;
        const char* after;
    } CASES[] = {
        {"AesAllOnesWraps", "ffffffffffffffff ffffffffffffffff", 1, "0000000000000000 0000000000000000"},
        {"TripleDesAllOnesWraps", "ffffffffffffffff", 1, "0000000000000000"},
        {"NoCarry", "00000000000000aa 00000000000000fe", 1, "00000000000000aa 00000000000000ff"},
        {"CarryIntoHighHalf", "00000000000000ff fffffffffffffff0", 0x20, "0000000000000100 0000000000000010"},
        {"LargestCount", "0000000000000000 0000000000000001", UINT64_MAX, "0000000000000001 0000000000000000"},
        {"TripleDesDropsTheCarry", "fffffffffffffff0", 0x20, "0000000000000010"},
    };
    for (const auto& k : CASES) {
        SCOPED_TRACE(k.name);
        Bytes counter = fromHex(k.before);
        ExposedAes128Ctr::updateCounter(counter, k.blocks);
        EXPECT_EQ(toHex(counter), toHex(fromHex(k.after)));
    }
    Bytes counter = fromHex("ff ff fe ff ff ff");
    // The carry enters at index 1, turns both ff bytes to 00 and falls off the front. The fe at
    // index 2 and the bytes after it stay as they were.
    ExposedAes128Ctr::addCarry(counter, 2); // only the bytes before index 2
    EXPECT_EQ(toHex(counter), "00 00 fe ff ff ff");
}

// 3des-ctr is our own counter mode over DES-EDE3-ECB; the reference makes one
// library call per block, ours many blocks per call.
TEST(AbstractCTRCipherTest, TripleDesMatchesCounterModeBuiltFromEcb) {
    // With the sizes 3, 13, 4096, 1 and 4100 a call can end inside a block: after 3 bytes, 5
    // stream bytes are left, and the next call must begin with them. The first four pieces make
    // 4113 bytes, so the last is cut to 3892 to reach 8005. In the wrapping case the fourth of six
    // blocks uses counter zero.
    const struct {
        const char* name;
        const char* counter;
        std::size_t length;
        std::vector<std::size_t> pieces;
    } CASES[] = {
        {"OnePacket", "0011223344556677", 64, {64}},
        {"PastTheKeyStreamBuffer", "8899aabbccddeeff", 32768 + 8 * 3, {32768, 24}},
        {"CounterWraps", "fffffffffffffffd", 8 * 6, {8}},
        {"PiecesThatSplitBlocks", "0102030405060708", 8 * 1000 + 5, {3, 13, 4096, 1, 4100}},
    };
    const Bytes key = randomBytes(24, 23);
    for (const auto& k : CASES) {
        SCOPED_TRACE(k.name);
        const Bytes counter = fromHex(k.counter), plain = randomBytes(k.length, 24);
        const std::string expected = toHex(referenceTripleDesCtr(key, counter, plain));
        auto enc = TripleDesCtr::TripleDesCtrFactory().create();
        enc->init(SshCipher::ENCRYPT_MODE, counter, key);
        const Bytes cipherText = inPieces(*enc, plain, k.pieces);
        EXPECT_EQ(toHex(cipherText), expected);

        auto dec = TripleDesCtr::TripleDesCtrFactory().create();
        dec->init(SshCipher::DECRYPT_MODE, counter, key); // still encrypts the counters
        // One call over the whole length, so the split used for encryption must not matter for
        // decryption.
        EXPECT_EQ(toHex(inPieces(*dec, cipherText, {k.length})), toHex(plain));
    }
}

TEST(AbstractCTRCipherTest, TripleDesRestartsAtItsOwnCounterWhenTheSwitchIsOn) {
    ScopedSwitch on(std::string("true"));
    // Chosen so that the first call uses up fffffffe and ffffffff, and the second starts right
    // after the carry out of the low 32 bits.
    const Bytes key = randomBytes(24, 25), counter = fromHex("00000000fffffffe");
    const Bytes plain = randomBytes(8 * 600, 26);
    ExposedTripleDesCtr c;
    c.init(SshCipher::ENCRYPT_MODE, counter, key);
    const Bytes cipherText = inPieces(c, plain, {8 * 2, 8 * 598});
    EXPECT_EQ(toHex(cipherText), toHex(referenceTripleDesCtr(key, counter, plain)));
    // 600 blocks are 0x258, and fffffffe + 0x258 = 100000256.
    EXPECT_EQ(toHex(c.counter()), toHex(fromHex("0000000100000256")));
    EXPECT_EQ(c.blockCount(), 0);
}

TEST(AbstractCTRCipherTest, RoundTripsPacketsAndTakesTheLeadingBytesOfLongArrays) {
    for (const auto& c : CIPHERS) {
        SCOPED_TRACE(c.name);
        const Bytes long1024 = randomBytes(1024, 27);
        const auto keyLength = static_cast<std::size_t>(c.keyLength);
        const auto blockSize = static_cast<std::size_t>(c.blockSize);
        // The exact key and IV cut from the front of the long array. One side is keyed with the
        // long array and the other with these, so the round trip works only if the cipher ignores
        // the bytes beyond its lengths.
        const Bytes key(long1024.begin(), long1024.begin() + static_cast<std::ptrdiff_t>(keyLength));
        const Bytes iv(long1024.begin(), long1024.begin() + static_cast<std::ptrdiff_t>(blockSize));
        const Bytes plain = randomBytes(blockSize * 40, 28);

        auto enc = c.factory->create();
        enc->init(SshCipher::ENCRYPT_MODE, long1024, long1024); // as the self-test keys it
        const Bytes cipherText = inPieces(*enc, plain, {blockSize * 3, blockSize * 37});
        // Fatal, as an unchanged copy would also survive the round trip.
        ASSERT_NE(cipherText, plain);

        auto dec = c.factory->create();
        dec->init(SshCipher::DECRYPT_MODE, iv, key);
        // Four bytes longer than the data, so the destination offset differs from the source
        // offset of 0.
        Bytes out(plain.size() + 4, 0);
        dec->transform(cipherText, 0, out, 4, static_cast<int32_t>(plain.size())); // into another array
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin() + 4));
    }
}

TEST(AbstractCTRCipherTest, ChecksRangesThroughTheBaseAndRefusesShortKeys) {
    for (const auto& factory : {CIPHERS[2].factory, CIPHERS[3].factory}) {
        auto c = factory->create();
        SCOPED_TRACE(c->getAlgorithm());
        // 16 and 32 bytes are enough for both ciphers, which differ in block and key size.
        c->init(SshCipher::ENCRYPT_MODE, randomBytes(16, 29), randomBytes(32, 30));
        Bytes source(32, 1), destination(16, 2);
        try {
            // 32 - 20 leaves 12 bytes, too few for 16; in the next case 16 - 1 leaves 15 in the
            // destination.
            c->transform(source, 20, destination, 0, 16);
            ADD_FAILURE() << "no range error";
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Input buffer of 32 bytes is too small for requested transform length 16");
        }
        try {
            c->transform(source, 0, destination, 1, 16);
            ADD_FAILURE() << "no range error";
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Output buffer of 16 bytes is too small for requested transform length 16");
        }
        EXPECT_EQ(destination, Bytes(16, 2));
        // Offset 99 is outside both arrays, but a length of zero returns before the ranges are
        // checked.
        c->transform(source, 99, destination, 99, 0);
        EXPECT_EQ(destination, Bytes(16, 2));

        // A cipher that was never keyed, so the refusal cannot depend on the earlier init. 8 bytes
        // are too few for both the 32-byte and the 24-byte key.
        auto fresh = factory->create();
        try {
            fresh->init(SshCipher::ENCRYPT_MODE, randomBytes(16, 31), randomBytes(8, 32));
            ADD_FAILURE() << "an 8-byte key passed";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "Invalid encryption key");
        }
    }
}

TEST(AbstractCTRCipherTest, ReadsTheSwitchAsTrueInAnyCaseOnly) {
    const struct {
        std::optional<std::string> value;
        bool on;
    } CASES[] = {{std::nullopt, false}, {"true", true}, {"TRUE", true}, {"yes", false}, {"1", false}};
    for (const auto& k : CASES) {
        SCOPED_TRACE(k.value.value_or("(absent)"));
        // Built anew in each round: the old guard is gone before the next value is set, and its
        // reset makes the check below read that value afresh.
        ScopedSwitch s(k.value);
        EXPECT_EQ(AbstractCTRCipher::isForceNewMode(), k.on);
    }
}

} // namespace
} // namespace common::ssh::components::jce
