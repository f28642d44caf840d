/*
 * Checks envelope encryption from the stored base64 text down to single bytes. An envelope is a
 * two-byte big-endian wrapped key length, a one-byte IV length, the wrapped key, the IV, then the
 * AES-GCM ciphertext with its 16-byte tag. The tests read envelopes the provider wrote, damage
 * them, or build their own with gcmSeal and the provider's encryptKey, and hand them to decrypt.
 * Malformed input must end in IllegalArgumentException, while a well-formed envelope that fails to
 * open ends in IllegalStateException. IV folding is also checked directly against OpenSSL.
 */
#include "hsm/encrypt/BaseEnvelopeEncryptionProvider.hpp"

#include "common/util/Base64.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"
#include "hsm/encrypt/GcmIvFolding.hpp"
#include "hsm/encrypt/SoftwareEncryptionProvider.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::util::Base64;
using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using hsm::encrypt::BaseEnvelopeEncryptionProvider;
using hsm::encrypt::SoftwareEncryptionProvider;

// These two helpers move between stored text and raw envelope bytes, so that a test can edit a
// byte and store the result again.
std::vector<uint8_t> envelopeOf(const std::string& stored) { return Base64::decodeStrict(stored); }
std::string storedOf(const std::vector<uint8_t>& envelope) { return Base64::encodeBytes(envelope, true); }

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Every size but 16 selects AES-256, so callers must pass 16 or 32 bytes.
const EVP_CIPHER* gcmFor(std::size_t keySize) { return keySize == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(); }

// AES-GCM straight from the library, to build envelopes the provider never
// wrote; IVs past the library's limit are folded (checked below).
std::vector<uint8_t> gcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> iv, const std::string& text) {
    // Declared outside the branch because iv becomes a view of this array and is read until the
    // key and IV are set.
    std::array<uint8_t, 16> folded{};
    if (iv.size() > hsm::encrypt::LIBRARY_GCM_IV_LIMIT) {
        folded = hsm::encrypt::foldGcmIv(key, iv);
        iv = folded;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM ciphertext is as long as the text; the 16 extra bytes hold the tag.
    std::vector<uint8_t> out(text.size() + 16);
    int n = 0, tail = 0;
    // The order matters: cipher first, then the IV length, then key and IV. With the length left
    // at GCM's default of 12, OpenSSL would read 12 bytes whatever iv holds.
    EXPECT_TRUE(EVP_EncryptInit_ex(ctx.get(), gcmFor(key.size()), nullptr, nullptr, nullptr));
    EXPECT_TRUE(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr));
    EXPECT_TRUE(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()));
    EXPECT_TRUE(EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<int>(text.size())));
    EXPECT_TRUE(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail));
    // The tag exists once the final call has run, and goes right behind the ciphertext, where the
    // envelope expects it.
    EXPECT_TRUE(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + text.size()));
    return out;
}

// One 2048-bit store for the whole suite: key generation is the slow part.
class EnvelopeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new testsupport::ScratchDirectory();
        provider_ = new SoftwareEncryptionProvider(
            SoftwareEncryptionProvider::Builder().baseDirectory(scratch_->path()).password("envelope-test").build());
        provider_->init();
    }
    static void TearDownTestSuite() {
        // The provider goes before the directory it was built on.
        delete provider_;
        delete scratch_;
    }
    static testsupport::ScratchDirectory* scratch_;
    static SoftwareEncryptionProvider* provider_;
};
testsupport::ScratchDirectory* EnvelopeTest::scratch_ = nullptr;
SoftwareEncryptionProvider* EnvelopeTest::provider_ = nullptr;

TEST_F(EnvelopeTest, LayoutIsLengthsWrappedKeyIvAndSealedText) {
    const struct {
        const char* name;
        std::string text;
    } texts[] = {{"Empty", ""}, {"Ascii", "refresh-token"}, {"Utf8", "j\xc3\xa9ton \xe2\x82\xac"},
                 {"Long", std::string(5000, 'x')}};
    for (const auto& c : texts) {
        SCOPED_TRACE(c.name);
        const std::string stored = provider_->encrypt(c.text);
        // The text uses the standard base64 alphabet, not the URL one, and has no line breaks or
        // spaces.
        EXPECT_EQ(stored.find_first_of("\r\n -_"), std::string::npos);
        EXPECT_EQ(stored.size() % 4, 0u);
        const auto envelope = envelopeOf(stored);
        // 287 is 3 header bytes, 256 for a key wrapped under 2048-bit RSA, 12 for the IV and 16
        // for the tag. "refresh-token" adds 13 and gives 300.
        ASSERT_EQ(envelope.size(), 287 + c.text.size());
        // 01 00 is 256 with the high byte first, and 0c is the IV length of 12.
        EXPECT_EQ(testsupport::toHex(std::span(envelope).first(3)), "01 00 0c");
        EXPECT_EQ(provider_->decrypt(stored), c.text);
    }
    // 287 bytes make 95 full groups of three and one of two, so 96 groups of four characters.
    EXPECT_EQ(provider_->encrypt("").size(), 384u);
}

