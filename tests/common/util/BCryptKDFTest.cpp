/*
 * Holds the bcrypt key derivation and the Blowfish steps of BCrypt against frozen answers and
 * against properties that need no reference. The derivation tests go through the derive helper and
 * cover known outputs, the spreading of long keys over blocks, the length limits and the refusal
 * of bad arguments. The BCryptTest cases then exercise the key schedule, the reading of words and
 * the paired hash directly, which helps to tell a cipher error from one in the derivation around
 * it. The tests share only constant data and can run in any order.
 */
#include "common/util/BCrypt.hpp"
#include "common/util/BCryptKDF.hpp"
#include "common/util/Errors.hpp"
#include "util/HexSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

using common::util::BCrypt;
using common::util::BCryptKDF;
using common::util::IllegalArgumentException;
using testsupport::fromHex;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Copies the result into a plain vector so that it compares directly with what fromHex returns.
// The length comes before the rounds, and both are int32_t, so swapping them would compile.
std::vector<uint8_t> derive(const std::vector<uint8_t>& pass, const std::vector<uint8_t>& salt, int32_t len,
                            int32_t rounds) {
    const auto out = BCryptKDF::bcrypt_pbkdf(pass, salt, len, rounds);
    return {out.begin(), out.end()};
}

// Frozen from python3-bcrypt's bcrypt.kdf (Debian's package, the system python3).
const struct {
    // Passwords and salts are kept as hex because a salt may hold zero bytes, which would end a C
    // string early. Lengths on both sides of 32 matter: 33 bytes need two blocks, and the output
    // bytes are then taken from the blocks in turn.
    const char* name;
    const char* passHex;
    const char* saltHex;
    int32_t keyLength;
    int32_t rounds;
    const char* expectedHex;
} VECTORS[] = {
    {"Plain32", "70617373776f7264", "73616c74", 32, 4,
     "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
    {"OneRoundNoXor", "70617373776f7264", "73616c74", 16, 1, "7af41469e52860da49debfaa6a4e12a2"},
    {"OneBytePassAndSalt", "70", "73", 32, 2, "1175d3a076cf74873d0df8c77694001f1cdbbd8481d8dbc9923466c09aafec03"},
    {"Length33Stride2", "736563726574", "30313233343536373839616263646566", 33, 3,
     "121c272fc3e412b0dcc2124c97e069e7f1a7fc6077ac9507d4aa625051bc887379"},
    {"Aes256KeyAndIv", "736563726574", "30313233343536373839616263646566", 48, 16,
     "7d41423be848f1e335cb4092c62e505a016a759cf6c3bc3e49fde008426f5491"
     "4b2ae9c8a3c063baa81531be7fa69a78"},
    {"OneByte", "78", "79", 1, 1, "8f"},
    {"LongPasswordBinarySalt",
     "6161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "6161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161",
     "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff", 64, 2,
     "bfb02d5a5270593f10b1f30b1d449758a3103f8a3140b5148ee798ab6c2959fe"
     "c521639fa458d99ee339355b45f255d8f325038f28a2c826200bea440cba751b"},
};

} // namespace

TEST(BCryptKDFTest, MatchesPublishedImplementation) {
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.name);
        // Comparing whole vectors checks the output length as well as the bytes.
        EXPECT_EQ(derive(fromHex(v.passHex), fromHex(v.saltHex), v.keyLength, v.rounds), fromHex(v.expectedHex));
    }
}

