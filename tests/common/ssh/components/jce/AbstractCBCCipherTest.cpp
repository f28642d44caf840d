/*
 * Tests the CBC ciphers against published vectors and the openssl command, and checks how they
 * chain over calls, report errors and take over-long keys. An object is made by its factory, keyed
 * once with init, and then carries its chaining value from one transform to the next. A
 * process-wide setting selects a second mode that must give the same bytes, so the chaining tests
 * run with it off and on. The class keeps the setting once read, so tests change it through a
 * guard that also makes the class forget it. The fixture loads the OpenSSL providers first, as
 * Blowfish depends on one of them.
 */
#include "common/ssh/components/jce/AbstractCBCCipher.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AES128Cbc.hpp"
#include "common/ssh/components/jce/AES192Cbc.hpp"
#include "common/ssh/components/jce/AES256Cbc.hpp"
#include "common/ssh/components/jce/BlowfishCbc.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/TripleDesCbc.hpp"
#include "common/util/CommandSupport.hpp"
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

constexpr const char* SWITCH = "zentrope.forceNewCBCMode";

// Sets (or removes) the switch for one test and makes the next instance read it.
class ScopedSwitch {
public:
    // An empty optional removes the setting, which is a different case from setting it to an empty
    // string.
    explicit ScopedSwitch(const std::optional<std::string>& value) {
        if (value) ProcessSettings::set(SWITCH, *value);
        else ProcessSettings::remove(SWITCH);
        // Must come after the change above: the class keeps the value it has read, and a reset
        // done first could be followed by a read of the old setting.
        AbstractCBCCipher::resetForceNewModeForTests();
    }
    // Leaves the setting absent instead of restoring an earlier value, so guards should follow one
    // another and not nest.
    ~ScopedSwitch() {
        ProcessSettings::remove(SWITCH);
        AbstractCBCCipher::resetForceNewModeForTests();
    }
    ScopedSwitch(const ScopedSwitch&) = delete;
    ScopedSwitch& operator=(const ScopedSwitch&) = delete;
};

class AbstractCBCCipherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { JCEProvider::loadProviders(); } // Blowfish is in "legacy"
};

// A fixed seed gives the same bytes on each run, so a failure can be repeated. Callers use
// different seeds to keep key, IV and plaintext unrelated.
Bytes randomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Blowfish needs OpenSSL's legacy provider, which a system may lack.
std::unique_ptr<SshCipher> createOrSkip(const SshCipherFactory& factory) {
    // Null tells the caller to pass over this cipher. Exceptions other than IOException go through
    // and fail the test.
    try {
        return factory.create();
    } catch (const IOException&) {
        return nullptr;
    }
}

// Returns the text of the exception nested in e, or an empty string when there is none.
// rethrow_if_nested throws the inner exception if one is attached and otherwise just returns,
// which leads to the last line.
std::string nestedMessage(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        return cause.what();
    }
    return "";
}

// Tests below pick entries by position: 0 is aes128-cbc, 3 is blowfish-cbc and 4 is 3des-cbc. Add
// new rows at the end or adjust those indexes.
const struct {
    const char* name;
    std::shared_ptr<const SshCipherFactory> factory;
    int32_t keyLength, blockSize, priority;
    const char* transformation;
} CIPHERS[] = {
    {"aes128-cbc", std::make_shared<AES128Cbc::AES128CbcFactory>(), 16, 16, 0, "AES/CBC/NoPadding"},
    {"aes192-cbc", std::make_shared<AES192Cbc::AES192CbcFactory>(), 24, 16, 1, "AES/CBC/NoPadding"},
    {"aes256-cbc", std::make_shared<AES256Cbc::AES256CbcFactory>(), 32, 16, 3, "AES/CBC/NoPadding"},
    {"blowfish-cbc", std::make_shared<BlowfishCbc::BlowfishCbcFactory>(), 16, 8, 0, "Blowfish/CBC/NoPadding"},
    {"3des-cbc", std::make_shared<TripleDesCbc::TripleDesCbcFactory>(), 24, 8, -1, "DESede/CBC/NoPadding"},
};

