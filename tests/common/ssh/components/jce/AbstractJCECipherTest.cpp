/*
 * Checks AbstractJCECipher through a thin subclass: what it reports about itself, the bytes it
 * transforms, and what it refuses. The constructor looks up the library cipher, so unsupported
 * names and key lengths fail there, while init supplies mode, IV and key before transform is
 * called. Output is compared with a direct OpenSSL run or a published key stream, and refusals by
 * their exact message text.
 */
#include "common/ssh/components/jce/AbstractJCECipher.hpp"

#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using common::util::IOException;
using common::util::IllegalStateException;
using testsupport::toHex;

// The base keyed the plainest way, so its own transform can be driven.
class PlainJceCipher : public AbstractJCECipher {
public:
    // The key algorithm is "AES" for every transformation, even DESede and ARCFOUR; the tests read
    // it back from an AES cipher alone.
    PlainJceCipher(const std::string& transformation, int32_t keyLength)
        : AbstractJCECipher(transformation, "AES", keyLength, "test-cipher", common::ssh::SecurityLevel::STRONG,
                            77) {}
    // The IV comes before the key here but after it in the call below. Both are byte spans, so
    // swapping them would still compile.
    void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override {
        // A fatal assertion leaves just this method, not the calling test, which carries on after
        // recording the failure.
        ASSERT_TRUE(initializeLibraryCipher(mode, key, iv));
    }
    using AbstractJCECipher::cipherContext;
};

// Counts up from first in uint8_t, so the values wrap from 255 to 0. counting(16, 0xf0) ends
// exactly at ff.
std::vector<uint8_t> counting(std::size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// AES-256-CTR straight from OpenSSL, the reference for the base's transform.
std::vector<uint8_t> referenceCtr(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                  const std::vector<uint8_t>& plain) {
    // The key must be 32 bytes and the IV 16, because OpenSSL gets bare pointers. CTR keeps no
    // partial block back, so one update yields the whole output and no final call is needed.
    std::vector<uint8_t> out(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(AbstractJCECipherTest, CarriesItsConstantsAndTheLibraryBlockSize) {
    // Never keyed: all these answers have to be available from construction on.
    PlainJceCipher ctr("AES/CTR/NoPadding", 32);
    EXPECT_EQ(ctr.getAlgorithm(), "test-cipher");
    EXPECT_EQ(ctr.getPriority(), 77);
    EXPECT_EQ(ctr.getSecurityLevel(), common::ssh::SecurityLevel::STRONG);
    EXPECT_EQ(ctr.getBlockSize(), 16); // the block cipher's, though CTR is a stream mode
    EXPECT_EQ(ctr.getKeyLength(), 32);
    EXPECT_EQ(ctr.getMacLength(), 0);
    EXPECT_FALSE(ctr.isMAC());
    EXPECT_EQ(ctr.getTransformation(), "AES/CTR/NoPadding");
    EXPECT_EQ(ctr.getKeyAlgorithm(), "AES");
    EXPECT_EQ(ctr.getProvider(), "default");

    PlainJceCipher des("DESede/CBC/NoPadding", 24);
    EXPECT_EQ(des.getBlockSize(), 8);
    // Read with no init having run, so the context must already be set up for three 8-byte DES
    // keys.
    EXPECT_EQ(EVP_CIPHER_CTX_get_key_length(des.cipherContext()), 24);
}

TEST(AbstractJCECipherTest, TransformRunsTheLibraryStreamOnAcrossCalls) {
    const auto key = counting(32, 1);
    // Ends in fe ff, so the second block's counter ends in ff 00 and the carry between bytes is
    // exercised.
    const auto iv = counting(16, 0xf0);
    const auto plain = counting(96, 7);
    const auto expected = referenceCtr(key, iv, plain);

    PlainJceCipher c("AES/CTR/NoPadding", 32);
    c.init(SshCipher::ENCRYPT_MODE, iv, key);
    auto buffer = plain;
    c.transform(buffer, 0, buffer, 0, 32); // in place, in whole-block pieces
    // Has to continue with the third counter block. Restarting at the IV would spoil bytes 32 to
    // 95.
    c.transform(buffer, 32, buffer, 32, 64);
    EXPECT_EQ(toHex(buffer), toHex(expected));

    PlainJceCipher d("AES/CTR/NoPadding", 32);
    d.init(SshCipher::DECRYPT_MODE, iv, key);
    // 4 bytes skipped plus 96 written fill the 100 exactly.
    std::vector<uint8_t> out(100, 0);
    d.transform(buffer, 0, out, 4, 96); // into another array, at an offset
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin() + 4));
}

TEST(AbstractJCECipherTest, KeysVariableLengthCiphersAtTheirOwnLength) {
    // Must come before the constructor, which looks for ARCFOUR in OpenSSL's legacy provider.
    JCEProvider::loadProviders();
    // Held by pointer so that construction can fail inside the try while the cipher outlives it.
    std::unique_ptr<PlainJceCipher> rc4;
    try {
        rc4 = std::make_unique<PlainJceCipher>("ARCFOUR", 32);
    } catch (const IOException&) {
        GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
    }
    // RFC 6229, the 256-bit key 01 02 ... 20, key stream from offset 0.
    rc4->init(SshCipher::ENCRYPT_MODE, {}, counting(32, 1));
    // RC4 XORs its key stream into the data, so zeros come out as the stream itself. Using just 16
    // of the 32 key bytes would give a different one.
    std::vector<uint8_t> stream(16, 0);
    rc4->transform(stream, 0, stream, 0, 16);
    EXPECT_EQ(toHex(stream), "ea a6 bd 25 88 0b f9 3d 3f 5d 1e 4c a2 61 1d 91");
    EXPECT_EQ(rc4->getProvider(), "legacy");
}

TEST(AbstractJCECipherTest, RefusesTooShortArraysNamingTheirWholeLength) {
    const struct {
        const char* name;
        // An array is too short when offset plus length passes its size: 20 + 16 = 36 against 32
        // in the first case. The message still names the full 32, not the 12 bytes left.
        std::size_t sourceSize, sourceOffset, destinationSize, destinationOffset;
        int32_t length;
        const char* message;
    } CASES[] = {
        {"SourceShortAfterOffset", 32, 20, 64, 0, 16,
         "Input buffer of 32 bytes is too small for requested transform length 16"},
        {"SourceOffsetPastEnd", 8, 9, 64, 0, 1, "Input buffer of 8 bytes is too small for requested transform length 1"},
        {"DestinationShortAfterOffset", 16, 0, 16, 1, 16,
         "Output buffer of 16 bytes is too small for requested transform length 16"},
        {"BothShortSourceFirst", 4, 0, 4, 0, 5, "Input buffer of 4 bytes is too small for requested transform length 5"},
    };
    PlainJceCipher c("AES/CTR/NoPadding", 16);
    c.init(SshCipher::ENCRYPT_MODE, counting(16, 0), counting(16, 0));
    for (const auto& t : CASES) {
        SCOPED_TRACE(t.name);
        std::vector<uint8_t> source(t.sourceSize, 0x11);
        // Filled differently from the source, so any byte written before the refusal would show.
        std::vector<uint8_t> destination(t.destinationSize, 0x22);
        try {
            c.transform(source, t.sourceOffset, destination, t.destinationOffset, t.length);
            ADD_FAILURE() << "transformed";
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), t.message);
        }
        EXPECT_EQ(destination, std::vector<uint8_t>(t.destinationSize, 0x22)); // nothing written
    }
}