// 512 / 32 = 16 blocks are interleaved, so a byte put in the wrong place changes the digest even
// if every block is right.
TEST(BCryptKDFTest, LongOutputSpreadsOverManyBlocks) {
    // 512 bytes, stride 16: python3-bcrypt's output, compared through its SHA-256.
    const auto out = derive(bytes("k"), bytes("z"), 512, 2);
    std::vector<uint8_t> digest(32);
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(out.data(), out.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(digest, fromHex("142416d19b3f51edb5aabbe232a61b534b2682785a4043bc9d558a86529ba877"));
}

TEST(BCryptKDFTest, ShortKeyIsPrefixOfOneBlockKey) {
    // Up to 32 bytes the stride is 1: a shorter key is the start of the longer one.
    const auto full = derive(bytes("password"), bytes("salt"), 32, 2);
    // The length only decides how much of the single block is kept: (20 + 31) / 32 = 1, the same
    // stride as for 32. From 33 bytes on the stride is 2 and the prefix rule no longer holds.
    const auto part = derive(bytes("password"), bytes("salt"), 20, 2);
    EXPECT_EQ(part, std::vector<uint8_t>(full.begin(), full.begin() + 20));
}

TEST(BCryptKDFTest, AcceptsLargestKeyLength) {
    const auto out = derive(bytes("p"), bytes("s"), 1024, 1);
    EXPECT_EQ(out.size(), 1024u);
    // With 32 blocks of stride 32, byte 31 of every stride comes from block 32: not all zero.
    bool anyFromLastBlock = false;
    // Visits bytes 31, 63 and so on up to 1023. They are combined because a single one may rightly
    // be zero.
    for (std::size_t i = 31; i < out.size(); i += 32) anyFromLastBlock |= out[i] != 0;
    EXPECT_TRUE(anyFromLastBlock);
}

// A case with two faults fixes which check comes first: zero rounds with an empty password must be
// reported as a rounds error.
TEST(BCryptKDFTest, RefusesBadArgumentsInOrder) {
    const struct {
        const char* name;
        std::string pass, salt;
        int32_t keyLength, rounds;
        const char* message;  // null: only the type is fixed
    } cases[] = {
        {"NegativeLengthBeforeRounds", "", "", -1, 0, nullptr},
        {"RoundsBeforeEmptyPassword", "", "s", 32, 0, "Not enough rounds."},
        {"NegativeRounds", "p", "s", 32, -5, "Not enough rounds."},
        {"EmptyPassword", "", "s", 32, 1, "Invalid pass, salt or key."},
        {"EmptySalt", "p", "", 32, 1, "Invalid pass, salt or key."},
        {"ZeroLength", "p", "s", 0, 1, "Invalid pass, salt or key."},
        {"LengthAbove1024", "p", "s", 1025, 1, "Invalid pass, salt or key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            derive(bytes(c.pass), bytes(c.salt), c.keyLength, c.rounds);
            // Reached only when derive returns without throwing. The failure is recorded and the
            // loop goes on to the remaining cases.
            ADD_FAILURE() << "accepted";
        } catch (const IllegalArgumentException& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST(BCryptTest, KeyScheduleAndEncipherAreBlowfish) {
    // Blowfish known answers (the zero vector of the published set; the 16-byte keys
    // cross-checked with openssl's bf-ecb).
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"00112233445566778899aabbccddeeff", "0123456789abcdef", "dcec940a9cf3faa7"},
        {"ffffffffffffffffffffffffffffffff", "0123456789abcdef", "0b13debc7b8635cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto key = fromHex(c.key);
        const auto plain = fromHex(c.plain);
        BCrypt bf;
        // Blowfish mixes the key into its starting tables, so init_key has to run before key.
        bf.init_key();
        bf.key(key, key.size());
        std::size_t cell = 0;
        // streamtoword moves cell forward, and a braced list is evaluated left to right, so the
        // first word takes bytes 0 to 3 and the second bytes 4 to 7.
        uint32_t block[2] = {BCrypt::streamtoword(plain, cell, plain.size()),
                             BCrypt::streamtoword(plain, cell, plain.size())};
        // Enciphers the two words in place, starting at index 0.
        bf.encipher(block, 0);
        const auto expected = fromHex(c.cipher);
        cell = 0;
        EXPECT_EQ(block[0], BCrypt::streamtoword(expected, cell, expected.size()));
        EXPECT_EQ(block[1], BCrypt::streamtoword(expected, cell, expected.size()));
    }
}

TEST(BCryptTest, StreamToWordCyclesThroughData) {
    const std::vector<uint8_t> data = {1, 2, 3};
    std::size_t cell = 0;
    // Four bytes are read from three, so the first comes round again: 01 02 03 01. The cell is
    // left at 1, and the next word starts there as 02 03 01 02.
    EXPECT_EQ(BCrypt::streamtoword(data, cell, data.size()), 0x01020301u);
    EXPECT_EQ(cell, 1u);
    EXPECT_EQ(BCrypt::streamtoword(data, cell, data.size()), 0x02030102u);
    const std::vector<uint8_t> one = {0xab};
    cell = 0;
    EXPECT_EQ(BCrypt::streamtoword(one, cell, one.size()), 0xababababu);
}

TEST(BCryptTest, PairedHashesEqualSingleHashes) {
    BCrypt::Digest64 pass{}, salt1{}, salt2{};
    for (std::size_t i = 0; i < pass.size(); ++i) {
        // The cast keeps the low byte, so i = 37 gives 260 and stores 4.
        pass[i] = static_cast<uint8_t>(i * 7 + 1);
        salt1[i] = static_cast<uint8_t>(i * 13 + 5);
        salt2[i] = static_cast<uint8_t>(255 - i);
    }
    std::array<BCrypt::Hash32, 2> paired{};
    BCrypt::hashPair(pass, {salt1, salt2}, paired);
    // Both hashes share the password but have different salts, so results stored in the wrong
    // order would fail here.
    EXPECT_EQ(paired[0], BCryptKDF::bcrypt_hash(pass, salt1));
    EXPECT_EQ(paired[1], BCryptKDF::bcrypt_hash(pass, salt2));
}