TEST_F(AbstractCBCCipherTest, CarriesTheConstantsOfItsTableAndIsOffByDefault) {
    for (const auto& c : CIPHERS) {
        SCOPED_TRACE(c.name);
        // The two factory checks come before create, so they also cover a cipher that cannot be
        // created on this system.
        EXPECT_EQ(c.factory->getKeys(), std::vector<std::string>{c.name});
        EXPECT_FALSE(c.factory->isEnabledByDefault());
        const auto cipher = createOrSkip(*c.factory);
        if (!cipher) continue;
        EXPECT_EQ(cipher->getAlgorithm(), c.name);
        EXPECT_EQ(cipher->getKeyLength(), c.keyLength);
        EXPECT_EQ(cipher->getBlockSize(), c.blockSize);
        EXPECT_EQ(cipher->getPriority(), c.priority);
        EXPECT_EQ(cipher->getSecurityLevel(), SecurityLevel::WEAK);
        EXPECT_EQ(cipher->getMacLength(), 0);
        EXPECT_FALSE(cipher->isMAC());
        // A cast to a reference throws std::bad_cast when the type is wrong, which fails the test,
        // where a pointer cast would give null.
        EXPECT_EQ(dynamic_cast<const AbstractJCECipher&>(*cipher).getTransformation(), c.transformation);
    }
}