TEST(AbstractJCECipherTest, LengthBelowOneTouchesNothing) {
    PlainJceCipher c("AES/CTR/NoPadding", 16);
    c.init(SshCipher::ENCRYPT_MODE, counting(16, 0), counting(16, 0));
    std::vector<uint8_t> tiny(2, 0x33);
    c.transform(tiny, 10, tiny, 10, 0); // offsets past the end are not even looked at
    // A negative length counts as nothing to do. It must be caught before any conversion to an
    // unsigned size, where -5 would become huge.
    c.transform({}, 0, {}, 0, -5);
    EXPECT_EQ(tiny, std::vector<uint8_t>(2, 0x33));
}

TEST(AbstractJCECipherTest, RefusesTransformationsTheLibraryLacks) {
    const struct {
        const char* transformation;
        int32_t keyLength;
        const char* message;
    } CASES[] = {
        {"Serpent/CBC/NoPadding", 16, "Algorithm not supported:Serpent/CBC/NoPadding"},
        {"AES/XTS-ish/NoPadding", 16, "Algorithm not supported:AES/XTS-ish/NoPadding"},
        {"AES/CTR/NoPadding", 20, "Algorithm not supported:AES/CTR/NoPadding"}, // no 160-bit AES
        {"AES/CBC/ISO10126Padding", 16, "Padding type not supported"},
    };
    for (const auto& t : CASES) {
        SCOPED_TRACE(t.transformation);
        try {
            // The refusal must come from the constructor, so no init follows. A key length AES
            // lacks gives the same text as an unknown cipher, while bad padding has its own.
            PlainJceCipher c(t.transformation, t.keyLength);
            ADD_FAILURE() << "constructed";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), t.message);
        }
    }
}

} // namespace
} // namespace common::ssh::components::jce