TEST_F(EnvelopeTest, SameTextTwiceGivesDifferentEnvelopes) {
    const std::string a = provider_->encrypt("access-token");
    const std::string b = provider_->encrypt("access-token");
    EXPECT_NE(a, b);
    const auto ea = envelopeOf(a), eb = envelopeOf(b);
    // Bytes 3 to 258 are the wrapped key and 259 to 270 the IV. Both must change between calls; a
    // key and IV pair used twice would repeat GCM's key stream.
    EXPECT_NE(std::vector(ea.begin() + 3, ea.begin() + 259), std::vector(eb.begin() + 3, eb.begin() + 259));
    EXPECT_NE(std::vector(ea.begin() + 259, ea.begin() + 271), std::vector(eb.begin() + 259, eb.begin() + 271));
    EXPECT_EQ(provider_->decrypt(a), "access-token");
    EXPECT_EQ(provider_->decrypt(b), "access-token");
}

TEST_F(EnvelopeTest, RefusesMalformedEnvelopes) {
    const auto zeros = [](std::size_t n) { return std::vector<uint8_t>(n, 0); };
    const auto with = [](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Each binary case breaks one rule. The zero-length cases carry 300 further bytes, so that
    // shortness cannot be the reason. OneByteShort holds 3 + 256 + 12 = 271 bytes: key and IV are
    // complete, but at least one sealed byte must follow.
    const struct {
        const char* name;
        std::string stored;
        const char* message; // null: the decoder's own text
    } cases[] = {
        {"TwoBytes", storedOf({1, 0}), "Invalid envelope payload."},
        {"Nothing", "", "Invalid envelope payload."},
        {"ZeroWrappedLength", storedOf(with({0, 0, 12}, zeros(300))), "Invalid envelope lengths."},
        {"ZeroIvLength", storedOf(with({1, 0, 0}, zeros(300))), "Invalid envelope lengths."},
        {"OneByteShort", storedOf(with({1, 0, 12}, zeros(268))), "Incomplete envelope payload."},
        {"HeaderOnly", storedOf({1, 0, 12}), "Incomplete envelope payload."},
        {"LineBreak", "AQAM\nAAAA", nullptr},
        {"Space", "AQAM AAAA", nullptr},
        {"UrlAlphabet", "AQAM-_AA", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            provider_->decrypt(c.stored);
            ADD_FAILURE() << "decrypted";
        } catch (const IllegalArgumentException& e) {
            // For the last three cases the exception's type is enough; another type would escape
            // this handler and fail the test.
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST_F(EnvelopeTest, MissingPaddingIsAccepted) {
    const std::string stored = provider_->encrypt("");
    // 287 bytes leave two over after groups of three, hence one '='. Without it the cut below
    // would remove nothing and the test would prove nothing.
    ASSERT_EQ(stored.back(), '=');
    EXPECT_EQ(provider_->decrypt(stored.substr(0, stored.find('='))), "");
}

TEST_F(EnvelopeTest, AnyChangedByteOfKeyIvCiphertextOrTagFails) {
    const std::string text = "secret";
    const auto envelope = envelopeOf(provider_->encrypt(text));
    // The wrapped key's first and last byte, the IV's, then every byte of ciphertext and tag.
    std::vector<std::size_t> positions = {3, 258, 259, 270};
    // Six bytes of text make the envelope 293 long, so this adds 271 to 292: six of ciphertext and
    // sixteen of tag.
    for (std::size_t i = 271; i < envelope.size(); ++i) positions.push_back(i);
    for (std::size_t i : positions) {
        SCOPED_TRACE(i);
        // A fresh copy each time keeps the damage to a single bit.
        auto changed = envelope;
        changed[i] ^= 0x01;
        EXPECT_THROW(provider_->decrypt(storedOf(changed)), IllegalStateException);
    }
    // Just long enough for the length checks, too short for a tag.
    auto cut = envelope;
    // At 272 bytes this is one more than the OneByteShort case, so the length checks pass and the
    // refusal has to come from opening it.
    cut.resize(3 + 256 + 12 + 1);
    EXPECT_THROW(provider_->decrypt(storedOf(cut)), IllegalStateException);
}

// The folded IV opens, through the library, what the library sealed under the
// long one: the same counter block, so the same key stream and tag.
TEST(GcmIvFoldingTest, FoldedIvOpensWhatTheLongIvSealed) {
    for (std::size_t keySize : {16u, 32u}) {
        // Lengths on both sides of the 16-byte block and its multiples exercise the zero padding
        // of GCM's IV hash. Twelve is absent because GCM does not hash an IV of that length.
        for (std::size_t ivLength : {1u, 13u, 16u, 17u, 64u, 100u, 128u}) {
            SCOPED_TRACE(std::to_string(keySize) + "-byte key, " + std::to_string(ivLength) + "-byte IV");
            std::vector<uint8_t> key(keySize), iv(ivLength);
            ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(keySize)), 1);
            ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(ivLength)), 1);
            const std::string text = "folded counter block " + std::to_string(ivLength);
            const auto sealed = gcmSeal(key, iv, text);

            const auto folded = hsm::encrypt::foldGcmIv(key, iv);
            CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
            std::vector<uint8_t> out(text.size());
            int n = 0, tail = 0;
            ASSERT_TRUE(EVP_DecryptInit_ex(ctx.get(), gcmFor(keySize), nullptr, nullptr, nullptr));
            // The folded value is itself a 16-byte IV, so GCM hashes it again. It is therefore not
            // the counter block but an IV that hashes to the same one.
            ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr));
            ASSERT_TRUE(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), folded.data()));
            ASSERT_TRUE(EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(text.size())));
            // The tag must be set before the final call, which compares it; the cast is there
            // because the control call takes a non-const pointer.
            ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                            const_cast<uint8_t*>(sealed.data() + text.size())));
            EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
            EXPECT_EQ(std::string(out.begin(), out.end()), text);
        }
    }
    const std::vector<uint8_t> key(32, 7), twelve(12, 1);
    // A twelve-byte IV forms the counter block directly, with no hash to reproduce, so folding
    // refuses it.
    EXPECT_THROW(hsm::encrypt::foldGcmIv(key, twelve), IllegalArgumentException);
}