// NIST SP 800-38A, F.2.1 to F.2.6.
constexpr const char* NIST_IV = "000102030405060708090a0b0c0d0e0f";
// Four blocks of 16 bytes. The spaces only separate blocks for the reader, so fromHex has to skip
// them.
constexpr const char* NIST_PLAIN = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
// The first row is used again by the tests for long arrays and for the chaining value, which build
// an AES-128 cipher themselves, so it must stay the AES-128 row.
const struct {
    const char* name;
    std::shared_ptr<const SshCipherFactory> factory;
    const char* key;
    const char* cipherText;
} NIST[] = {
    {"CBC-AES128", std::make_shared<AES128Cbc::AES128CbcFactory>(), "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", std::make_shared<AES192Cbc::AES192CbcFactory>(), "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", std::make_shared<AES256Cbc::AES256CbcFactory>(),
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST_F(AbstractCBCCipherTest, MatchesTheNistVectorsBothWays) {
    for (const auto& v : NIST) {
        SCOPED_TRACE(v.name);
        const Bytes key = fromHex(v.key), iv = fromHex(NIST_IV), plain = fromHex(NIST_PLAIN);
        const Bytes expected = fromHex(v.cipherText);
        auto enc = v.factory->create();
        enc->init(SshCipher::ENCRYPT_MODE, iv, key);
        Bytes buffer = plain;
        // Source and destination are the same array at the same offset, so this covers work in
        // place too.
        enc->transform(buffer, 0, buffer, 0, static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(toHex(buffer), toHex(expected));

        // The buffer now holds ciphertext, and a second object with the same key and IV must turn
        // it back into the plaintext.
        auto dec = v.factory->create();
        dec->init(SshCipher::DECRYPT_MODE, iv, key);
        dec->transform(buffer, 0, buffer, 0, static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(toHex(buffer), toHex(plain));
    }
}

TEST_F(AbstractCBCCipherTest, TakesTheLeadingBytesOfLongKeyAndIvArrays) {
    // The self-test keys every cipher with 1024 bytes as both IV and key.
    Bytes key = fromHex(NIST[0].key), iv = fromHex(NIST_IV);
    // Keeps the 16 real key bytes and appends 1008 bytes of filler; the IV gets the same treatment
    // with another filler. If a filler byte were used, the ciphertext would no longer match the
    // published one.
    key.resize(1024, 0xa5);
    iv.resize(1024, 0x5a);
    auto c = AES128Cbc::AES128CbcFactory().create();
    c->init(SshCipher::ENCRYPT_MODE, iv, key);
    Bytes buffer = fromHex(NIST_PLAIN);
    c->transform(buffer, 0, buffer, 0, 64);
    EXPECT_EQ(toHex(buffer), toHex(fromHex(NIST[0].cipherText)));
}

// One packet in one call is the reference; the same bytes in block-sized calls,
// or as two packets, must chain to the same ciphertext, and decrypting in pieces,
// in place, gives the plaintext back. Run with the switch off and on.
TEST_F(AbstractCBCCipherTest, ChainsAcrossCallsAndPacketsWithTheSwitchOffOrOn) {
    for (const char* value : {"false", "true"}) {
        ScopedSwitch on(value);
        SCOPED_TRACE(std::string("forceNewCBCMode=") + value);
        for (const auto& c : CIPHERS) {
            SCOPED_TRACE(c.name);
            auto whole = createOrSkip(*c.factory);
            if (!whole) continue;
            // Key and IV are long enough for each cipher in the table, which takes the leading
            // bytes it needs. The 96 bytes are 6 blocks of 16 or 12 blocks of 8, and the half of
            // 48 used below is a whole number of blocks in both cases.
            const Bytes key = randomBytes(64, 1), iv = randomBytes(16, 2), plain = randomBytes(96, 3);
            const auto bs = static_cast<std::size_t>(c.blockSize);

            whole->init(SshCipher::ENCRYPT_MODE, iv, key);
            Bytes reference(plain.size());
            whole->transform(plain, 0, reference, 0, 96); // into another array
            // Fatal, since a cipher that passed bytes through would satisfy the comparisons that
            // follow.
            ASSERT_NE(reference, plain);

            auto blocks = c.factory->create();
            blocks->init(SshCipher::ENCRYPT_MODE, iv, key);
            Bytes inBlocks = plain;
            // Each call must go on from the last ciphertext block of the call before. If a call
            // started again from the IV, the output would differ from the second block on.
            for (std::size_t off = 0; off < inBlocks.size(); off += bs)
                blocks->transform(inBlocks, off, inBlocks, off, static_cast<int32_t>(bs));
            EXPECT_EQ(toHex(inBlocks), toHex(reference));

            auto dec = c.factory->create();
            dec->init(SshCipher::DECRYPT_MODE, iv, key);
            // The second half can be decrypted only with the last ciphertext block of the first
            // half. That block is overwritten in the array by the in-place transform, so the
            // cipher has to keep its own copy.
            Bytes first(reference.begin(), reference.begin() + 48), second(reference.begin() + 48, reference.end());
            dec->transform(first, 0, first, 0, 48); // two packets, each in place
            dec->transform(second, 0, second, 0, 48);
            first.insert(first.end(), second.begin(), second.end());
            EXPECT_EQ(toHex(first), toHex(plain));
        }
    }
}

// Republishes chainingValue as a public member so the test can look at the state between calls.
class ExposedAes128Cbc : public AES128Cbc {
public:
    using AbstractCBCCipher::chainingValue;
};

TEST_F(AbstractCBCCipherTest, KeepsTheLastCiphertextBlockAsItsChainingValue) {
    const Bytes key = fromHex(NIST[0].key), iv = fromHex(NIST_IV);
    const Bytes cipherText = fromHex(NIST[0].cipherText);
    // Bytes 16 to 31, the block that ends a 32-byte call; the next line takes bytes 48 to 63, the
    // end of all four blocks.
    const std::string secondBlock = toHex(std::span(cipherText).subspan(16, 16));
    const std::string lastBlock = toHex(std::span(cipherText).subspan(48, 16));
    for (const char* value : {"false", "true"}) {
        ScopedSwitch on(value);
        SCOPED_TRACE(std::string("forceNewCBCMode=") + value);
        ExposedAes128Cbc enc, dec;
        enc.init(SshCipher::ENCRYPT_MODE, iv, key);
        dec.init(SshCipher::DECRYPT_MODE, iv, key);
        // Before any data the chaining value is the IV, since CBC mixes the first block with it.
        EXPECT_EQ(toHex(enc.chainingValue()), toHex(iv));

        Bytes buffer = fromHex(NIST_PLAIN);
        // Two blocks in one call: the value kept must be the second ciphertext block, not the
        // first.
        enc.transform(buffer, 0, buffer, 0, 32);
        EXPECT_EQ(toHex(enc.chainingValue()), secondBlock);
        enc.transform(buffer, 32, buffer, 32, 32);
        EXPECT_EQ(toHex(enc.chainingValue()), lastBlock);

        dec.transform(buffer, 0, buffer, 0, 32); // in place: the block was saved first
        // Decryption keeps the ciphertext block it read, not the plaintext it wrote, so both
        // directions end with the same value.
        EXPECT_EQ(toHex(dec.chainingValue()), secondBlock);
        dec.transform(buffer, 32, buffer, 32, 32);
        EXPECT_EQ(toHex(dec.chainingValue()), lastBlock);
        EXPECT_EQ(toHex(buffer), toHex(fromHex(NIST_PLAIN)));
    }
}

// 20 bytes are one AES block of 16 and 4 left over. Both directions and both settings must report
// this with the same message and keep the library's error nested inside.
TEST_F(AbstractCBCCipherTest, RefusesAPartialBlockWithTheLibraryErrorAsCause) {
    for (const char* value : {"false", "true"}) {
        ScopedSwitch on(value);
        for (const int32_t mode : {SshCipher::ENCRYPT_MODE, SshCipher::DECRYPT_MODE}) {
            SCOPED_TRACE(std::string(value) + (mode == 0 ? " encrypt" : " decrypt"));
            auto c = AES128Cbc::AES128CbcFactory().create();
            c->init(mode, randomBytes(16, 4), randomBytes(16, 5));
            Bytes buffer(20, 0x11);
            try {
                c->transform(buffer, 0, buffer, 0, 20);
                // Reached only if transform did not throw; without it a missing exception would
                // let the test pass.
                ADD_FAILURE() << "a 20-byte transform passed";
            } catch (const IOException& e) {
                EXPECT_STREQ(e.what(), "Illegal block size in CBC cipher transform");
                EXPECT_FALSE(nestedMessage(e).empty()); // OpenSSL's own text
            }
        }
    }
}

// Triple-DES needs 24 key bytes and 8 IV bytes, so 23 and 7 are each one short. The other argument
// is long enough in each case, so the message shows which of the two was refused.
TEST_F(AbstractCBCCipherTest, RefusesKeysAndIvsShorterThanItNeeds) {
    auto c = TripleDesCbc::TripleDesCbcFactory().create();
    try {
        c->init(SshCipher::ENCRYPT_MODE, randomBytes(8, 6), randomBytes(23, 7));
        ADD_FAILURE() << "a 23-byte key passed";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Invalid encryption key");
    }
    try {
        c->init(SshCipher::ENCRYPT_MODE, randomBytes(7, 6), randomBytes(24, 7));
        ADD_FAILURE() << "a 7-byte IV passed";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Invalid algorithm parameter");
    }
}

// The offset counts against the array: 32 - 20 leaves 12 bytes for a length of 16, and 16 - 1
// leaves 15. The message still names the full array size, not what is left after the offset.
TEST_F(AbstractCBCCipherTest, ChecksRangesThroughTheBaseAndIgnoresEmptyLengths) {
    const struct {
        const char* name;
        std::size_t sourceSize, sourceOffset, destinationSize, destinationOffset;
        int32_t length;
        const char* message;
    } CASES[] = {
        {"SourceShortAfterOffset", 32, 20, 64, 0, 16,
         "Input buffer of 32 bytes is too small for requested transform length 16"},
        {"DestinationShortAfterOffset", 16, 0, 16, 1, 16,
         "Output buffer of 16 bytes is too small for requested transform length 16"},
    };
    // One cipher with 16-byte blocks and one with 8-byte blocks. The 16-byte IV and 32-byte key
    // are long enough for both.
    for (const auto& factory : {CIPHERS[0].factory, CIPHERS[4].factory}) {
        auto c = factory->create();
        c->init(SshCipher::DECRYPT_MODE, randomBytes(16, 8), randomBytes(32, 9));
        for (const auto& k : CASES) {
            SCOPED_TRACE(c->getAlgorithm() + " " + k.name);
            Bytes source(k.sourceSize, 1), destination(k.destinationSize, 2);
            try {
                c->transform(source, k.sourceOffset, destination, k.destinationOffset, k.length);
                ADD_FAILURE() << "no range error";
            } catch (const IllegalStateException& e) {
                EXPECT_STREQ(e.what(), k.message);
            }
            // The refusal must come before any output, so the filler is untouched.
            EXPECT_EQ(destination, Bytes(k.destinationSize, 2));
        }
        // Offset 5 lies outside these 2 bytes, so a range check would throw. A length of zero or
        // below has to return before that check.
        Bytes tiny(2, 3);
        c->transform(tiny, 5, tiny, 5, 0); // nothing is looked at
        c->transform(tiny, 5, tiny, 5, -8);
        EXPECT_EQ(tiny, Bytes(2, 3));
    }
}

// The whole value must spell "true" apart from case. A trailing space, "1" or "yes" leaves the
// mode off, as does an absent setting.
TEST_F(AbstractCBCCipherTest, ReadsTheSwitchAsTrueInAnyCaseOnly) {
    const struct {
        std::optional<std::string> value;
        bool on;
    } CASES[] = {{std::nullopt, false}, {"true", true}, {"TRUE", true}, {"tRuE", true},
                 {"yes", false},        {"1", false},   {"", false},    {"true ", false}};
    for (const auto& k : CASES) {
        SCOPED_TRACE(k.value.value_or("(absent)"));
        ScopedSwitch s(k.value);
        EXPECT_EQ(AbstractCBCCipher::isForceNewMode(), k.on);
    }
    // Read once: a later change does not reach the class until it is read again.
    ScopedSwitch s(std::string("true"));
    EXPECT_TRUE(AbstractCBCCipher::isForceNewMode());
    // Changes the setting without a reset, so the class keeps what it read. The guard s still
    // removes the setting and resets the class when the test ends.
    ProcessSettings::set(SWITCH, "false");
    EXPECT_TRUE(AbstractCBCCipher::isForceNewMode());
}

// The platform's own tool as the second opinion for the two ciphers that have no
// NIST vectors here.
TEST_F(AbstractCBCCipherTest, MatchesOpensslEncForTripleDesAndBlowfish) {
    if (!testsupport::haveCommand("openssl")) GTEST_SKIP() << "no openssl command";
    // Naming a provider on the command line stops OpenSSL from loading the default one by itself,
    // so the Blowfish command names both. These rows rely on positions 3 and 4 of CIPHERS.
    const struct {
        std::shared_ptr<const SshCipherFactory> factory;
        const char* command;
    } CASES[] = {
        {CIPHERS[4].factory, "openssl enc -des-ede3-cbc"},
        {CIPHERS[3].factory, "openssl enc -bf-cbc -provider legacy -provider default"},
    };
    for (const auto& k : CASES) {
        auto c = createOrSkip(*k.factory);
        if (!c) continue;
        SCOPED_TRACE(c->getAlgorithm());
        const Bytes key = randomBytes(static_cast<std::size_t>(c->getKeyLength()), 10);
        const Bytes iv = randomBytes(static_cast<std::size_t>(c->getBlockSize()), 11);
        // 296 bytes, a whole number of 8-byte blocks, which -nopad requires.
        const Bytes plain = randomBytes(8 * 37, 12);

        testsupport::ScratchDirectory dir;
        testsupport::writeFile(dir / "plain", plain);
        // toHex puts spaces between bytes, while -K and -iv expect an unbroken run of digits.
        auto hex = [](const Bytes& b) {
            std::string s = toHex(b);
            std::erase(s, ' ');
            return s;
        };
        const std::string command = std::string(k.command) + " -nopad -K " + hex(key) + " -iv " + hex(iv) +
                                    " -in '" + (dir / "plain").string() + "' -out '" +
                                    (dir / "cipher").string() + "' 2>/dev/null";
        // Fatal, because the next line reads the file that this command writes.
        ASSERT_TRUE(testsupport::runCommand(command).has_value()) << command;
        const Bytes expected = testsupport::readFile(dir / "cipher");

        c->init(SshCipher::ENCRYPT_MODE, iv, key);
        Bytes buffer = plain;
        c->transform(buffer, 0, buffer, 0, 8 * 20); // two packets
        // Carries on from block 20 with the chaining value of the first call; 160 + 136 bytes make
        // up the 296 that the command encrypted in one go.
        c->transform(buffer, 8 * 20, buffer, 8 * 20, 8 * 17);
        EXPECT_EQ(toHex(buffer), toHex(expected));

        auto d = k.factory->create();
        d->init(SshCipher::DECRYPT_MODE, iv, key);
        // One call decrypts what two calls encrypted, so the packet boundary leaves no trace in
        // the ciphertext.
        d->transform(buffer, 0, buffer, 0, static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(toHex(buffer), toHex(plain));
    }
}

} // namespace
} // namespace common::ssh::components::jce