TEST_F(EnvelopeTest, IvsOfOneToTwoHundredFiftyFiveBytesDecrypt) {
    // 255 is the most the one-byte length field can state. Past LIBRARY_GCM_IV_LIMIT gcmSeal folds
    // as well, so those lengths rely on the folding test above.
    for (std::size_t ivLength : {1u, 16u, 128u, 129u, 200u, 255u}) {
        SCOPED_TRACE(ivLength);
        std::vector<uint8_t> key(32), iv(ivLength);
        ASSERT_EQ(RAND_bytes(key.data(), 32), 1);
        ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(ivLength)), 1);
        // The provider wraps a key the test chose, so the test can seal with it and decrypt can
        // still recover it.
        const auto wrapped = provider_->encryptKey(key);
        // The narrowing casts split the length into high and low byte: 256 becomes 1 and 0.
        std::vector<uint8_t> envelope = {static_cast<uint8_t>(wrapped.size() >> 8),
                                         static_cast<uint8_t>(wrapped.size()), static_cast<uint8_t>(ivLength)};
        envelope.insert(envelope.end(), wrapped.begin(), wrapped.end());
        envelope.insert(envelope.end(), iv.begin(), iv.end());
        const auto sealed = gcmSeal(key, iv, "long iv");
        envelope.insert(envelope.end(), sealed.begin(), sealed.end());
        EXPECT_EQ(provider_->decrypt(storedOf(envelope)), "long iv");
    }
}

TEST_F(EnvelopeTest, ConcurrentCallsShareOneProvider) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // t is captured by value, since the loop goes on changing it while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (provider_->decrypt(provider_->encrypt(text)) == text) ++good;
            }
        });
    // Joining first makes the count final: four threads with ten round trips each give 40.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 40);
}

// A wrapper that pads the data key to a chosen size: the 16-bit length field's limit.
class PaddingWrap : public BaseEnvelopeEncryptionProvider {
public:
    explicit PaddingWrap(std::size_t size) : size_(size) {}
    std::vector<uint8_t> encryptKey(std::span<const uint8_t> dataKey) const override {
        std::vector<uint8_t> wrapped(dataKey.begin(), dataKey.end());
        // Growing to size_ keeps the data key in front; a size below the key's length would cut
        // it.
        wrapped.resize(size_, 0xa5);
        return wrapped;
    }
    common::util::SecureBytes decryptKey(std::span<const uint8_t> wrapped) const override {
        // Takes back the leading 32 bytes, so the data key must be 32 bytes and wrapped no
        // shorter.
        return {wrapped.begin(), wrapped.begin() + 32};
    }

private:
    std::size_t size_;
};

TEST(BaseEnvelopeEncryptionProviderTest, WrappedKeyMustFitSixteenBits) {
    // 65535 is ff ff, the largest value two bytes hold, and must still make a full round trip.
    const PaddingWrap largest(65535);
    const std::string stored = largest.encrypt("fits");
    const auto envelope = envelopeOf(stored);
    EXPECT_EQ(testsupport::toHex(std::span(envelope).first(3)), "ff ff 0c");
    EXPECT_EQ(largest.decrypt(stored), "fits");
    try {
        // 65536 would be stored as 00 00 in two bytes, so encrypt has to refuse it instead of
        // writing an envelope that cannot be read.
        PaddingWrap(65536).encrypt("too big");
        FAIL() << "encrypted";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Wrapped key too large.");
    }
}

} // namespace
